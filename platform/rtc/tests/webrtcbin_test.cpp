// Interop: GStreamer's webrtcbin (an independent WebRTC implementation) answers our offer, receives
// our VP8 and Opus over UDP on 127.0.0.1 and decodes them; its keyframe request reaches us.
#include <gtest/gtest.h>

#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "media_codecs.h"
#include "quorvelin/base/unique_fd.h"
#include "udp_session.h"

#ifndef QV_WEBRTCBIN_PEER
#define QV_WEBRTCBIN_PEER ""
#endif

namespace quorvelin::rtc {
namespace {

using namespace std::chrono_literals;
using testing::drive;
using testing::UdpSession;

// The peer as a child process: offer in on its stdin, answer and progress out on its stdout.
class PeerProcess {
 public:
  bool start(const std::string& offer) {
    int in[2], out[2];
    if (pipe(in) != 0) return false;
    base::UniqueFd in_read(in[0]), in_write(in[1]);
    if (pipe(out) != 0) return false;
    base::UniqueFd out_read(out[0]), out_write(out[1]);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(in_read.get(), 0);
      dup2(out_write.get(), 1);
      in_write.reset();
      out_read.reset();
      execl(QV_WEBRTCBIN_PEER, QV_WEBRTCBIN_PEER, static_cast<char*>(nullptr));
      _exit(127);
    }
    in_read.reset();
    out_write.reset();
    to_ = std::move(in_write);
    from_ = std::move(out_read);
    fcntl(from_.get(), F_SETFL, O_NONBLOCK);
    std::string text = offer + ".\n";
    return write(to_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  ~PeerProcess() {
    to_.reset();  // end of input: the peer may finish
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  // Reads whatever output is there; complete lines go to `lines`.
  void poll() {
    char buf[4096];
    ssize_t n;
    while ((n = read(from_.get(), buf, sizeof buf)) > 0) partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
  std::optional<std::string> answer() const {
    std::string text;
    bool in = false;
    for (const auto& l : lines) {
      if (l == "answer-begin") in = true;
      else if (l == "answer-end") return text;
      else if (in) text += l + "\n";
    }
    return std::nullopt;
  }
  int decoded(const std::string& encoding) const {
    int count = 0;
    for (const auto& l : lines)
      if (l.rfind("decoded " + encoding + " ", 0) == 0) count = std::stoi(l.substr(9 + encoding.size()));
    return count;
  }
  bool said(const std::string& what) const { return std::find(lines.begin(), lines.end(), what) != lines.end(); }
  std::vector<std::string> lines;

 private:
  pid_t pid_ = -1;
  base::UniqueFd to_, from_;  // from_ outlives the wait for the peer
  std::string partial_;
};

// Waits for the external peer, sized for a machine kept busy by other work: there webrtcbin was seen
// taking over 15 s to answer. They end as soon as what they wait for is there.
constexpr auto kPeerAnswerWait = 60s;
constexpr auto kPeerConnectWait = 30s;
constexpr auto kPeerMediaWait = 60s;

// What the peer printed, for a failure message.
std::string said_by(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  peer: " + l;
  return out.empty() ? std::string(" (the peer printed nothing)") : out;
}

struct CodecCase {
  const char* name;
  const char* encoder;
  const char* fmtp;
};

class WebrtcbinInterop : public ::testing::TestWithParam<CodecCase> {};

TEST_P(WebrtcbinInterop, DecodesOurVideoAndOpusAndItsKeyframeRequestArrives) {
  if (std::string(QV_WEBRTCBIN_PEER).empty()) GTEST_SKIP() << "webrtcbin peer not built (GStreamer dev files missing)";
  const CodecCase& c = GetParam();
  RtcConfig config = RtcConfig::standard();
  config.clear_codecs();
  config.add_video_codec(96, c.name, c.fmtp, 97);
  config.enable_opus(true);
  config.set_extension(5, kAbsCaptureTimeUri);
  auto us = UdpSession::open(config);
  ASSERT_TRUE(us);
  std::string video_mid = us->rtc().add_media(MediaKind::Video, sdp::Direction::SendOnly);
  std::string audio_mid = us->rtc().add_media(MediaKind::Audio, sdp::Direction::SendOnly);
  auto offer = us->rtc().apply_changes();
  ASSERT_TRUE(offer);

  PeerProcess peer;
  ASSERT_TRUE(peer.start(offer->first));
  ASSERT_TRUE(drive(
      us.get(), nullptr,
      [&] {
        peer.poll();
        return peer.answer().has_value();
      },
      kPeerAnswerWait))
      << "webrtcbin gave no answer to our offer within " << kPeerAnswerWait.count() << " s" << said_by(peer.lines);
  auto answer = sdp::parse(*peer.answer());
  ASSERT_TRUE(answer) << answer.error().to_string();
  // What the peer answered: only loopback candidates, read from a=candidate lines.
  for (const auto& m : answer->media)
    for (const auto& c : m.candidates) EXPECT_TRUE(c.address.ip.is_loopback()) << c.address.to_string();
  auto accepted = us->rtc().accept_answer(std::move(offer->second), *answer);
  ASSERT_TRUE(accepted) << accepted.error().to_string();

  ASSERT_TRUE(drive(
      us.get(), nullptr, [&] { return us->rtc().connected(); }, 15000ms))
      << "no connection";

  auto encoder = testing::VideoEncoder::open(c.encoder, 320, 240);
  ASSERT_TRUE(encoder);
  testing::OpusPair opus;
  std::uint8_t video_pt = 0, opus_pt = 0;
  for (const auto& p : us->rtc().payload_params()) {
    if (p.name == c.name && !video_pt) video_pt = p.pt;
    if (p.name == "opus" && !opus_pt) opus_pt = p.pt;
  }
  ASSERT_NE(video_pt, 0);
  ASSERT_NE(opus_pt, 0);

  bool keyframe_request = false;
  // A request is answered with a keyframe, as a sender does: a picture the peer lost on a starved
  // machine would otherwise stop its H.264 decoding for good.
  bool keyframe_due = true;
  auto start = base::SteadyClock::instance().now();
  int frame = 0, packet = 0;
  auto done = [&] {
    peer.poll();
    for (auto& e : us->events)
      if (auto* k = std::get_if<KeyframeRequest>(&e); k && k->mid == video_mid) keyframe_request = keyframe_due = true;
    us->events.clear();
    return peer.decoded(c.name) >= 20 && peer.decoded("OPUS") >= 20 && keyframe_request;
  };
  auto limit = start + kPeerMediaWait;
  while (!done() && base::SteadyClock::instance().now() < limit) {
    auto now = base::SteadyClock::instance().now();
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
    if (elapsed >= frame * 33333) {
      for (auto& f : encoder->encode(testing::test_picture(frame, 320, 240), std::exchange(keyframe_due, false)))
        ASSERT_TRUE(us->rtc().writer(video_mid)->write(video_pt, now, static_cast<std::uint32_t>(elapsed * 9 / 100),
                                                       f.data, {std::chrono::system_clock::now(), {}}));
      ++frame;
    }
    if (elapsed >= packet * 20000) {
      ASSERT_TRUE(us->rtc().writer(audio_mid)->write(opus_pt, now, static_cast<std::uint32_t>(packet * 960),
                                                     opus.encode_tone(packet)));
      ++packet;
    }
    us->drain();
    drive(
        us.get(), nullptr, [] { return false; }, 3ms);
  }
  const std::string waited = "within " + std::to_string(kPeerMediaWait.count()) + " s of sending" + said_by(peer.lines);
  EXPECT_GE(peer.decoded(c.name), 20) << "video pictures webrtcbin decoded " << waited;
  EXPECT_GE(peer.decoded("OPUS"), 20) << "Opus packets webrtcbin decoded " << waited;
  EXPECT_TRUE(peer.said("keyframe-requested")) << waited;
  EXPECT_TRUE(keyframe_request) << "the peer's keyframe request did not arrive as an event";
  EXPECT_TRUE(us->errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, WebrtcbinInterop,
    ::testing::Values(CodecCase{"VP8", "libvpx", ""},
                      CodecCase{"H264", "libx264",
                                "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvelin::rtc
