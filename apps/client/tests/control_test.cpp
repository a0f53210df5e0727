// The control thread against the test room over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <iostream>
#include <thread>

#include "control_turn.h"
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

// Failure messages show reports in their debug form.
namespace quorvelin::client::control {
void PrintTo(const FromRoom& report, std::ostream* os) { *os << report.debug(); }
}  // namespace quorvelin::client::control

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
  l.connect = 10s;  // pairing on a loaded machine can take a while; only the silent-room case waits it out
  l.heartbeat = 2s;
  l.link.send = 500ms;
  l.link.close = 200ms;
  return l;
}

// Reads reports until one comes that is not a Paired (or the limit passes).
cc::FromRoom next_report(const qs::Room& room, std::chrono::milliseconds limit = 15s) {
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

TEST(ToRoomRegion, FromRectGivesCornerAndSize) {
  struct Case {
    quorvelin::base::Rect rect;
    uint32_t x, y, width, height;
  } cases[] = {
      {{10, 20, 650, 380}, 10, 20, 640, 360},
      {{0, 0, 1440, 900}, 0, 0, 1440, 900},
      {{8, 6, 8, 6}, 8, 6, 0, 0},
      {{9, 7, 3, 2}, 9, 7, 0, 0},  // reversed edges give no size, not a wrapped one
  };
  for (const auto& c : cases) {
    const cc::to_room::Region r = cc::to_room::Region::from_rect(c.rect);
    EXPECT_EQ(r.x, c.x);
    EXPECT_EQ(r.y, c.y);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
  }
}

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
  const auto t0 = std::chrono::steady_clock::now();
  qs::Room room = cc::start(room_thread.address(), "123456", info(), limits);
  ASSERT_TRUE(std::holds_alternative<cc::from_room::Paired>(next_report(room).value));
  // One beat at pairing and one per 100 ms after it. A loaded machine only delays beats, so the fifth
  // cannot be there before four periods have passed, and must be there long before the default 2 s
  // period would have brought it.
  auto beats = [&] {
    const auto sessions = room_thread.sessions();
    size_t n = 0;
    if (!sessions.empty())
      for (const auto& m : after_pairing(sessions.front())) n += m.is<qp::Message::Heartbeat>();
    return n;
  };
  size_t seen = 0;
  while ((seen = beats()) < 5 && std::chrono::steady_clock::now() - t0 < 4s) std::this_thread::sleep_for(5ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  room.bye();
  ASSERT_GE(seen, 5u);
  EXPECT_GE(took, 400ms);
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
    if (c.script.behaviour == tr::Behaviour::SilentAfterHello) limits.connect = 400ms;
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
    auto after = room.next(commands, 5s);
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

// The loop's own turn, driven on a runtime of the test's: a room message, a request and a heartbeat
// tick become ready in one handler, in each order, while the loop waits on all three. Every one must
// come out of the loop, however the waits finish.
TEST(ControlLoopTurn, SourcesReadyInTheSameTurnAreAllTaken) {
  namespace cd = quorvelin::client::control::detail;
  using quorvelin::control::Incoming;
  using quorvelin::control::LinkItem;
  // A stand-in for the message link over a queue that the test fills itself.
  struct QueueLink {
    Incoming& queue;
    bool ready() const { return queue.ready(); }
    asio::awaitable<void> wait_ready() { return queue.wait_ready(); }
    asio::awaitable<std::optional<LinkItem>> recv() { return queue.recv(); }
  };
  enum Source { Message, Request, Tick };
  std::array<Source, 3> order{Message, Request, Tick};
  do {
    SCOPED_TRACE(::testing::Message() << "ready in the order " << order[0] << order[1] << order[2]);
    asio::io_context io;
    quorvelin::base::ManualClock clock;
    Incoming queue(io.get_executor(), 4);
    QueueLink link{queue};
    qs::detail::RequestQueue rq;
    asio::steady_timer wake(io, asio::steady_timer::time_point::max());
    rq.wake = [&wake] { wake.cancel(); };  // pushed on the loop's own thread: the wake-up lands at once
    cd::Heartbeat heartbeat(io.get_executor(), 2s, clock);
    cd::LoopSources sources(link, heartbeat, rq, wake);

    std::vector<Source> taken;
    bool message_intact = false, request_intact = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const cd::LoopEvent first = co_await sources.next();
          EXPECT_TRUE(first.tick) << "the first tick comes at once";
          // Runs once the loop below is waiting on all three sources.
          asio::post(io, [&] {
            for (Source s : order) {
              if (s == Message) asio::co_spawn(io, queue.push(LinkItem(qp::Message::View{640, 360})), asio::detached);
              if (s == Request) rq.push(cc::to_room::State{qp::ShareState::Paused});
              if (s == Tick) {
                clock.advance(2s);
                heartbeat.wake();
              }
            }
          });
          while (taken.size() < 3) {
            const cd::LoopEvent e = co_await sources.next();
            if (e.have_incoming) {
              taken.push_back(Message);
              message_intact = e.incoming && e.incoming->has_value() && **e.incoming == qp::Message::View{640, 360};
            } else if (e.request.kind == cd::RequestEvent::Request) {
              taken.push_back(Request);
              request_intact = std::holds_alternative<cc::to_room::State>(*e.request.request);
            } else if (e.tick) {
              taken.push_back(Tick);
            } else {
              ADD_FAILURE() << "a turn with nothing in it";
            }
          }
        },
        asio::detached);
    // Runs every handler that is ready until none is: nothing here waits on real time, so a loop
    // that is still waiting then has lost something.
    while (io.poll() > 0) {
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<Source>{Message, Request, Tick}));
    EXPECT_TRUE(message_intact);
    EXPECT_TRUE(request_intact);
    EXPECT_FALSE(heartbeat.due_now()) << "one tick was due, and it was taken once";
  } while (std::next_permutation(order.begin(), order.end()));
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

