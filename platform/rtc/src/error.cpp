/*
 * Wraps the error of each lower layer (SDP, ICE, DTLS, SRTP, RTP) in one RtcError that keeps the
 * cause, a kind, and a detail string built at construction. to_string adds a prefix for kinds
 * whose detail is bare text.
 */
#include <array>
#include <fmt/format.h>

#include "quorvelin/rtc/rtc.h"

namespace quorvelin::rtc {

RtcError::RtcError(sdp::SdpError cause) : kind_(Kind::Sdp), detail_(cause.to_string()), cause_(std::move(cause)) {}

// Uses detail() rather than to_string(), because to_string() of this kind adds the ICE prefix
// again.
RtcError::RtcError(IceError cause) : kind_(Kind::IceBadCandidate), detail_(cause.detail()), cause_(std::move(cause)) {}

RtcError::RtcError(DtlsError cause) : kind_(Kind::Dtls), detail_(cause.to_string()), cause_(std::move(cause)) {}

RtcError::RtcError(SrtpError cause) : kind_(Kind::Srtp), detail_(cause.to_string()), cause_(std::move(cause)) {}

RtcError::RtcError(rtp::Error cause) : kind_(Kind::Rtp), detail_("RTP: " + cause.to_string()), cause_(cause) {}

std::string RtcError::to_string() const {
  switch (kind_) {
    case Kind::IceBadCandidate: return "ICE bad candidate: " + detail_;
    case Kind::UnknownPayloadType: return "unknown payload type " + detail_;
    case Kind::NoSuchMedia: return "no media line " + detail_;
    default: return detail_;
  }
}

std::string RtcError::debug() const {
  static constexpr std::array<std::string_view, 8> kNames = {
      "IceBadCandidate", "Sdp", "Negotiation", "Dtls", "Srtp", "Rtp", "UnknownPayloadType", "NoSuchMedia"};
  // kNames is indexed by the enum's value, so its order must follow the declaration of Kind.
  return fmt::format("{}({:?})", kNames[static_cast<std::size_t>(kind_)], detail_);
}

}  // namespace quorvelin::rtc
