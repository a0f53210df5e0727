// The control thread against the test room over loopback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quorvelin/client/control.h"
#include "quorvelin/protocol/framing.h"
#include "quorvelin/test_room/room.h"

namespace cc = quorvelin::client::control;
namespace qs = quorvelin::client::share;
namespace tr = quorvelin::test_room;
namespace qp = quorvelin::protocol;
using quorvelin::client::Command;
using quorvelin::media_types::VideoCodec;
using namespace std::chrono_literals;

namespace {

// A test room serving on its own thread.
class RoomThread {
 public:
  explicit RoomThread(tr::Script script) : room_(tr::Room::start(io_, std::move(script))) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RoomThread() {
    io_.stop();
    thread_.join();
  }
  std::string address() const { return room_->address(); }
  // A copy of what the room recorded, taken on its own thread.
  std::vector<tr::Session> sessions() {
    std::promise<std::vector<tr::Session>> p;
    asio::post(io_, [&] { p.set_value(room_->sessions()); });
    return p.get_future().get();
  }
  // Waits until the room has finished with its first connection.
  std::vector<tr::Session> finished_sessions() {
    for (int i = 0; i < 500; ++i) {
      auto s = sessions();
      if (!s.empty() && s.front().done) return s;
      std::this_thread::sleep_for(10ms);
    }
    return sessions();
  }

 private:
  asio::io_context io_;
  std::unique_ptr<tr::Room> room_;
  std::thread thread_;
};

quorvelin::control::client::ClientInfo info() {
  quorvelin::control::client::ClientInfo i;
  i.os = "linux";
  i.name = "tester";
  i.codecs = {VideoCodec::Vp8};
  return i;
}

cc::Limits fast_limits() {
  cc::Limits l;
  l.connect = 3s;
  l.heartbeat = 2s;
  l.link.send = 500ms;
  l.link.close = 200ms;
  return l;
}

// Reads reports until one comes that is not a Paired (or the limit passes).
cc::FromRoom next_report(const qs::Room& room, std::chrono::milliseconds limit = 5s) {
  auto [tx, commands] = quorvelin::base::channel<Command>();
  auto out = room.next(commands, limit);
  if (auto* r = std::get_if<cc::FromRoom>(&out)) return *r;
  if (auto* f = std::get_if<qs::Room::Failed>(&out)) return cc::FromRoom{cc::from_room::Ended{"FAILED: " + f->error}};
  return cc::FromRoom{cc::from_room::Ended{"STOPPED"}};
}

std::string ended_reason(const cc::FromRoom& r) {
  auto* e = std::get_if<cc::from_room::Ended>(&r.value);
  return e ? e->reason : "not an end: " + r.debug();
}

std::vector<qp::Message> after_pairing(const tr::Session& s) {
  std::vector<qp::Message> out;
  bool seen_replies = false;
  for (const auto& m : s.received) {
    if (seen_replies) out.push_back(m);
    if (m.is<qp::Message::Pake>()) seen_replies = true;
  }
  return out;
}

}  // namespace

TEST(ControlThread, PairsThenWritesEveryRequestInOrderHeartbeatFirstAndSaysBye) {
  RoomThread room_thread(tr::Script{});
  qs::Room room = cc::start(room_thread.address(), "12 34 56", info(), fast_limits());
  const cc::FromRoom paired = next_report(room);
  auto* p = std::get_if<cc::from_room::Paired>(&paired.value);
  ASSERT_NE(p, nullptr) << paired.debug();
  EXPECT_EQ(p->codec, VideoCodec::Vp8);
  EXPECT_EQ(p->room.port(), std::stoi(room_thread.address().substr(room_thread.address().rfind(':') + 1)));

  room.send(cc::to_room::Offer{"v=0\r\n"});
  room.send(cc::to_room::State{qp::ShareState::Sharing});
  room.send(cc::to_room::VideoRegion{std::nullopt});
  room.send(cc::to_room::VideoRegion{cc::to_room::Region{10, 20, 640, 360}});
  room.send(cc::to_room::Audio{true});
  room.send(cc::to_room::Audio{false});
  room.bye();

  const auto sessions = room_thread.finished_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto sent = after_pairing(sessions[0]);
  ASSERT_GE(sent.size(), 8u);
  EXPECT_TRUE(sent.front().is<qp::Message::Heartbeat>()) << sent.front().debug();
  std::vector<qp::Message> requests;
  for (const auto& m : sent)
    if (!m.is<qp::Message::Heartbeat>()) requests.push_back(m);
  const std::vector<qp::Message> want{
      qp::Message::Offer{"v=0\r\n", std::nullopt},
      qp::Message::State{qp::ShareState::Sharing},
      qp::Message::VideoRegion{false, 0, 0, 0, 0},
      qp::Message::VideoRegion{true, 10, 20, 640, 360},
      qp::Message::Audio{qp::OnOff::On},
      qp::Message::Audio{qp::OnOff::Off},
      qp::Message::Bye{},
  };
  EXPECT_EQ(requests, want);
}

