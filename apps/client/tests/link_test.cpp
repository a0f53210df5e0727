// The media thread with the real sender against the test room's receiver over 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "link_support.h"
#include "media_codecs.h"
#include "quorvelin/base/unique_fd.h"
#include "quorvelin/client/link.h"
#include "quorvelin/sound/spectrum.h"
#include "quorvelin/test_room/media.h"
#include "quorvelin/transport/send_probe.h"

namespace ql = quorvelin::client::link;
namespace trm = quorvelin::test_room::media;
namespace rtct = quorvelin::rtc::testing;
using quorvelin::media_types::VideoCodec;
using quorvelin::transport::send::Sender;
using quorvelin::transport::send::SenderProbe;
using quorvelin::transport::send::SendEvent;
using namespace std::chrono_literals;

namespace {

struct Connected {
  std::unique_ptr<trm::MediaRoom> room;
  std::unique_ptr<ql::MediaLink> link;
  int socket_fd = -1;  // the sender's socket, for a fault the media thread puts in it

  // Offer, answer and connect on this thread, then hand the sender to a media thread. `clock`
  // outlives the link.
  void start(bool audio, quorvelin::base::Clock& clock = quorvelin::base::SteadyClock::instance(),
             quorvelin::audiocap::Env audio_env = {}) {
    trm::MediaRoom::Options options;
    options.keep_sound = true;
    room = std::make_unique<trm::MediaRoom>(options);
    auto sender = link_support::connected_sender(*room, audio, clock);
    ASSERT_TRUE(sender.has_value());
    socket_fd = SenderProbe::socket_fd(*sender);
    auto started = ql::MediaLink::start(std::move(*sender), std::move(audio_env), clock);
    ASSERT_TRUE(started) << started.error();
    link = std::move(*started);
  }

  uint64_t frames() {
    uint64_t n = 0;
    room->inspect([&](const trm::Received& r) { n = r.video.empty() ? 0 : r.video[0].frames; });
    return n;
  }
  std::vector<uint32_t> audio_rtp_times() {
    std::vector<uint32_t> out;
    room->inspect([&](const trm::Received& r) { out = r.audio_rtp_times; });
    return out;
  }
  uint64_t audio_packets() {
    uint64_t n = 0;
    room->inspect([&](const trm::Received& r) { n = r.audio_packets; });
    return n;
  }
};

// The real clock, through which a test runs a step on the media thread: once armed, the next
// reading taken on a thread other than the one that made the clock runs the step first. A fault
// put into the sender's socket that way comes from the thread that owns the socket, as a failing
// system would put it there, and races nothing.
class StepClock final : public quorvelin::base::Clock {
 public:
  quorvelin::base::Instant now() override {
    if (armed_.load(std::memory_order_acquire) && std::this_thread::get_id() != maker_) {
      std::function<void()> step;
      {
        std::lock_guard lock(mutex_);
        step = std::exchange(step_, nullptr);
        armed_.store(false, std::memory_order_relaxed);
      }
      if (step) step();
    }
    return quorvelin::base::SteadyClock::instance().now();
  }
  void sleep_until(quorvelin::base::Instant deadline) override {
    quorvelin::base::SteadyClock::instance().sleep_until(deadline);
  }
  void run_on_other_thread(std::function<void()> step) {
    std::lock_guard lock(mutex_);
    step_ = std::move(step);
    armed_.store(true, std::memory_order_release);
  }

 private:
  const std::thread::id maker_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::function<void()> step_;
  std::atomic<bool> armed_{false};
};

// Whether a thread of this process is named `name`.
bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

std::vector<rtct::EncodedFrame> encode_frames(int count) {
  auto encoder = rtct::VideoEncoder::open("libvpx", 160, 120);
  std::vector<rtct::EncodedFrame> out;
  for (int k = 0; k < count; ++k)
    for (auto& f : encoder->encode(rtct::test_picture(k, 160, 120), k == 0)) out.push_back(std::move(f));
  return out;
}

}  // namespace

TEST(MediaLink, FramesGoOutWhileSendingIsOffAndStatsMatchTheRoom) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(c.start(false));
  EXPECT_FALSE(c.link->sound());
  ASSERT_TRUE(c.link->send(ql::to_link::SetSending{false}));
  const auto frames = encode_frames(12);
  uint64_t bytes = 0, keys = 0;
  for (const auto& f : frames) {
    ASSERT_TRUE(c.link->write_track(0, f.data, f.keyframe, std::chrono::system_clock::now()));
    bytes += f.data.size();
    keys += f.keyframe;
  }
  ASSERT_TRUE(c.room->wait_for(
      [&](const trm::Received& r) { return !r.video.empty() && r.video[0].frames >= frames.size(); }, 10s));
  auto stats = c.link->take_stats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->sender.video_frames, frames.size());
  EXPECT_EQ(stats->sender.video_bytes, bytes);
  EXPECT_EQ(stats->sender.keyframes, keys);
  EXPECT_GE(stats->sender.packets_sent, frames.size());
  EXPECT_EQ(stats->sender.audio_packets, 0u);
  EXPECT_FALSE(stats->audio_source.has_value());
  auto again = c.link->take_stats();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sender.video_frames, 0u);  // read once, reset
  EXPECT_EQ(again->sender.video_bytes, 0u);
}

