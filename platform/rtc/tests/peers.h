#pragma once
// Two sessions wired back to back in memory: what one transmits, the other receives, on a clock
// the test moves. A filter may drop or alter datagrams on the way.
#include <functional>
#include <memory>
#include <vector>

#include "quorvelin/rtc/rtc.h"
#include "quorvelin/rtc/sdp.h"

namespace quorvelin::rtc::testing {

struct Peer {
  std::unique_ptr<Rtc> rtc;
  SocketAddr address;
  std::vector<Event> events;
  base::Instant timeout{};
};

struct Wire {
  Peer offerer;
  Peer answerer;
  base::Instant now = base::Instant{} + std::chrono::hours(1);
  // The wall-clock time at the start: fixed, so runs repeat.
  std::chrono::system_clock::time_point wall = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  // Return false to drop the datagram.
  std::function<bool(const Transmit&, bool from_offerer)> filter;
  std::size_t delivered = 0;

  // Offer with `video` lines (VP8 and H.264) and optionally sound; answer with our answerer.
  // `edit_offer` may change the offer on its way to the answerer.
  static Wire negotiated(std::size_t video, bool audio, bool answerer_rtx = true,
                         const std::function<void(sdp::Session&)>& edit_offer = {});

  // Drains both sides once, delivering datagrams; returns whether anything moved.
  bool step();
  // Steps and advances time by `tick` until `done` or `limit` of simulated time passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                 std::chrono::milliseconds tick = std::chrono::milliseconds(5));
  bool connected() const;
};

template <typename T>
std::vector<T> take_events(Peer& p) {
  std::vector<T> out;
  std::vector<Event> rest;
  for (auto& e : p.events) {
    if (auto* x = std::get_if<T>(&e)) out.push_back(std::move(*x));
    else rest.push_back(std::move(e));
  }
  p.events = std::move(rest);
  return out;
}

}  // namespace quorvelin::rtc::testing
