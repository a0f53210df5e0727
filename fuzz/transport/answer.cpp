// The room's SDP answer as the media sender applies it: the sender's own reading (codecs, sound)
// and the stack's negotiation (codecs, fmtp, candidates, fingerprint, setup, extmap). A fresh
// sender (two video lines, H.264 and VP8, sound) takes each input as its answer.
#include <cstdint>
#include <string_view>

#include "../protocol/check.h"
#include "quorvelin/transport/answer.h"
#include "quorvelin/transport/send.h"
#include "quorvelin/transport/send_probe.h"

namespace qt = quorvelin::transport;
using quorvelin::media_types::VideoCodec;
using quorvelin::transport::send::SenderProbe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  static quorvelin::base::ManualClock clock;
  const VideoCodec codecs[] = {VideoCodec::H264, VideoCodec::Vp8};
  auto sender = qt::send::Sender::with_media(qt::IpAddr::v4(127, 0, 0, 1), codecs, 2, true, clock);
  FUZZ_CHECK(sender.has_value());

  // The sender reads the answer once, through the SDP parser; the text readers are fuzzed beside it.
  (void)qt::video_codecs_in(answer);
  (void)qt::audio_accepted(answer);
  auto parsed = quorvelin::rtc::sdp::parse(answer);
  const auto names = parsed ? qt::video_codecs_in(*parsed) : std::vector<std::string>{};
  auto chosen = sender->accept_answer(answer);
  if (!chosen) {
    FUZZ_CHECK(!chosen.error().to_string().empty());
    FUZZ_CHECK(!sender->codec());
    return 0;
  }
  // What was chosen was offered, named in the answer, and has a payload type the pacer knows.
  FUZZ_CHECK(*chosen == VideoCodec::H264 || *chosen == VideoCodec::Vp8);
  FUZZ_CHECK(!names.empty());
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(sender->codec() == *chosen);
  FUZZ_CHECK(SenderProbe::video_pt(*sender) < 128);
  // A retransmission payload type equal to the media's would make every packet look resent.
  if (SenderProbe::rtx_pt(*sender))
    FUZZ_CHECK(*SenderProbe::rtx_pt(*sender) != SenderProbe::video_pt(*sender) && *SenderProbe::rtx_pt(*sender) < 128);
  for (const auto& p : SenderProbe::session(*sender).payload_params()) {
    FUZZ_CHECK(p.pt < 128);
    if (p.rtx_pt) FUZZ_CHECK(*p.rtx_pt < 128 && *p.rtx_pt != p.pt);
  }
  if (sender->audio_accepted())
    FUZZ_CHECK(SenderProbe::audio_pt(*sender) < 128 &&
               SenderProbe::audio_pt(*sender) != SenderProbe::video_pt(*sender));
  // Applied once only.
  auto again = sender->accept_answer(answer);
  FUZZ_CHECK(!again && again.error().get_if<qt::Error::NotStarted>());
  // Writing before the connection stands is accepted and does nothing.
  const std::uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88};
  FUZZ_CHECK(sender->write_track(0, frame, true, {}).has_value());
  return 0;
}
