// The media sender against the test room's receiver over UDP on 127.0.0.1: what is written
// arrives whole and decodes (libavcodec, libopus) to the written pictures, keyframe requests and
// their hold, loss repaired by retransmission, and the RTP clock. Then GStreamer's webrtcbin, an
// independent WebRTC implementation, as the room's screen through the external-command answerer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "media_codecs.h"
#include "quorvelin/test_room/media.h"
#include "quorvelin/transport/send.h"
#include "quorvelin/transport/send_probe.h"

#ifndef QV_WEBRTCBIN_PEER
#define QV_WEBRTCBIN_PEER ""
#endif

namespace quorvelin::test_room::media {
namespace {

using namespace std::chrono_literals;
using transport::VideoCodec;
using transport::send::Sender;
using transport::send::SenderProbe;
using transport::send::SendEvent;
namespace rtct = rtc::testing;

// Real time, which a test may move forward or hold still.
class TestClock final : public base::Clock {
 public:
  base::Instant now() override {
    std::lock_guard lock(mutex_);
    return frozen_ ? *frozen_ : base::SteadyClock::instance().now() + offset_;
  }
  void sleep_until(base::Instant deadline) override {
    while (now() < deadline) std::this_thread::sleep_for(100us);
  }
  void advance(base::Duration d) {
    std::lock_guard lock(mutex_);
    offset_ += d;
  }
  bool frozen() {
    std::lock_guard lock(mutex_);
    return frozen_.has_value();
  }
  void freeze(base::Instant at) {
    std::lock_guard lock(mutex_);
    frozen_ = at;
  }
  // Runs on from the frozen instant without going back.
  void thaw() {
    std::lock_guard lock(mutex_);
    if (frozen_) offset_ = std::max(offset_, *frozen_ - base::SteadyClock::instance().now());
    frozen_.reset();
  }

 private:
  std::mutex mutex_;
  base::Duration offset_{};
  std::optional<base::Instant> frozen_;
};

// Waits sized for a machine kept busy by other work; each ends as soon as what it waits for is there.
// An external peer (webrtcbin) was seen taking over 15 s to answer there.
constexpr std::chrono::seconds kConnectWait{30};
constexpr std::chrono::seconds kArrivalWait{60};
constexpr std::chrono::seconds kPeerWait{60};

struct Link {
  TestClock clock;
  std::unique_ptr<Answerer> answerer;
  std::optional<Sender> sender;
  std::vector<SendEvent> events;

  // Offer, answer and connect; the answerer defaults to the built-in receiver.
  rtc::IpAddr ip = rtc::IpAddr::v4(127, 0, 0, 1);

  void connect(VideoCodec codec, bool audio, std::unique_ptr<Answerer> with = nullptr, std::string record = {}) {
    if (with) {
      answerer = std::move(with);
    } else {
      MediaRoom::Options options;
      options.keep_pictures = true;
      options.ip = ip;
      options.record_prefix = std::move(record);
      answerer = std::make_unique<MediaRoom>(options);
    }
    auto s = Sender::with_media(ip, std::vector<VideoCodec>{codec}, 1, audio, clock);
    ASSERT_TRUE(s) << s.error().to_string();
    sender.emplace(std::move(*s));
    auto answer = answerer->answer(sender->offer());
    ASSERT_TRUE(answer) << answer.error();
    auto chosen = sender->accept_answer(*answer);
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    EXPECT_EQ(*chosen, codec);
    ASSERT_TRUE(pump([&] { return sender->connected(); }, kConnectWait))
        << "the sender's media connection (ICE and DTLS) did not come up within " << kConnectWait.count() << " s";
    EXPECT_EQ(events.front(), SendEvent::connected());
    // The room finishes its side of the handshake after the sender; until then what it sends back
    // (a keyframe request) cannot leave it, so the tests start once both sides are up.
    if (auto* media = dynamic_cast<MediaRoom*>(answerer.get())) {
      const auto room_connected = [media] {
        bool up = false;
        media->inspect([&](const Received& r) { up = r.connected; });
        return up;
      };
      ASSERT_TRUE(pump(room_connected, kConnectWait))
          << "the room did not see the media connection within " << kConnectWait.count() << " s";
    }
    events.clear();
  }
  MediaRoom& room() { return static_cast<MediaRoom&>(*answerer); }
  std::uint64_t frames_arrived() {
    std::uint64_t n = 0;
    room().inspect([&](const Received& r) { n = r.video.at(0).frames; });
    return n;
  }