TEST(ControlThread, HeartbeatsAtOnceThenEveryPeriod) {
  RoomThread room_thread(tr::Script{});
  auto limits = fast_limits();
  limits.heartbeat = 100ms;
  qs::Room room = cc::start(room_thread.address(), "123456", info(), limits);
  ASSERT_TRUE(std::holds_alternative<cc::from_room::Paired>(next_report(room).value));
  std::this_thread::sleep_for(450ms);
  room.bye();
  const auto sent = after_pairing(room_thread.finished_sessions().at(0));
  size_t beats = 0;
  for (const auto& m : sent) beats += m.is<qp::Message::Heartbeat>();
  // One at pairing and one per 100 ms after it: 5 within 450 ms, give or take scheduling.
  EXPECT_GE(beats, 4u);
  EXPECT_LE(beats, 7u);
}

TEST(ControlThread, EveryEndReportsItsReason) {
  using quorvelin::control::client::ConnectError;
  struct Case {
    const char* name;
    tr::Script script;
    std::string reason;
  };
  tr::Script wrong;
  wrong.behaviour = tr::Behaviour::WrongCode;
  tr::Script silent;
  silent.behaviour = tr::Behaviour::SilentAfterHello;
  tr::Script bye;
  bye.after_pairing = {qp::Message::Bye{}};
  tr::Script refused;
  refused.after_pairing = {qp::Message::Error{qp::ErrorCode::Other, "the room is shutting down"}};
  tr::Script closed;
  closed.close_after_pairing = true;
  tr::Script busy;
  busy.behaviour = tr::Behaviour::Busy;
  tr::Script oversized;
  oversized.oversized_after_pairing = 70000;
  Case cases[] = {
      {"wrong code", wrong, "not paired: " + ConnectError::wrong_code(std::nullopt).to_string()},
      {"busy", busy, "not paired: " + ConnectError::busy().to_string()},
      {"silent room", silent, "not paired: the room didn't answer in time"},
      {"room says bye", bye, "the room ended the session"},
      {"room refuses", refused, "the room refused: the room is shutting down"},
      {"room closes", closed, "the room closed the connection"},
      {"room sends a frame too large", oversized,
       "connection error: " + quorvelin::protocol::FrameError::too_large(70000).to_string()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomThread room_thread(c.script);
    auto limits = fast_limits();
    limits.connect = 400ms;
    qs::Room room = cc::start(room_thread.address(), "123456", info(), limits);
    cc::FromRoom first = next_report(room);
    const bool pairs = c.script.behaviour == tr::Behaviour::Pair;
    if (pairs) {
      ASSERT_TRUE(std::holds_alternative<cc::from_room::Paired>(first.value)) << first.debug();
      first = next_report(room);
    }
    EXPECT_EQ(ended_reason(first), c.reason);
    // After the end, requests are dropped quietly and the report queue is closed.
    room.send(cc::to_room::State{qp::ShareState::Paused});
    auto [tx, commands] = quorvelin::base::channel<Command>();
    auto after = room.next(commands, 300ms);
    ASSERT_TRUE(std::holds_alternative<qs::Room::Failed>(after));
    EXPECT_EQ(std::get<qs::Room::Failed>(after).error, "the connection to the room closed");
  }
}

TEST(ControlThread, DroppingTheRoomSaysByeToTheRoom) {
  RoomThread room_thread(tr::Script{});
  {
    qs::Room room = cc::start(room_thread.address(), "123456", info(), fast_limits());
    ASSERT_TRUE(std::holds_alternative<cc::from_room::Paired>(next_report(room).value));
  }
  const auto sent = after_pairing(room_thread.finished_sessions().at(0));
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().is<qp::Message::Bye>()) << sent.back().debug();
}

TEST(ControlThread, RelaysAnswerAndViewInOrder) {
  tr::Script script;
  script.after_pairing = {qp::Message::View{1280, 720}, qp::Message::Answer{"v=0 answer", std::nullopt},
                          qp::Message::Heartbeat{}, qp::Message::State{qp::ShareState::Paused},
                          qp::Message::View{640, 360}};
  RoomThread room_thread(script);
  qs::Room room = cc::start(room_thread.address(), "123456", info(), fast_limits());
  ASSERT_TRUE(std::holds_alternative<cc::from_room::Paired>(next_report(room).value));
  EXPECT_EQ(next_report(room), (cc::FromRoom{cc::from_room::View{1280, 720}}));
  EXPECT_EQ(next_report(room), (cc::FromRoom{cc::from_room::Answer{"v=0 answer"}}));
  EXPECT_EQ(next_report(room), (cc::FromRoom{cc::from_room::View{640, 360}}));
  room.bye();
}