TEST(MediaLink, TestToneReachesTheRoomUntilSoundIsSwitchedOff) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(c.start(true));
  EXPECT_TRUE(c.link->sound());
  auto on = c.link->set_audio(true, ql::AudioDevice::system_default());
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, std::optional<std::string>("test tone"));
  ASSERT_TRUE(c.room->wait_for([](const trm::Received& r) { return r.audio_decoded >= 40; }, 10s));
  // The room decodes the tone: 440 Hz on the left, 660 Hz on the right.
  const std::vector<float> sound = c.room->received().sound;
  ASSERT_GE(sound.size(), size_t{2 * 48000 * 40 / 50});
  EXPECT_EQ(quorvelin::sound::dominant_frequency(sound, 0), 440);
  EXPECT_EQ(quorvelin::sound::dominant_frequency(sound, 1), 660);
  auto stats = c.link->take_stats();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->sender.audio_packets, 0u);
  EXPECT_GT(stats->sound.sent, 0u);
  EXPECT_GE(stats->sound.captured, stats->sound.sent);
  ASSERT_TRUE(stats->audio_source.has_value());
  EXPECT_FALSE(stats->audio_source->has_value());  // the tone has no diagnostics

  auto off = c.link->set_audio(false, ql::AudioDevice::off());
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, std::nullopt);
  std::this_thread::sleep_for(100ms);  // packets already on their way
  const uint64_t settled = c.audio_packets();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.audio_packets(), settled);
  EXPECT_FALSE(c.link->device_missing());
}

// Sound turned off and on again, or moved to another device, is one stream to the room: its RTP clock
// goes on across the gap (the room gets the packets in sequence order). The tone runs on a clock of
// the test's, so the capture times are exactly the test's steps however slowly the machine runs.
TEST(MediaLink, SoundOffAndOnAgainOrANewDeviceKeepsOneRtpClock) {
  quorvelin::base::ManualClock tone_clock;
  quorvelin::audiocap::Env env;
  env.clock = &tone_clock;
  env.wall_clock = [&tone_clock, start = tone_clock.now()] {
    return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(tone_clock.now() - start);
  };
  Connected c;
  ASSERT_NO_FATAL_FAILURE(c.start(true, quorvelin::base::SteadyClock::instance(), env));
  // Runs the tone on for `seconds` (50 frames each) and waits until the room has every packet.
  auto play = [&](int seconds, std::size_t total) {
    tone_clock.advance(std::chrono::seconds(seconds));
    ASSERT_TRUE(c.room->wait_for([&](const trm::Received& r) { return r.audio_rtp_times.size() >= total; }, 10s))
        << c.audio_rtp_times().size() << " of " << total;
  };
  ASSERT_TRUE(c.link->set_audio(true, ql::AudioDevice::system_default()));
  ASSERT_NO_FATAL_FAILURE(play(1, 50));

  // Off for 2 s, then on: the first time after is the last before plus at least 2 s of samples.
  ASSERT_TRUE(c.link->set_audio(false, ql::AudioDevice::off()));
  tone_clock.advance(2s);
  ASSERT_TRUE(c.link->set_audio(true, ql::AudioDevice::system_default()));
  ASSERT_NO_FATAL_FAILURE(play(1, 100));

  // Another device while the sound is on: no gap, so the clock goes on at least a frame later and no
  // more than the second the new share played later.
  ASSERT_TRUE(c.link->set_audio(true, ql::AudioDevice::named("another output")));
  ASSERT_NO_FATAL_FAILURE(play(1, 150));

  const std::vector<uint32_t> times = c.audio_rtp_times();
  ASSERT_EQ(times.size(), 150u);
  // Serial arithmetic: the stream's times start at a random offset and may wrap.
  auto step = [&](std::size_t k) { return static_cast<int64_t>(static_cast<int32_t>(times[k] - times[k - 1])); };
  for (std::size_t k = 1; k < times.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_GE(step(k), 960) << "the RTP time went back or repeated";
    if (k != 50 && k != 100) {
      EXPECT_EQ(step(k), 960);  // frames read together still step by one frame
    }
  }
  EXPECT_GE(step(50), 2 * 48000 - 960) << "sound back on after 2 s off";
  EXPECT_GE(step(100), 960) << "another device";
  EXPECT_LE(step(100), 48000 + 960) << "another device";
}

TEST(MediaLink, DroppingTheLinkServesQueuedRequestsThenJoins) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(c.start(false));
  const auto frames = encode_frames(20);
  for (const auto& f : frames)
    ASSERT_TRUE(c.link->write_track(0, f.data, f.keyframe, std::chrono::system_clock::now()));
  // A statistics request queued behind the frames, whose answer is read only after the drop.
  auto [tx, rx] = quorvelin::base::channel<ql::LinkStats>();
  ASSERT_TRUE(c.link->send(ql::to_link::Stats{std::move(tx)}));
  c.link.reset();  // returns once the thread has served its queue and ended
  auto stats = rx.try_recv();
  ASSERT_TRUE(stats.has_value()) << "the queued request was not served before the thread ended";
  EXPECT_EQ(stats->sender.video_frames, frames.size());
}