  // Runs the sender in short slices until `done` or the real-time limit.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = base::SteadyClock::instance().now() + limit;
    while (!done()) {
      if (base::SteadyClock::instance().now() > end) return false;
      // On a held clock a later deadline would never come: one turn per call then.
      auto r = sender->run_until(clock.frozen() ? clock.now() : clock.now() + 5ms, events);
      EXPECT_TRUE(r) << r.error().to_string();
      if (!r) return false;
    }
    return true;
  }
};

struct CodecCase {
  VideoCodec codec;
  const char* encoder;
};
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.codec.debug(); }

class SenderToRoom : public ::testing::TestWithParam<CodecCase> {};

// A folder for what the room records, removed with its files when the test ends, passed or failed.
class RecordDir {
 public:
  RecordDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvelin-room-media.XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~RecordDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "could not remove " << path_ << ": " << ec.message();
  }
  RecordDir(const RecordDir&) = delete;
  RecordDir& operator=(const RecordDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string prefix() const { return (path_ / "").string(); }

 private:
  std::filesystem::path path_;
};

TEST_P(SenderToRoom, FramesAndSoundArriveWholeAndDecode) {
  const auto& c = GetParam();
  const RecordDir records;  // outlives the link, which may still write while it closes
  ASSERT_TRUE(records.ok());
  Link link;
  const std::string record = records.prefix();
  ASSERT_NO_FATAL_FAILURE(link.connect(c.codec, true, nullptr, record));
  auto encoder = rtct::VideoEncoder::open(c.encoder, 320, 240);
  ASSERT_TRUE(encoder);
  rtct::OpusPair opus;
  constexpr int kFrames = 30, kSound = 25;
  std::vector<std::vector<std::uint8_t>> pictures;
  std::uint64_t written = 0;
  // Sound RTP times start just under the 32-bit wrap: the wire carries the low 32 bits.
  const std::uint64_t sound_start = (std::uint64_t{1} << 32) - 960 * 10;
  for (int k = 0; k < std::max(kFrames, kSound); ++k) {
    if (k < kFrames) {
      pictures.push_back(rtct::test_picture(k, 320, 240));
      for (auto& f : encoder->encode(pictures.back(), k == 0)) {
        ASSERT_TRUE(link.sender->write_track(0, f.data, f.keyframe, std::chrono::system_clock::now()));
        written += f.data.size();
      }
    }
    if (k < kSound) {
      ASSERT_TRUE(link.sender->write_audio(opus.encode_tone(k), sound_start + 960u * static_cast<unsigned>(k),
                                           std::chrono::system_clock::now()));
    }
    // Each frame and sound packet is in before the next goes: a burst could overflow the room's
    // socket while a busy machine keeps its thread waiting, and lost sound is never sent again.
    const auto frames = static_cast<std::uint64_t>(std::min(k + 1, kFrames));
    const auto sound = static_cast<std::uint64_t>(std::min(k + 1, kSound));
    ASSERT_TRUE(link.pump(
        [&] {
          bool in = false;
          link.room().inspect(
              [&](const Received& r) { in = r.video.at(0).frames >= frames && r.audio_packets >= sound; });
          return in;
        },
        kArrivalWait))
        << "frame " << k << " and its sound did not arrive within " << kArrivalWait.count() << " s";
  }
  ASSERT_TRUE(link.pump(
      [&] {
        bool done = false;
        link.room().inspect(
            [&](const Received& r) { done = r.video.at(0).frames >= kFrames && r.audio_packets >= kSound; });
        return done;
      },
      kArrivalWait))
      << "not all " << kFrames << " frames and " << kSound << " sound packets arrived within " << kArrivalWait.count()
      << " s: " << link.frames_arrived() << " frames";
  auto r = link.room().received();
  const VideoTrack& t = r.video.at(0);
  EXPECT_EQ(t.codec, c.codec == VideoCodec::H264 ? "H264" : "VP8");
  EXPECT_EQ(t.frames, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(t.undecodable, 0u);
  EXPECT_EQ(t.keyframes, link.sender->counters().keyframes);
  // H.264 start codes may change length on the way (Annex B allows three or four bytes).
  if (c.codec == VideoCodec::Vp8) {
    EXPECT_EQ(t.bytes, written);
  }
  ASSERT_EQ(t.pictures.size(), static_cast<std::size_t>(kFrames));
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_EQ(t.pictures[k].width, 320);
    EXPECT_GT(rtct::luma_psnr(t.pictures[k].luma.data(), pictures[k].data(), 320 * 240), 30.0) << "frame " << k;
  }
  EXPECT_EQ(link.sender->counters().video_frames, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(link.sender->counters().video_bytes, written);
  EXPECT_EQ(link.sender->counters().keyframes, 1u);
  EXPECT_EQ(r.audio_decoded, static_cast<std::uint64_t>(kSound));
  EXPECT_EQ(link.sender->counters().audio_packets, static_cast<std::uint64_t>(kSound));
  ASSERT_EQ(r.audio_rtp_times.size(), static_cast<std::size_t>(kSound));
  EXPECT_EQ(r.audio_rtp_times.front(), static_cast<std::uint32_t>(sound_start));
  for (std::size_t i = 1; i < r.audio_rtp_times.size(); ++i)
    EXPECT_EQ(static_cast<std::uint32_t>(r.audio_rtp_times[i] - r.audio_rtp_times[i - 1]), 960u) << i;
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(link.sender->counters().packets_dropped, 0u);
  EXPECT_EQ(link.sender->counters().retransmits, 0u);

  // What the room recorded: the frames as they arrived, in a file a player reads.
  EXPECT_EQ(link.room().write_pictures().size(), 1u);
  EXPECT_EQ(link.room().close_recordings(), std::vector<std::string>{});
  link.answerer.reset();
  const std::string path = record + (c.codec == VideoCodec::H264 ? "0.h264" : "0.ivf");
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto le = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | file.at(at + static_cast<std::size_t>(i));
    return v;
  };
  if (c.codec == VideoCodec::H264) {
    ASSERT_EQ(file.size(), t.bytes);
    EXPECT_TRUE(le(0, 4) == 0x01000000 || le(0, 3) == 0x010000) << "no Annex B start code";
    return;
  }
  ASSERT_GE(file.size(), 32u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "DKIF");
  EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 12), "VP80");
  EXPECT_EQ(le(12, 2), 320u);
  EXPECT_EQ(le(14, 2), 240u);
  EXPECT_EQ(le(24, 4), static_cast<std::uint64_t>(kFrames));
  auto decoder = rtct::VideoDecoder::open("vp8");
  ASSERT_TRUE(decoder);
  std::size_t at = 32;
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_LE(at + 12, file.size());
    auto size = static_cast<std::size_t>(le(at, 4));
    EXPECT_EQ(static_cast<std::uint32_t>(le(at + 4, 8)), t.rtp_times[static_cast<std::size_t>(k)]);
    ASSERT_LE(at + 12 + size, file.size());
    int w = 0, h = 0;
    auto y = decoder->decode(std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at + 12),
                                                       file.begin() + static_cast<std::ptrdiff_t>(at + 12 + size)),
                             w, h);
    ASSERT_TRUE(y) << "frame " << k;
    EXPECT_EQ(*y, t.pictures[static_cast<std::size_t>(k)].luma) << "frame " << k;
    at += 12 + size;
  }
  EXPECT_EQ(at, file.size());
}