TEST(RoomHandle, NextHonoursStopAndDropsOtherCommands) {
  auto rq = std::make_shared<qs::detail::RequestQueue>();
  auto [reports, from_room] = quorvelin::base::channel<cc::FromRoom>();
  qs::Room room(rq, std::move(from_room));
  auto [commands_tx, commands] = quorvelin::base::channel<Command>();
  commands_tx.send(quorvelin::client::command::SetAudio{false});
  commands_tx.send(quorvelin::client::command::Pause{});
  const auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(150ms);
    commands_tx.send(quorvelin::client::command::Stop{});
  });
  auto out = room.next(commands, 30s);
  stopper.join();
  EXPECT_TRUE(std::holds_alternative<qs::Room::Stopped>(out));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(commands.try_recv().error(), quorvelin::base::RecvError::Empty);  // the others were consumed

  // Nothing comes: the limit gives the time-out text.
  auto timed = room.next(commands, 150ms);
  ASSERT_TRUE(std::holds_alternative<qs::Room::Failed>(timed));
  EXPECT_EQ(std::get<qs::Room::Failed>(timed).error, "the room didn't answer in time");
  // A report is returned as it is.
  reports.send(cc::FromRoom{cc::from_room::View{2, 4}});
  EXPECT_EQ(std::get<cc::FromRoom>(room.next(commands, 1s)), (cc::FromRoom{cc::from_room::View{2, 4}}));
}

TEST(RoomHandle, ByeReturnsOnEndedOnSilenceOrAfterOneSecond) {
  struct Case {
    const char* name;
    int views_before_end;  // -1: keep sending views for 2 s
    bool send_end;
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {"end after late reports", 3, true, 0ms, 500ms},
      {"silence", 0, false, 40ms, 500ms},
      {"reports keep coming", -1, false, 950ms, 1600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rq = std::make_shared<qs::detail::RequestQueue>();
    auto [reports, from_room] = quorvelin::base::channel<cc::FromRoom>();
    qs::Room room(rq, std::move(from_room));
    std::atomic<bool> stop{false};
    std::thread control([&, reports = std::move(reports)] {
      const auto end = std::chrono::steady_clock::now() + 2s;
      for (int i = 0; (c.views_before_end < 0 || i < c.views_before_end) && !stop &&
                      std::chrono::steady_clock::now() < end;
           ++i) {
        reports.send(cc::FromRoom{cc::from_room::View{1, 1}});
        std::this_thread::sleep_for(10ms);
      }
      if (c.send_end) reports.send(cc::FromRoom{cc::from_room::Ended{"stopped"}});
      while (!stop) std::this_thread::sleep_for(5ms);  // keep the report queue open: silence, not an end
    });
    const auto t0 = std::chrono::steady_clock::now();
    room.bye();
    const auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    control.join();
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    std::lock_guard lock(rq->mutex);
    ASSERT_EQ(rq->queue.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<cc::to_room::Bye>(rq->queue.front()));
  }
}

TEST(ControlThreadDeathTest, ProcessMayExitRightAfterBye) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs the whole test, room thread included
  // The room stops reading, so the control thread is still closing TLS when the process exits.
  tr::Script script;
  script.stop_reading = true;
  RoomThread room_thread(script);
  const std::string address = room_thread.address();
  auto share_then_exit = [&address] {
    qs::Room room = cc::start(address, "123456", info());
    auto channel = quorvelin::base::channel<Command>();
    (void)room.next(channel.second, 5s);
    room.bye();
    std::exit(0);
  };
  EXPECT_EXIT(share_then_exit(), testing::ExitedWithCode(0), "");
}

TEST(ControlThread, ByeRequestEndsWithStoppedAndAStalledWriteWithConnectionLost) {
  {
    RoomThread room_thread(tr::Script{});
    qs::Room room = cc::start(room_thread.address(), "123456", info(), fast_limits());
    ASSERT_TRUE(std::holds_alternative<cc::from_room::Paired>(next_report(room).value));
    room.send(cc::to_room::Bye{});
    EXPECT_EQ(ended_reason(next_report(room)), "stopped");
  }
  {
    // A room that stops reading: once the socket buffers are full, a write misses its limit.
    tr::Script script;
    script.stop_reading = true;
    RoomThread room_thread(script);
    auto limits = fast_limits();
    limits.link.send = 200ms;
    qs::Room room = cc::start(room_thread.address(), "123456", info(), limits);
    ASSERT_TRUE(std::holds_alternative<cc::from_room::Paired>(next_report(room).value));
    const std::string big(60000, 'x');
    for (int i = 0; i < 2000; ++i) room.send(cc::to_room::Offer{big});
    EXPECT_EQ(ended_reason(next_report(room, 30s)), "connection lost");
  }
}
