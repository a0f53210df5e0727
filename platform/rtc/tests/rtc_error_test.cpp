// A session error keeps the error of the layer it came from, with the same kind and display text
// as one built from the kind and text alone.
#include <gtest/gtest.h>

#include "peers.h"

namespace quorvelin::rtc {
namespace {

using Kind = RtcError::Kind;

TEST(RtcError, CarriesTheLayerErrorWithUnchangedText) {
  struct Case {
    RtcError error;
    Kind kind;
    std::string text;
    std::string debug;
    std::size_t cause;  // index in RtcCause
  } cases[] = {
      {RtcError(IceError::bad_candidate("invalid ip 0.0.0.0")), Kind::IceBadCandidate,
       "ICE bad candidate: invalid ip 0.0.0.0", "IceBadCandidate(\"invalid ip 0.0.0.0\")", 2},
      {RtcError(sdp::SdpError::parse("line 3: no '='")), Kind::Sdp, "SDP parse: line 3: no '='",
       "Sdp(\"SDP parse: line 3: no '='\")", 1},
      {RtcError(DtlsError(DtlsError::Kind::Closed, "DTLS: closed by the peer")), Kind::Dtls, "DTLS: closed by the peer",
       "Dtls(\"DTLS: closed by the peer\")", 3},
      {RtcError(SrtpError(SrtpError::Kind::KeyLength, "SRTP: wrong key length")), Kind::Srtp, "SRTP: wrong key length",
       "Srtp(\"SRTP: wrong key length\")", 4},
      {RtcError(rtp::Error(rtp::Error::Kind::FrameTooLarge)), Kind::Rtp,
       "RTP: " + rtp::Error(rtp::Error::Kind::FrameTooLarge).to_string(),
       "Rtp(\"RTP: " + rtp::Error(rtp::Error::Kind::FrameTooLarge).to_string() + "\")", 5},
      {RtcError(Kind::UnknownPayloadType, "42"), Kind::UnknownPayloadType, "unknown payload type 42",
       "UnknownPayloadType(\"42\")", 0},
      {RtcError(Kind::Negotiation, "session closed"), Kind::Negotiation, "session closed",
       "Negotiation(\"session closed\")", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    // The same text as an error made from the kind and detail alone.
    EXPECT_EQ(RtcError(c.error.kind(), c.error.detail()).to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause().index(), c.cause);
    RtcError copy = c.error;  // stays copyable with its cause
    EXPECT_EQ(copy.cause().index(), c.cause);
    EXPECT_EQ(copy.to_string(), c.text);
  }
}

TEST(RtcError, SessionFailuresNameTheirLayer) {
  using namespace std::chrono_literals;
  auto rtc = std::move(
      *Rtc::create(RtcConfig::standard(), base::Instant{} + 1h, std::chrono::system_clock::time_point{}));
  auto bad = rtc->add_local_candidate({IpAddr::v4(224, 0, 0, 1), 5000});
  ASSERT_FALSE(bad);
  ASSERT_TRUE(std::holds_alternative<IceError>(bad.error().cause())) << bad.error().debug();
  EXPECT_EQ(std::get<IceError>(bad.error().cause()).kind(), IceError::Kind::BadCandidate);
  EXPECT_EQ(bad.error().to_string(), "ICE bad candidate: invalid ip 224.0.0.1");

  // A sound packet larger than a packet can hold is refused by the RTP layer.
  testing::Wire w = testing::Wire::negotiated(0, true);
  ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
  auto writer = w.offerer.rtc->writer("0");
  ASSERT_TRUE(writer);
  auto big = writer->write(111, w.now, 0, std::vector<std::uint8_t>(5000, 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), Kind::Rtp);
  ASSERT_TRUE(std::holds_alternative<rtp::Error>(big.error().cause())) << big.error().debug();
  EXPECT_EQ(std::get<rtp::Error>(big.error().cause()).kind(), rtp::Error::Kind::FrameTooLarge);
  // A payload type nobody agreed is the session's own refusal, with no layer behind it.
  auto unknown = writer->write(42, w.now, 0, std::vector<std::uint8_t>(10, 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Kind::UnknownPayloadType);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(unknown.error().cause()));
}

}  // namespace
}  // namespace quorvelin::rtc