INSTANTIATE_TEST_SUITE_P(Codecs, SenderToRoom,
                         ::testing::Values(CodecCase{VideoCodec::Vp8, "libvpx"},
                                           CodecCase{VideoCodec::H264, "libx264"}),
                         [](const auto& info) { return std::string(info.param.codec.debug()); });

TEST(SenderToRoomVp8, KeyframeRequestsAreIgnoredOnlyWhileTheKeyframeIsStillLeaving) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.connect(VideoCodec::Vp8, false));
  auto request = [&] {
    std::uint64_t before = link.sender->counters().keyframe_requests;
    link.room().request_keyframe(0);
    EXPECT_TRUE(link.pump([&] { return link.sender->counters().keyframe_requests > before; }, 5s));
  };
  // No keyframe written yet: the request comes through.
  request();
  EXPECT_EQ(link.events, std::vector<SendEvent>{SendEvent::keyframe_request(0)});
  link.events.clear();

  // The sender's clock is held at the instants that matter, so a slow machine cannot move them. A
  // keyframe leaves at the pacing rate: 100 kB in 32 ms, 2 MB in 640 ms. A request while its packets
  // still wait is answered by it; one after its last packet has left asks for a new one, however
  // soon that is (the packets' headers add about 4 % to the frame's bytes).
  struct Case {
    std::size_t bytes;
    std::chrono::milliseconds still_leaving, gone;
  };
  std::uint64_t ignored = link.sender->counters().requests_ignored;
  for (auto [bytes, still_leaving, gone] : {Case{100000, 10ms, 40ms}, Case{2000000, 600ms, 700ms}}) {
    SCOPED_TRACE(bytes);
    const auto at = link.clock.now();
    link.clock.freeze(at);
    ASSERT_TRUE(
        link.sender->write_track(0, std::vector<std::uint8_t>(bytes, 0x5A), true, std::chrono::system_clock::now()));
    // The frame's packets wait in the pacer's video queue, not its retransmission queue: the stack
    // told them apart as it handed them over.
    EXPECT_FALSE(SenderProbe::pacer(*link.sender).empty());
    EXPECT_TRUE(SenderProbe::pacer(*link.sender).rtx_queue().empty());
    link.clock.freeze(at + still_leaving);
    request();
    EXPECT_TRUE(SenderProbe::keyframe_in_flight(*link.sender, 0));
    EXPECT_TRUE(link.events.empty());
    EXPECT_EQ(link.sender->counters().requests_ignored, ++ignored);
    link.clock.freeze(at + gone);
    request();
    EXPECT_FALSE(SenderProbe::keyframe_in_flight(*link.sender, 0));
    EXPECT_EQ(link.events, std::vector<SendEvent>{SendEvent::keyframe_request(0)});
    EXPECT_EQ(link.sender->counters().requests_ignored, ignored);
    link.events.clear();
    link.clock.thaw();
  }
  EXPECT_EQ(link.sender->counters().keyframe_requests, 5u);
}