namespace {

// A clock that moves an hour at every reading, so a limit of less than an hour measured on it has
// run out at its second reading, however little real time went by.
class HourPerReading final : public quorvelin::base::Clock {
 public:
  quorvelin::base::Instant now() override { return t_ += 1h; }
  void sleep_until(quorvelin::base::Instant deadline) override { t_ = std::max(t_, deadline); }

 private:
  quorvelin::base::Instant t_{};
};

}  // namespace

TEST(RoomHandle, WaitsRunOnTheInjectedClock) {
  auto rq = std::make_shared<qs::detail::RequestQueue>();
  auto [reports, from_room] = quorvelin::base::channel<cc::FromRoom>();
  HourPerReading clock;
  qs::Room room(rq, std::move(from_room), clock);
  auto [commands_tx, commands] = quorvelin::base::channel<Command>();
  // Nothing comes: the 50 min limit is over at the first check on the room's clock.
  auto timed = room.next(commands, 50min);
  ASSERT_TRUE(std::holds_alternative<qs::Room::Failed>(timed));
  EXPECT_EQ(std::get<qs::Room::Failed>(timed).error, "the room didn't answer in time");
  // bye's second of draining is over before it starts: the queued report stays.
  reports.send(cc::FromRoom{cc::from_room::View{2, 4}});
  room.bye();
  EXPECT_EQ(room.try_next(), (cc::FromRoom{cc::from_room::View{2, 4}}));
}

namespace {

// A Room over queues the test fills itself, as the control thread would.
struct StandInRoom {
  std::shared_ptr<qs::detail::RequestQueue> requests = std::make_shared<qs::detail::RequestQueue>();
  quorvelin::base::Sender<cc::FromRoom> reports;
  std::optional<qs::Room> room;

  StandInRoom() {
    auto [tx, rx] = quorvelin::base::channel<cc::FromRoom>();
    reports = std::move(tx);
    room.emplace(requests, std::move(rx));
  }
  // The bye went out as the only request.
  void expect_only_bye() {
    std::lock_guard lock(requests->mutex);
    ASSERT_EQ(requests->queue.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<cc::to_room::Bye>(requests->queue.front()));
  }
};

cc::FromRoom view(uint32_t n) { return cc::FromRoom{cc::from_room::View{n, n}}; }

}  // namespace

