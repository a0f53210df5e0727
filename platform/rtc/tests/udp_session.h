#pragma once
// Drives one session over a real UDP socket on 127.0.0.1 (the socket loop the stack leaves to
// its owner).
#include <functional>
#include <memory>
#include <vector>

#include "quorvelin/base/unique_fd.h"
#include "quorvelin/rtc/rtc.h"

namespace quorvelin::rtc::testing {

class UdpSession {
 public:
  // Binds `ip` (a loopback address) on a port the system picks; nullptr when that fails.
  static std::unique_ptr<UdpSession> open(const RtcConfig& config, IpAddr ip = IpAddr::v4(127, 0, 0, 1));

  Rtc& rtc() { return *rtc_; }
  SocketAddr local() const { return local_; }
  std::vector<Event> events;
  // Return false to drop an outgoing datagram (simulated loss).
  std::function<bool(const Transmit&)> filter;
  std::vector<RtcError> errors;

  // Sends what the session has to send and gathers its events.
  void drain();
  // Waits at most `max_wait` for one datagram (less when a timer is due), feeds it, runs timers.
  void turn(std::chrono::milliseconds max_wait);

 private:
  UdpSession() = default;
  base::UniqueFd fd_;
  SocketAddr local_;
  std::unique_ptr<Rtc> rtc_;
  base::Instant timeout_{};
};

// Turns both sessions (either may be null) until `done` or the real-time limit passes.
bool drive(UdpSession* a, UdpSession* b, const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace quorvelin::rtc::testing