// A full disk (/dev/full behind each file the room writes): the recording, the sound and the saved
// picture each report why they could not be written, whether the failure shows at a write, at a
// flush or only at the close.
TEST(SenderToRoomVp8, RecordingsThatCannotBeWrittenAreReported) {
  const RecordDir records;
  ASSERT_TRUE(records.ok());
  const std::string record = records.prefix();
  for (const char* name : {"0.ivf", "sound.wav", "0.png.part"}) {
    std::error_code ec;
    std::filesystem::create_symlink("/dev/full", record + name, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.connect(VideoCodec::Vp8, true, nullptr, record));
  auto encoder = rtct::VideoEncoder::open("libvpx", 320, 240);
  ASSERT_TRUE(encoder);
  rtct::OpusPair opus;
  constexpr int kFrames = 3;
  for (int k = 0; k < kFrames; ++k) {
    for (auto& f : encoder->encode(rtct::test_picture(k, 320, 240), k == 0))
      ASSERT_TRUE(link.sender->write_track(0, f.data, f.keyframe, std::chrono::system_clock::now()));
    ASSERT_TRUE(link.sender->write_audio(opus.encode_tone(k), 960u * static_cast<unsigned>(k),
                                         std::chrono::system_clock::now()));
    ASSERT_TRUE(link.pump(
        [&] {
          bool in = false;
          link.room().inspect([&](const Received& r) {
            in = r.video.at(0).decoded >= static_cast<std::uint64_t>(k + 1) && r.audio_decoded >= 1;
          });
          return in;
        },
        kArrivalWait));
  }
  EXPECT_TRUE(link.room().write_pictures().empty());
  const auto errors = link.room().close_recordings();
  for (const char* name : {"0.ivf", "sound.wav", "0.png.part"}) {
    const std::string expected = record + name + ": " + std::strerror(ENOSPC);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [&](const std::string& e) { return e.ends_with(expected); }),
              1)
        << name;
  }
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_EQ(link.room().received().record_errors, errors);
  EXPECT_FALSE(std::filesystem::exists(record + "0.png"));
}

