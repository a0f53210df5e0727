// The whole engine against the test room over loopback: real control thread, TLS and pairing, the
// media sender and media thread, the synthetic screen, VP8 and the test tone, decoded by the room.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "quorvelin/client/log.h"
#include "quorvelin/client/share.h"
#include "quorvelin/test_room/media.h"
#include "quorvelin/test_room/room.h"

namespace {

namespace qr = quorvelin::test_room;
namespace qm = quorvelin::test_room::media;
namespace qp = quorvelin::protocol;
using namespace quorvelin::client;
using namespace std::chrono_literals;

// The log lines of `out` without their time stamps.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (const size_t mark = line.find("s] "); line.starts_with("[") && mark != std::string::npos)
      lines.push_back(line.substr(mark + 3));
  }
  return lines;
}

// Index of the first line that starts with `prefix` at or after `from`; -1 when none.
long find(const std::vector<std::string>& lines, std::string_view prefix, long from = 0) {
  for (long i = std::max(from, 0L); i < static_cast<long>(lines.size()); ++i)
    if (lines[static_cast<size_t>(i)].starts_with(prefix)) return i;
  return -1;
}

TEST(ShareOverLoopback, SyntheticScreenAndToneReachTheRoom) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto media = std::make_shared<qm::MediaRoom>(qm::MediaRoom::Options{});
  qr::Script script;
  script.audio = true;
  script.answer_offer = [media](std::string_view offer) { return media->answer(offer); };
  auto room = qr::Room::start(io, script);
  std::thread serving([&io] { io.run(); });

  Options options = Options::create(room->address(), "123456");
  options.source = Source::Synthetic;
  options.name = "loopback test";
  options.seconds = 11;
  auto [tx, rx] = quorvelin::base::channel<Command>();
  std::vector<std::string> events;
  EventCallback on_event = [&events](Event e) { events.push_back(std::to_string(e.index())); };

  ::testing::internal::CaptureStdout();
  const share::Outcome outcome = share::pair_and_share(options, rx, on_event);
  ASSERT_TRUE(quorvelin::client::log_flush(std::chrono::seconds(10)));
  const std::vector<std::string> lines = messages(::testing::internal::GetCapturedStdout());

  work.reset();
  io.stop();
  serving.join();
  room.reset();

  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, "time's up");
  // The log tells the share's road in order.
  long at = 0;
  for (std::string_view step : {"pairing with 127.0.0.1:", "paired with 127.0.0.1:", "capturing synthetic",
                                "media from udp ", "media connected; sharing", "audio on: test tone",
                                "encode size now 1440x900", "stats: 1440x900", "time's up"}) {
    const long next = find(lines, step, at);
    EXPECT_GE(next, at) << "missing or out of order: " << step << "\n" << ::testing::PrintToString(lines);
    if (next >= 0) at = next;
  }
  // Events: Pairing, Connecting, Sharing, Audio (on).
  EXPECT_THAT(events, ::testing::ElementsAre("0", "1", "2", "4"));

  const qm::Received got = media->received();
  EXPECT_TRUE(got.connected);
  ASSERT_EQ(got.video.size(), 1u);
  EXPECT_EQ(got.video[0].codec, "VP8");
  // Up to 15 a second; how many fewer depends on how busy the machine is (the share benchmark
  // measures that), so this only asks that pictures keep coming.
  EXPECT_GE(got.video[0].decoded, 10u);
  EXPECT_EQ(got.video[0].undecodable, 0u);
  EXPECT_GE(got.video[0].keyframes, 1u);
  EXPECT_GT(got.audio_decoded, 100u) << "the tone as Opus every 20 ms";
  EXPECT_TRUE(got.errors.empty()) << ::testing::PrintToString(got.errors);
}

}  // namespace
