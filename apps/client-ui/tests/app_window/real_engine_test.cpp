// The real program with the real share engine, driven through its window, against the test room
// on loopback: Share pressed in the page, the room decodes the X server's screen (the app's own
// window on it), Stop pressed, the room is told bye.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "harness.h"
#include "quorvelin/test_room/media.h"
#include "quorvelin/test_room/room.h"

namespace quorvelin::window_test {
namespace {

using namespace std::chrono_literals;
namespace qr = quorvelin::test_room;
namespace qm = quorvelin::test_room::media;

// The room and its media side on a thread of their own; ended and joined on every path.
class LoopbackRoom {
 public:
  explicit LoopbackRoom(const fs::path& dir, qr::Behaviour behaviour = qr::Behaviour::Pair) {
    qm::MediaRoom::Options options;
    options.record_prefix = (dir / "room-video-").string();
    media_ = std::make_shared<qm::MediaRoom>(options);
    qr::Script script;
    script.behaviour = behaviour;
    script.answer_offer = [media = media_](std::string_view offer) { return media->answer(offer); };
    room_ = qr::Room::start(io_, script);
    serving_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackRoom() {
    work_.reset();
    io_.stop();
    if (serving_.joinable()) serving_.join();
    room_.reset();
  }
  std::string address() const { return room_->address(); }
  qm::MediaRoom& media() { return *media_; }
  // Whether the room has heard bye on any connection (read on the room's own thread).
  bool heard_bye() {
    std::promise<bool> answer;
    auto got = answer.get_future();
    asio::post(io_, [&] {
      bool bye = false;
      for (const auto& s : room_->sessions())
        for (const auto& m : s.received) bye = bye || m.get_if<protocol::Message::Bye>() != nullptr;
      answer.set_value(bye);
    });
    return got.wait_for(5s) == std::future_status::ready && got.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<qm::MediaRoom> media_;
  std::unique_ptr<qr::Room> room_;
  std::thread serving_;
};

TEST(RealEngineWindow, ShareFromThePageReachesTheRoomAndStopSaysBye) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  XServer x;
  if (!x.start(scratch.path())) GTEST_SKIP() << "Xvfb could not start";
  LoopbackRoom room(scratch.path());
  auto env = app_environment(scratch.path(), x.display());
  const fs::path app = scratch.path() / "app";
  std::ofstream(app) << "#!/bin/sh\nexec \"" << QUORVELIN_APP << "\" \"$@\"\n";
  fs::permissions(app, fs::perms::owner_all);

  Driver driver;
  std::string why;
  ASSERT_TRUE(driver.start(scratch.path(), app.string(), env, why)) << why;
  ASSERT_TRUE(driver.navigate("quorvelin://localhost/index.html")) << driver.last_error;
  ASSERT_TRUE(driver.wait_until("document.getElementById('display').options.length > 0")) << driver.last_error;
  ASSERT_TRUE(driver.type("#room", room.address()));
  ASSERT_TRUE(driver.type("#code", "123456"));
  ASSERT_TRUE(driver.click("#audio")) << "no sound server here: share the picture only";
  ASSERT_TRUE(driver.click("#share"));
  const std::string status = "document.getElementById('status').textContent";
  ASSERT_TRUE(driver.wait_until(status + ".startsWith('Sharing')", 30s))
      << driver.run("return " + status + ";").value_or(json()).dump() << "\n"
      << read_text(scratch.path() / "driver.log");
  EXPECT_TRUE(
      room.media().wait_for([](const qm::Received& r) { return !r.video.empty() && r.video[0].decoded >= 10; }, 30s));
  EXPECT_TRUE(driver.screenshot(output_dir() / "real-engine-sharing.png"));

  ASSERT_TRUE(driver.click("#stop"));
  EXPECT_TRUE(driver.wait_until(status + " === 'Stopped'", 15s))
      << driver.run("return " + status + ";").value_or(json()).dump();
  EXPECT_TRUE(eventually([&] { return room.heard_bye(); }, 10s)) << "the room was not told bye";

  const qm::Received got = room.media().received();
  EXPECT_TRUE(got.connected);
  ASSERT_EQ(got.video.size(), 1u);
  EXPECT_GE(got.video[0].decoded, 10u);
  EXPECT_EQ(got.video[0].undecodable, 0u);
  EXPECT_TRUE(got.errors.empty()) << ::testing::PrintToString(got.errors);
  // What the room saw, kept next to the window's screenshots.
  for (const std::string& file : room.media().write_pictures()) {
    std::error_code ec;
    fs::copy_file(file, output_dir() / ("real-engine-room-saw-" + fs::path(file).filename().string()),
                  fs::copy_options::overwrite_existing, ec);
  }
  // The recent-rooms file now heads with this room, and the page shows it.
  EXPECT_TRUE(driver.wait_until(
      "document.querySelector('#recent option') && document.querySelector('#recent option').value === '" +
      room.address() + "'"));
  driver.stop();
}

// The window closed while the engine waits for a room that never answers the pairing: the close
// stops the share and the program ends normally.
TEST(RealEngineWindow, ClosingWhileARoomStaysSilentEndsCleanly) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  XServer x;
  if (!x.start(scratch.path())) GTEST_SKIP() << "Xvfb could not start";
  LoopbackRoom room(scratch.path(), qr::Behaviour::SilentAfterHello);
  auto env = app_environment(scratch.path(), x.display());
  const fs::path app = scratch.path() / "app";
  const std::string exit_file = (scratch.path() / "app-exit").string();
  std::ofstream(app) << "#!/bin/sh\n\"" << QUORVELIN_APP << "\" \"$@\"\necho $? > \"" << exit_file << ".new\"\nmv \""
                     << exit_file << ".new\" \"" << exit_file << "\"\n";
  fs::permissions(app, fs::perms::owner_all);

  Driver driver;
  std::string why;
  ASSERT_TRUE(driver.start(scratch.path(), app.string(), env, why)) << why;
  ASSERT_TRUE(driver.navigate("quorvelin://localhost/index.html")) << driver.last_error;
  ASSERT_TRUE(driver.wait_until("document.getElementById('display').options.length > 0")) << driver.last_error;
  ASSERT_TRUE(driver.type("#room", room.address()));
  ASSERT_TRUE(driver.type("#code", "123456"));
  ASSERT_TRUE(driver.click("#audio"));
  ASSERT_TRUE(driver.click("#share"));
  ASSERT_TRUE(driver.wait_until("document.getElementById('status').textContent === 'Checking the code\u2026'", 20s));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(request_close(x.display(), "Quorvelin", why)) << why;
  ASSERT_TRUE(eventually([&] { return fs::exists(exit_file); }, 15s)) << "the program did not end";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(read_text(exit_file), "0\n") << "the program did not end normally";
  EXPECT_LT(took, 2500ms) << "the engine stops while pairing";
  RecordProperty("close_ms", std::to_string(took.count()));
  driver.stop();
}

}  // namespace
}  // namespace quorvelin::window_test