TEST(SenderToRoomVp8, RtpTimesFollowTheSenderClock) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.connect(VideoCodec::Vp8, false));
  auto encoder = rtct::VideoEncoder::open("libvpx", 320, 240);
  ASSERT_TRUE(encoder);
  // A line the sender does not have: nothing is sent or counted.
  ASSERT_TRUE(link.sender->write_track(1, std::vector<std::uint8_t>(3000, 1), true, std::chrono::system_clock::now()));
  EXPECT_EQ(link.sender->counters().video_frames + link.sender->counters().keyframes, 0u);
  for (auto [k, after] : {std::pair{0, 33ms}, std::pair{1, 1000ms}}) {
    link.clock.freeze(SenderProbe::started(*link.sender) + after);
    for (auto& f : encoder->encode(rtct::test_picture(k, 320, 240), k == 0))
      ASSERT_TRUE(link.sender->write_track(0, f.data, f.keyframe, std::chrono::system_clock::now()));
  }
  link.clock.thaw();
  ASSERT_TRUE(link.pump([&] { return link.frames_arrived() >= 2; }, 5s));
  EXPECT_EQ(link.room().received().video.at(0).rtp_times, (std::vector<std::uint32_t>{2970, 90000}));
}

TEST(SenderToRoomVp8, ConsentExpiresAfterThirtyUnansweredSecondsAndStaysLost) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.connect(VideoCodec::Vp8, false));
  auto saw = [&](SendEvent e) { return std::find(link.events.begin(), link.events.end(), e) != link.events.end(); };
  // 31 s pass on the sender without a consent answer: consent has expired (30 s after the last
  // answered check left), and the link is lost.
  std::vector<std::uint8_t> frame(3000, 7);
  EXPECT_EQ(link.sender->write_track(0, frame, true, std::chrono::system_clock::now()), true);
  EXPECT_EQ(link.sender->counters().video_frames, 1u);
  link.clock.advance(31s);
  ASSERT_TRUE(link.pump([&] { return saw(SendEvent::disconnected()); }, 5s));
  EXPECT_FALSE(link.sender->connected());
  // From now on frames are dropped, said so, and not counted as sent.
  EXPECT_EQ(link.sender->write_track(0, frame, true, std::chrono::system_clock::now()), false);
  EXPECT_EQ(link.sender->counters().video_frames, 1u);
  // The room still answers whatever reaches it, but consent is not taken back with the same
  // credentials: the link stays lost.
  link.events.clear();
  EXPECT_FALSE(link.pump([&] { return saw(SendEvent::connected()); }, 1500ms));
  EXPECT_FALSE(link.sender->connected());
}

