#pragma once
// SRTP/SRTCP (RFC 3711, RFC 7714) over libsrtp2, keyed from DTLS-SRTP.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quorvelin/rtc/dtls.h"

struct srtp_ctx_t_;

namespace quorvelin::rtc {

// Why an SRTP session could not be made. Variants: Init (libsrtp refused to start), KeyLength (keys
// that do not fit the profile), Create (libsrtp refused the policy).
class SrtpError {
 public:
  enum class Kind { Init, KeyLength, Create };
  SrtpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  // The display text, whole ("SRTP: wrong key length").
  const std::string& to_string() const { return text_; }
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
};

class SrtpSession {
 public:
  static std::expected<std::unique_ptr<SrtpSession>, SrtpError> create(const SrtpKeys& keys);
  // Initialises libsrtp once per process; false when it refuses.
  static bool init_library();
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Room a packet's buffer needs beyond the packet for protecting it in place (the largest trailer
  // libsrtp may write); with that capacity reserved, protecting never reallocates.
  static constexpr std::size_t kRtpTrailerRoom = 144;
  static constexpr std::size_t kRtcpTrailerRoom = kRtpTrailerRoom + 4;

  // In place; the vector grows by the authentication tag. False when libsrtp refuses.
  bool protect_rtp(std::vector<std::uint8_t>& packet);
  bool protect_rtcp(std::vector<std::uint8_t>& packet);
  // In place; false for anything that does not authenticate (or is a replay), and then the bytes
  // may have been changed: pass a copy when the original still matters.
  bool unprotect_rtp(std::vector<std::uint8_t>& packet);
  bool unprotect_rtcp(std::vector<std::uint8_t>& packet);

 private:
  struct Dealloc {
    void operator()(srtp_ctx_t_* p) const;
  };
  SrtpSession() = default;
  std::unique_ptr<srtp_ctx_t_, Dealloc> tx_;
  std::unique_ptr<srtp_ctx_t_, Dealloc> rx_;
};

}  // namespace quorvelin::rtc
