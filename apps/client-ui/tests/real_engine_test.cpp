// The real share engine behind the app, against the test room: its failure texts must land on the
// page's fields as the app promises (a wrong code on the code field, an unreachable room on the room
// field). Only pairing runs, so no screen or sound is needed.
#include "quorvelin/client_ui/real_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvelin/test_room/room.h"

namespace quorvelin {
namespace {

namespace tr = test_room;
using namespace std::chrono_literals;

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

 private:
  asio::io_context io_;
  std::unique_ptr<tr::Room> room_;
  std::thread thread_;
};

class Page final : public AppHandle {
 public:
  bool emit(std::string_view, std::string_view payload) const override {
    {
      std::lock_guard lock(mutex_);
      statuses_.emplace_back(payload);
    }
    changed_.notify_all();
    return true;
  }
  // The "ended" status, parsed; null when none came within the bound (a hang guard, not a timing).
  nlohmann::json ended() const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s,
                      [&] { return !statuses_.empty() && statuses_.back().find("\"ended\"") != std::string::npos; });
    if (statuses_.empty()) return nullptr;
    auto last = nlohmann::json::parse(statuses_.back());
    return last["kind"] == "ended" ? last : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> statuses_;
};

nlohmann::json share_and_end(const std::string& room, const std::string& code) {
  AppState state(real_engine());
  auto page = std::make_shared<Page>();
  EXPECT_TRUE(start_share(page, state, room, code, 0, false, std::nullopt, false));
  auto ended = page->ended();
  stop_and_wait(state);
  return ended;
}

TEST(RealEngine, WrongCodeBlamesTheCodeField) {
  tr::Script script;
  script.behaviour = tr::Behaviour::WrongCode;
  RoomThread room(std::move(script));
  const auto ended = share_and_end(room.address(), "111 111");
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(ended["error"], true);
  EXPECT_EQ(ended["field"], "code") << ended.dump();
  EXPECT_EQ(ended["settings"], false);
}

TEST(RealEngine, UnreachableRoomBlamesTheRoomField) {
  // A port that was just free on loopback: the connection is refused.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  const auto ended = share_and_end("127.0.0.1:" + std::to_string(port), "123 456");
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(ended["error"], true);
  EXPECT_EQ(ended["field"], "room") << ended.dump();
}

}  // namespace
}  // namespace quorvelin