// The room's answer names another certificate: the sender refuses the handshake with the stack's
// fingerprint error, and the room hears a fatal bad_certificate alert at once rather than sending
// its flight again until its own time-out.
TEST(SenderToRoomVp8, AFingerprintMismatchEndsTheCallAndTheRoomHearsWhy) {
  TestClock clock;
  MediaRoom room(MediaRoom::Options{});
  const auto ip = rtc::IpAddr::v4(127, 0, 0, 1);
  auto sender = Sender::with_media(ip, std::vector<VideoCodec>{VideoCodec::Vp8}, 1, false, clock);
  ASSERT_TRUE(sender) << sender.error().to_string();
  auto answer = room.answer(sender->offer());
  ASSERT_TRUE(answer) << answer.error();
  const auto at = answer->find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos);
  char& digit = (*answer)[at + 22];
  digit = digit == 'A' ? 'B' : 'A';
  ASSERT_TRUE(sender->accept_answer(*answer));
  std::vector<SendEvent> events;
  std::optional<transport::Error> failure;
  const auto limit = base::SteadyClock::instance().now() + 10s;
  while (!failure && base::SteadyClock::instance().now() < limit) {
    auto r = sender->run_until(clock.now() + 5ms, events);
    if (!r) failure = r.error();
  }
  ASSERT_TRUE(failure) << "the handshake did not fail";
  EXPECT_EQ(failure->to_string(), "WebRTC: DTLS: peer certificate does not match the fingerprint");
  std::vector<std::string> errors;
  EXPECT_TRUE(room.wait_for([](const Received& r) { return !r.errors.empty(); }, 2s));
  room.inspect([&](const Received& r) { errors = r.errors; });
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().find("bad certificate"), std::string::npos) << errors.front();
}

TEST(SenderToRoomVp8, OverIpv6Loopback) {
  Link link;
  link.ip = *rtc::IpAddr::parse("::1");
  ASSERT_NO_FATAL_FAILURE(link.connect(VideoCodec::Vp8, false));
  EXPECT_EQ(link.sender->local().ip, link.ip);
  auto encoder = rtct::VideoEncoder::open("libvpx", 320, 240);
  ASSERT_TRUE(encoder);
  for (auto& f : encoder->encode(rtct::test_picture(0, 320, 240), true))
    ASSERT_TRUE(link.sender->write_track(0, f.data, f.keyframe, std::chrono::system_clock::now()));
  ASSERT_TRUE(link.pump([&] { return link.frames_arrived() >= 1; }, 5s));
  EXPECT_EQ(link.room().received().video.at(0).decoded, 1u);
}

TEST(SenderToRoomVp8, LossIsRepairedByRetransmission) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.connect(VideoCodec::Vp8, false));
  link.sender->simulate_loss(5);
  auto encoder = rtct::VideoEncoder::open("libvpx", 640, 480);
  auto local = rtct::VideoDecoder::open("vp8");
  ASSERT_TRUE(encoder && local);
  constexpr std::size_t kFrames = 60;
  // What each frame decodes to here, before it travels: the room must decode exactly this. Loss
  // shows only when later packets arrive, so frames keep coming until the first ones are whole.
  std::vector<std::vector<std::uint8_t>> expected;
  auto arrived = [&] { return link.frames_arrived(); };
  for (int k = 0; arrived() < kFrames; ++k) {
    ASSERT_LT(k, 600) << "frames arrived: " << arrived();
    for (auto& f : encoder->encode(rtct::test_picture(k, 640, 480), k == 0)) {
      int w = 0, h = 0;
      auto y = local->decode(f.data, w, h);
      ASSERT_TRUE(y);
      expected.push_back(std::move(*y));
      ASSERT_TRUE(link.sender->write_track(0, f.data, f.keyframe, std::chrono::system_clock::now()));
    }
    ASSERT_TRUE(link.sender->run_until(link.clock.now() + 20ms, link.events));
  }
  auto r = link.room().received();
  EXPECT_GT(link.sender->counters().packets_dropped, 0u);
  EXPECT_GT(link.sender->counters().retransmits, 0u);
  EXPECT_GT(r.retransmissions, 0u);
  EXPECT_EQ(r.video[0].undecodable, 0u);
  ASSERT_GE(r.video[0].pictures.size(), kFrames);
  for (std::size_t k = 0; k < kFrames; ++k) EXPECT_EQ(r.video[0].pictures[k].luma, expected[k]) << "frame " << k;
}

