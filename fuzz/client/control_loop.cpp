// The client's own control thread against a real room over loopback (TLS 1.3 and pairing done for
// real by the test room): what the room sends after pairing, how the room ends the channel, and what
// the share thread asks for, in any mix. Checked: the reports come as Paired first, then the room's
// answers and views in the order sent, then exactly one Ended with a known reason, then nothing;
// the room receives the share thread's requests in order.
// Input: [shape] then records of [op][length][bytes].
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../protocol/check.h"
#include "quorvelin/client/control.h"
#include "quorvelin/protocol/framing.h"
#include "quorvelin/test_room/room.h"

namespace {

namespace cc = quorvelin::client::control;
namespace qs = quorvelin::client::share;
namespace tr = quorvelin::test_room;
namespace qp = quorvelin::protocol;
using namespace std::chrono_literals;

// What the client wrote after pairing, as the room read it.
struct Heard {
  std::mutex mutex;
  std::vector<qp::Message> messages;
};

// One room per process on its own thread, made again now and then: it keeps a record of every
// connection.
class RoomThread {
 public:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  RoomThread() : room_(tr::Room::start(io_, {})) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RoomThread() {
    io_.stop();
    thread_.join();
  }
  std::string address() const { return room_->address(); }
  // Sets the script for the next connection, on the room's thread.
  void set(tr::Script script) {
    std::promise<void> done;
    asio::post(io_, [&] {
      room_->script() = std::move(script);
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::io_context io_;
  WorkGuard work_ = asio::make_work_guard(io_);
  std::unique_ptr<tr::Room> room_;
  std::thread thread_;
};

std::string printable(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (auto b : bytes) s += static_cast<char>(0x20 + b % 0x5f);
  return s;
}

bool known_end(const std::string& reason) {
  return reason == "stopped" || reason == "the room ended the session" || reason.starts_with("the room refused: ") ||
         reason == "the room closed the connection" || reason.starts_with("connection error: ") ||
         reason == "connection lost" || reason.starts_with("not paired: ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<RoomThread> room;
  static int uses = 0;
  if (!room || ++uses % 256 == 0) {
    room.reset();
    room = std::make_unique<RoomThread>();
  }
  if (size < 1) return 0;
  const std::uint8_t shape = data[0];

  tr::Script script;
  // Mostly a room that pairs; now and then one that refuses in one of the quick ways.
  constexpr tr::Behaviour kRefusals[] = {tr::Behaviour::Busy, tr::Behaviour::Refuse, tr::Behaviour::WrongCode,
                                         tr::Behaviour::CloseAfterHello, tr::Behaviour::BadConfirmation};
  if ((shape & 0x07) == 0x07) script.behaviour = kRefusals[(shape >> 3) % std::size(kRefusals)];
  script.audio = shape & 0x08;
  script.close_after_pairing = shape & 0x10;
  if (shape & 0x20) script.oversized_after_pairing = 70000;
  const bool drop_early = shape & 0x40;  // the share thread lets go of the room before the end
  auto heard = std::make_shared<Heard>();
  script.on_received = [heard](const qp::Message& m) {
    std::lock_guard lock(heard->mutex);
    heard->messages.push_back(m);
  };
  // Offers are answered with their own text turned round.
  script.answer_offer = [](std::string_view offer) -> std::expected<std::string, std::string> {
    if (offer.starts_with('!')) return std::unexpected(std::string("no answer"));
    return std::string(offer.rbegin(), offer.rend());
  };

  std::vector<cc::ToRoom> requests;
  std::size_t at = 1;
  while (size - at >= 2) {
    const std::uint8_t op = data[at];
    const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::span<const std::uint8_t> bytes(data + at + 2, len);
    at += 2 + len;
    const std::uint8_t b0 = len > 0 ? bytes[0] : 0;
    switch (op % 10) {
      case 0: script.after_pairing.push_back(qp::Message::Answer{printable(bytes), std::nullopt}); break;
      case 1: script.after_pairing.push_back(qp::Message::View{b0 * 37u, static_cast<std::uint32_t>(len) * 11u}); break;
      case 2:
        script.after_pairing.push_back(b0 & 1
                                           ? qp::Message(qp::Message::Bye{})
                                           : qp::Message(qp::Message::Error{qp::ErrorCode::Other, printable(bytes)}));
        break;
      case 3:  // the room's own bytes, as far as they make a message
        if (auto m = qp::decode(bytes)) script.after_pairing.push_back(std::move(*m));
        break;
      case 4:
        script.timed.push_back({std::chrono::milliseconds(b0 % 40),
                                b0 & 0x80 ? qp::Message(qp::Message::View{static_cast<std::uint32_t>(len), b0})
                                          : qp::Message(qp::Message::Answer{printable(bytes), std::nullopt}),
                                {}});
        break;
      case 5: requests.push_back(cc::to_room::Offer{printable(bytes)}); break;
      case 6: requests.push_back(cc::to_room::State{static_cast<qp::ShareState>(b0 % 3)}); break;
      case 7: {
        cc::to_room::VideoRegion v;
        if (len >= 4) v.region = cc::to_room::Region{bytes[0], bytes[1], bytes[2], bytes[3]};
        requests.push_back(v);
        break;
      }
      case 8: requests.push_back(cc::to_room::Audio{(b0 & 1) != 0}); break;
      case 9: requests.push_back(cc::to_room::Bye{}); break;
    }
  }
  // A room that keeps the channel open says bye once the rest is said, so every input ends.
  if (!script.close_after_pairing && !script.oversized_after_pairing)
    script.timed.push_back({std::chrono::milliseconds(60), qp::Message::Bye{}, {}});
  // What the room says, in the order it says it (messages first, then the timed ones by delay).
  std::vector<qp::Message> said = script.after_pairing;
  if (!script.close_after_pairing && !script.oversized_after_pairing) {
    auto timed = script.timed;
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.after < b.after; });
    for (const auto& t : timed) said.push_back(t.message);
  }
  const bool answers_offers = !script.close_after_pairing && !script.oversized_after_pairing;
  room->set(script);

  cc::Limits limits;
  limits.connect = 20s;
  limits.link.send = 2s;
  limits.link.close = 200ms;
  quorvelin::control::client::ClientInfo info;
  info.os = "linux";
  info.name = "fuzz";
  info.codecs = {quorvelin::media_types::VideoCodec::Vp8};

  std::vector<cc::FromRoom> reports;
  {
    auto [tx, commands] = quorvelin::base::channel<quorvelin::client::Command>();
    std::optional<qs::Room> link(cc::start(room->address(), "123456", info, limits));
    // No limit of its own: under a heavily loaded machine pairing alone can take minutes, and a
    // control thread that never reports is left to the fuzzer's time-out (or the replay test's).
    auto next = [&] { return link->next(commands, std::chrono::hours(24)); };
    auto first = next();
    FUZZ_CHECK(std::holds_alternative<cc::FromRoom>(first));  // the thread always reports its end
    reports.push_back(std::get<cc::FromRoom>(first));
    if (!reports.empty() && std::holds_alternative<cc::from_room::Paired>(reports[0].value)) {
      for (const auto& r : requests) link->send(r);
      if (drop_early) link.reset();
    }
    // Then everything up to the end of the channel.
    for (;;) {
      if (!link) {
        // Dropped: the control thread must still wind down, but nothing more is read.
        break;
      }
      if (!reports.empty() && std::holds_alternative<cc::from_room::Ended>(reports.back().value)) {
        auto after = next();
        FUZZ_CHECK(std::holds_alternative<qs::Room::Failed>(after));  // nothing after Ended
        break;
      }
      auto out = next();
      if (auto* r = std::get_if<cc::FromRoom>(&out)) {
        reports.push_back(*r);
        continue;
      }
      FUZZ_CHECK(false);  // the channel closed without an Ended
    }
  }
  if (reports.empty()) return 0;  // dropped before anything came

  // Paired (if at all) first, then answers and views, then one Ended last.
  std::size_t i = 0;
  const bool paired = std::holds_alternative<cc::from_room::Paired>(reports[0].value);
  if (paired) {
    const auto& p = std::get<cc::from_room::Paired>(reports[0].value);
    FUZZ_CHECK(p.audio == script.audio && p.codec == quorvelin::media_types::VideoCodec::Vp8);
    ++i;
  }
  const bool ended = std::holds_alternative<cc::from_room::Ended>(reports.back().value);
  FUZZ_CHECK(ended || (drop_early && paired));
  if (ended) {
    const std::string& reason = std::get<cc::from_room::Ended>(reports.back().value).reason;
    FUZZ_CHECK(known_end(reason));
    FUZZ_CHECK(paired != reason.starts_with("not paired: "));
    if (script.behaviour != tr::Behaviour::Pair) FUZZ_CHECK(!paired);
    if (reason.starts_with("the room refused: ")) {
      const auto* e = [&]() -> const qp::Message::Error* {
        for (const auto& m : said)
          if (auto* x = m.get_if<qp::Message::Error>()) return x;
        return nullptr;
      }();
      FUZZ_CHECK(e && reason == "the room refused: " + e->message);
    }
    if (reason == "the room ended the session")
      FUZZ_CHECK(std::ranges::any_of(said, [](const auto& m) { return m.template is<qp::Message::Bye>(); }));
  }
  // The answers and views are the room's own, in order; answers to offers may come in between.
  std::vector<qp::Message> expected;
  for (const auto& m : said)
    if (m.is<qp::Message::Answer>() || m.is<qp::Message::View>()) expected.push_back(m);
  std::size_t k = 0;
  for (; i < reports.size() - (ended ? 1 : 0); ++i) {
    const auto& v = reports[i].value;
    FUZZ_CHECK(!std::holds_alternative<cc::from_room::Paired>(v) && !std::holds_alternative<cc::from_room::Ended>(v));
    if (auto* a = std::get_if<cc::from_room::Answer>(&v)) {
      if (k < expected.size() && expected[k].is<qp::Message::Answer>() &&
          expected[k].get_if<qp::Message::Answer>()->sdp == a->sdp) {
        ++k;
        continue;
      }
      // Else an answer to one of our offers.
      FUZZ_CHECK(answers_offers);
      FUZZ_CHECK(std::ranges::any_of(requests, [&](const cc::ToRoom& r) {
        auto* o = std::get_if<cc::to_room::Offer>(&r);
        return o && std::string(o->sdp.rbegin(), o->sdp.rend()) == a->sdp;
      }));
      continue;
    }
    const auto& view = std::get<cc::from_room::View>(v);
    FUZZ_CHECK(k < expected.size());
    const auto* w = expected[k].get_if<qp::Message::View>();
    FUZZ_CHECK(w && w->width == view.width && w->height == view.height);
    ++k;
  }

  // The room heard the share thread's requests in order (as far as it read), with heartbeats,
  // the pairing messages and the closing bye besides.
  if (paired) {
    std::vector<qp::Message> sent;
    for (const auto& r : requests) {
      if (std::holds_alternative<cc::to_room::Bye>(r)) break;
      sent.push_back(*cc::message_for(r));
    }
    std::lock_guard lock(heard->mutex);
    std::size_t n = 0;
    for (const auto& m : heard->messages) {
      if (m.is<qp::Message::Hello>() || m.is<qp::Message::Pake>() || m.is<qp::Message::Heartbeat>() ||
          m.is<qp::Message::Bye>())
        continue;
      FUZZ_CHECK(n < sent.size() && m == sent[n]);
      ++n;
    }
  }
  return 0;
}