// Reports already waiting when bye starts: what bye must take and what it must leave. Where it stops
// is read from what is left, not from the clock; the time limits only catch a bye that waits for the
// full second.
TEST(RoomHandle, ByeStopsAtEndedOrAtSilenceOrAtAClosedQueue) {
  struct Case {
    const char* name;
    std::vector<cc::FromRoom> queued;
    bool close;                               // the control thread has gone after queueing
    std::optional<cc::FromRoom> left;         // what a later read still finds
    std::chrono::milliseconds at_least;       // a silent wait is 50 ms
  };
  const Case cases[] = {
      {"late reports, then the end",
       {view(1), view(2), view(3), cc::FromRoom{cc::from_room::Ended{"stopped"}}, view(9)},
       false,
       view(9),
       0ms},
      {"late reports, then silence", {view(1), view(2)}, false, std::nullopt, 50ms},
      {"silence", {}, false, std::nullopt, 50ms},
      {"late reports, then the queue closes", {view(1)}, true, std::nullopt, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInRoom s;
    for (const auto& r : c.queued) s.reports.send(r);
    if (c.close) s.reports = {};
    const auto t0 = std::chrono::steady_clock::now();
    s.room->bye();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 900ms);
    EXPECT_EQ(s.room->try_next(), c.left);
    s.expect_only_bye();
  }
}

// Once the room has paired, silence does not end bye: the control thread may not have been
// scheduled yet to write the bye, and its Ended, sent after the write, is what bye waits for. The
// stand-in answers the bye request only after more than 50 ms of silence.
TEST(RoomHandle, ByeAfterPairingWaitsThroughSilenceForTheEnd) {
  StandInRoom s;
  s.reports.send(cc::FromRoom{cc::from_room::Paired{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 47800),
                                                    quorvelin::media_types::VideoCodec::Vp8, 1, true}});
  auto [commands_tx, commands] = quorvelin::base::channel<Command>();
  ASSERT_TRUE(std::holds_alternative<cc::FromRoom>(s.room->next(commands, 1s)));
  std::thread control([&] {
    for (;;) {
      {
        std::lock_guard lock(s.requests->mutex);
        if (!s.requests->queue.empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(120ms);
    s.reports.send(cc::FromRoom{cc::from_room::Ended{"stopped"}});
    s.reports.send(view(9));
  });
  s.room->bye();
  control.join();
  // The end was taken; what came after it stays.
  EXPECT_EQ(s.room->try_next(), view(9));
  s.expect_only_bye();
}

// Reports that keep coming hold bye until its one second is over. The stand-in sends every 5 ms; a
// stall of 50 ms (a loaded machine) is silence to bye, which may then rightly return early. Such a
// run tells nothing and is repeated; a bye that returns early without such a stall fails.
TEST(RoomHandle, ByeReturnsAfterOneSecondWhileReportsKeepComing) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSilence = 50ms;
  bool measured = false;
  for (int attempt = 1; attempt <= 10 && !measured; ++attempt) {
    StandInRoom s;
    // When each send began and ended: the real gap between two sends is at most the next one's end
    // minus this one's start.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> sends;
    std::atomic<bool> stop{false};
    const auto first = Clock::now();
    s.reports.send(view(0));
    sends.emplace_back(first, Clock::now());
    std::thread control([&] {
      const auto give_up = Clock::now() + 6s;
      for (uint32_t i = 1; !stop && Clock::now() < give_up; ++i) {
        std::this_thread::sleep_for(5ms);
        const auto begin = Clock::now();
        s.reports.send(view(i));
        sends.emplace_back(begin, Clock::now());
      }
    });
    const auto t0 = Clock::now();
    s.room->bye();
    const auto returned = Clock::now();
    stop = true;
    control.join();
    s.expect_only_bye();

    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(returned - t0);
    // Never much longer than the second, stall or not: the stand-in would go on for 6 s.
    EXPECT_LT(took, 3s);
    if (took >= 1s) {
      measured = true;
      break;
    }
    bool stalled = false;
    for (std::size_t i = 0; i + 1 < sends.size() && sends[i].first < returned; ++i)
      stalled = stalled || sends[i + 1].second - sends[i].first >= kSilence;
    stalled = stalled || returned - sends.back().first >= kSilence;
    if (!stalled) {
      ADD_FAILURE() << "bye returned after " << took.count() << " ms while reports kept coming";
      measured = true;
    } else {
      std::cout << "attempt " << attempt << ": the stand-in stalled for " << kSilence.count()
                << " ms and bye returned after " << took.count() << " ms; repeating\n";
    }
  }
  if (!measured) GTEST_SKIP() << "the machine is too loaded: the stand-in stalled in every attempt";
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