// 15 % of the datagrams lost both ways, and every one of them for 7 s in the middle, at real time:
// consent holds (it needs 30 s without an answer to expire), so frames and sound keep leaving
// without a pause; NACKs repair what they can, frames lost for good are not shown, and the room's
// keyframe request brings the picture back. Every picture the room decodes is the one sent.
TEST(SenderToRoomVp8, FifteenPercentLossAndASevenSecondOutageNeitherStopTheMediaNorCorruptAPicture) {
  Link link;
  MediaRoom::Options options;
  options.keep_pictures = true;
  options.loss_pct = 15;
  options.outage_after = 4s;
  options.outage_for = 7s;
  ASSERT_NO_FATAL_FAILURE(link.connect(VideoCodec::Vp8, true, std::make_unique<MediaRoom>(options)));
  auto encoder = rtct::VideoEncoder::open("libvpx", 320, 240);
  auto local = rtct::VideoDecoder::open("vp8");
  ASSERT_TRUE(encoder && local);
  rtct::OpusPair opus;
  std::vector<std::vector<std::uint8_t>> expected;  // what each frame decodes to here, in order
  const auto start = base::SteadyClock::instance().now();
  const auto end = start + 14s;
  int frame = 0, packet = 0;
  bool keyframe = true;
  std::size_t disconnected = 0;
  while (base::SteadyClock::instance().now() < end) {
    const auto elapsed = base::SteadyClock::instance().now() - start;
    if (elapsed >= frame * 33333us) {
      for (auto& f : encoder->encode(rtct::test_picture(frame, 320, 240), keyframe)) {
        int w = 0, h = 0;
        auto y = local->decode(f.data, w, h);
        ASSERT_TRUE(y);
        expected.push_back(std::move(*y));
        ASSERT_TRUE(link.sender->write_track(0, f.data, f.keyframe, std::chrono::system_clock::now()));
      }
      keyframe = false;
      ++frame;
    }
    if (elapsed >= packet * 20ms) {
      ASSERT_TRUE(link.sender->write_audio(opus.encode_tone(packet), 960u * static_cast<unsigned>(packet),
                                           std::chrono::system_clock::now()));
      ++packet;
    }
    ASSERT_TRUE(link.sender->run_until(link.clock.now() + 5ms, link.events));
    for (const auto& e : link.events) {
      if (e == SendEvent::keyframe_request(0)) keyframe = true;
      if (e == SendEvent::disconnected()) ++disconnected;
    }
    link.events.clear();
  }
  // Repairs still on their way.
  link.pump([] { return false; }, 500ms);
  auto r = link.room().received();
  const VideoTrack& t = r.video.at(0);
  const auto sent = link.sender->counters();
  std::printf(
      "frames written %d, arrived %llu, decoded %llu, skipped %llu; datagrams lost %llu in, %llu out; NACKs %llu, "
      "packets resent %llu, resends arrived %llu; keyframe requests %llu (ignored %llu); longest pause in what "
      "arrived %.1f ms\n",
      frame, static_cast<unsigned long long>(t.frames), static_cast<unsigned long long>(t.decoded),
      static_cast<unsigned long long>(t.skipped), static_cast<unsigned long long>(r.lost_in),
      static_cast<unsigned long long>(r.lost_out), static_cast<unsigned long long>(r.nacks_sent),
      static_cast<unsigned long long>(sent.retransmits), static_cast<unsigned long long>(r.retransmissions),
      static_cast<unsigned long long>(sent.keyframe_requests), static_cast<unsigned long long>(sent.requests_ignored),
      static_cast<double>(r.longest_media_gap_us) / 1000.0);
  EXPECT_EQ(disconnected, 0u) << "consent held through the outage";
  EXPECT_TRUE(link.sender->connected());
  EXPECT_EQ(sent.video_frames, static_cast<std::uint64_t>(frame)) << "every frame left";
  EXPECT_EQ(sent.audio_packets, static_cast<std::uint64_t>(packet));
  // A frame every 33 ms and sound every 20 ms: what reached the room's socket (before the simulated
  // loss) never paused for long (about 100 ms at the most on a quiet machine; a busy one may hold a
  // thread back longer). A sender that lost the link pauses for seconds (3.8 s was seen).
  EXPECT_LT(r.longest_media_gap_us, 2000000);
  EXPECT_GT(r.lost_in, 0u);
  EXPECT_GT(r.lost_out, 0u);
  EXPECT_GT(r.nacks_sent, 0u);
  EXPECT_GT(r.retransmissions, 0u);
  EXPECT_GT(t.skipped, 0u) << "the outage lost frames for good";
  EXPECT_GE(sent.keyframes, 2u) << "the room asked for a keyframe after the outage and got one";
  EXPECT_TRUE(r.errors.empty());
  // Every picture decoded is a picture sent, in order; and pictures came again after the outage.
  ASSERT_GT(t.pictures.size(), 0u);
  std::size_t at = 0;
  for (std::size_t k = 0; k < t.pictures.size(); ++k) {
    while (at < expected.size() && expected[at] != t.pictures[k].luma) ++at;
    ASSERT_LT(at, expected.size()) << "picture " << k << " of " << t.pictures.size() << " is none of those sent";
  }
  EXPECT_GE(at, static_cast<std::size_t>(frame) * 12 / 14) << "pictures decoded again after the outage";
}