TEST(MediaLink, FailureQueuedBehindEventsIsFoundByEveryCall) {
  struct Case {
    const char* call;
    std::function<std::string(ql::MediaLink&)> failing_call;
  } cases[] = {
      {"send", [](ql::MediaLink& l) { return l.send(ql::to_link::SetSending{true}).error(); }},
      {"take_stats", [](ql::MediaLink& l) { return l.take_stats().error(); }},
      {"set_audio", [](ql::MediaLink& l) { return l.set_audio(true, ql::AudioDevice::system_default()).error(); }},
      {"wait",
       [](ql::MediaLink& l) {
         std::vector<SendEvent> events;
         auto waited = l.wait(quorvelin::base::SteadyClock::instance().now() + 50ms, events);
         EXPECT_FALSE(events.empty()) << "the keyframe requests queued before the failure";
         return waited.error();
       }},
  };
  for (const auto& call : cases) {
    SCOPED_TRACE(call.call);
    StepClock clock;  // outlives the link
    Connected c;
    ASSERT_NO_FATAL_FAILURE(c.start(false, clock));
    // Keyframe requests from the room become events that nobody reads yet. A request is passed on
    // once the last keyframe has left whole, so the room asks after it has received that one,
    // until the sender's counts show a request passed on (the event is queued before the counts
    // that show it are read).
    const auto frames = encode_frames(1);
    ASSERT_TRUE(c.link->write_track(0, frames[0].data, true, std::chrono::system_clock::now()));
    ASSERT_TRUE(
        c.room->wait_for([](const trm::Received& r) { return !r.video.empty() && r.video[0].frames >= 1; }, 10s));
    uint64_t passed_on = 0;
    for (const auto give_up = std::chrono::steady_clock::now() + 20s;
         passed_on == 0 && std::chrono::steady_clock::now() < give_up;) {
      c.room->request_keyframe(0);
      std::this_thread::sleep_for(20ms);
      auto stats = c.link->take_stats();
      ASSERT_TRUE(stats) << stats.error();
      passed_on += stats->sender.keyframe_requests - stats->sender.requests_ignored;
    }
    ASSERT_GT(passed_on, 0u) << "no keyframe request was passed on";
    // On the media thread, the socket turns into something that is no socket: the transport's
    // error ends the thread behind those events. The step holds its own share of the promise, as it
    // may run after an assertion below has left this scope.
    auto faulted = std::make_shared<std::promise<int>>();
    auto fault_done = faulted->get_future();
    clock.run_on_other_thread([fd = c.socket_fd, faulted] {
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0) {
        faulted->set_value(errno);
        return;
      }
      const quorvelin::base::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
      faulted->set_value(::dup2(read_end.get(), fd) < 0 ? errno : 0);
    });
    ASSERT_EQ(fault_done.wait_for(20s), std::future_status::ready) << "the media thread read no clock";
    ASSERT_EQ(fault_done.get(), 0) << "the fault could not be put in";
    // The media thread ends on the error it meets; the call comes after that, on any machine.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (thread_named("media") && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(thread_named("media")) << "the media thread did not end on the broken socket";
    const std::string text = call.failing_call(*c.link);
    EXPECT_NE(text, "the media thread ended");
    EXPECT_FALSE(text.empty());
    // The text was taken; now only the closed channel is left.
    EXPECT_EQ(c.link->send(ql::to_link::SetSending{true}).error(), "the media thread ended");
  }
}

TEST(MediaLink, WaitReturnsAtTheFirstEventOrSleepsToTheDeadline) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(c.start(false));
  std::vector<SendEvent> events;
  // Deadlines under 16 ms away: nothing queued, so it sleeps to the deadline and collects again.
  for (auto ahead : {0ms, 5ms, 15ms}) {
    const auto until = quorvelin::base::SteadyClock::instance().now() + ahead;
    ASSERT_TRUE(c.link->wait(until, events));
    EXPECT_GE(quorvelin::base::SteadyClock::instance().now(), until);
  }
  EXPECT_TRUE(events.empty());
  // A keyframe request arrives as an event and ends the wait early.
  const auto frames = encode_frames(1);
  ASSERT_TRUE(c.link->write_track(0, frames[0].data, true, std::chrono::system_clock::now()));
  std::this_thread::sleep_for(600ms);
  c.room->request_keyframe(0);
  const auto t0 = quorvelin::base::SteadyClock::instance().now();
  ASSERT_TRUE(c.link->wait(t0 + 5s, events));
  EXPECT_LT(quorvelin::base::SteadyClock::instance().now() - t0, 4s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), SendEvent::keyframe_request(0));
}