// GStreamer's webrtcbin receives a sender stream (VP8 + Opus) through the external-command answerer
// and decodes it.
TEST(SenderToWebrtcbin, DecodesVp8AndOpus) {
  if (std::string(QV_WEBRTCBIN_PEER).empty()) GTEST_SKIP() << "webrtcbin peer not built (GStreamer dev files missing)";
  auto peer = std::make_unique<CommandAnswerer>(QV_WEBRTCBIN_PEER, kPeerWait);
  CommandAnswerer* command = peer.get();
  Link link;
  ASSERT_NO_FATAL_FAILURE(link.connect(VideoCodec::Vp8, true, std::move(peer)));
  EXPECT_TRUE(link.sender->audio_accepted());
  auto encoder = rtct::VideoEncoder::open("libvpx", 320, 240);
  ASSERT_TRUE(encoder);
  rtct::OpusPair opus;
  auto decoded = [&](const std::string& what) {
    int n = 0;
    for (const auto& l : command->lines())
      if (l.starts_with("decoded " + what + " ")) n = std::stoi(l.substr(9 + what.size()));
    return n;
  };
  auto start = link.clock.now();
  int frame = 0, packet = 0;
  bool done = false;
  while (!done && link.clock.now() - start < kPeerWait) {
    auto elapsed = link.clock.now() - start;
    if (elapsed >= frame * 33333us) {
      for (auto& f : encoder->encode(rtct::test_picture(frame, 320, 240), frame == 0))
        ASSERT_TRUE(link.sender->write_track(0, f.data, f.keyframe, std::chrono::system_clock::now()));
      ++frame;
    }
    if (elapsed >= packet * 20ms) {
      ASSERT_TRUE(link.sender->write_audio(opus.encode_tone(packet), 960u * static_cast<unsigned>(packet),
                                           std::chrono::system_clock::now()));
      ++packet;
    }
    ASSERT_TRUE(link.sender->run_until(link.clock.now() + 5ms, link.events));
    done = decoded("VP8") >= 20 && decoded("OPUS") >= 20;
  }
  std::string said;
  for (const auto& l : command->lines()) said += "\n  peer: " + l;
  EXPECT_GE(decoded("VP8"), 20) << "VP8 pictures webrtcbin decoded within " << kPeerWait.count() << " s" << said;
  EXPECT_GE(decoded("OPUS"), 20) << "Opus packets webrtcbin decoded within " << kPeerWait.count() << " s" << said;
}

}  // namespace
}  // namespace quorvelin::test_room::media
