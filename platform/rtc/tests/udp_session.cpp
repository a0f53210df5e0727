#include "udp_session.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvelin::rtc::testing {

std::unique_ptr<UdpSession> UdpSession::open(const RtcConfig& config, IpAddr ip) {
  std::unique_ptr<UdpSession> s(new UdpSession());
  s->fd_.reset(::socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s->fd_) return nullptr;
  sockaddr_storage ss;
  SocketAddr want{ip, 0};
  socklen_t len = want.to_sockaddr(ss);
  if (::bind(s->fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return nullptr;
  len = sizeof ss;
  if (::getsockname(s->fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return nullptr;
  s->local_ = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  auto rtc = Rtc::create(config, base::SteadyClock::instance().now(), std::chrono::system_clock::now());
  if (!rtc) return nullptr;
  s->rtc_ = std::move(*rtc);
  if (!s->rtc_->add_local_candidate(s->local_)) return nullptr;
  return s;
}

void UdpSession::drain() {
  for (;;) {
    Output out = rtc_->poll_output();
    if (auto* t = std::get_if<Transmit>(&out)) {
      if (filter && !filter(*t)) continue;
      sockaddr_storage ss;
      socklen_t len = t->destination.to_sockaddr(ss);
      (void)::sendto(fd_.get(), t->contents.data(), t->contents.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    } else if (auto* e = std::get_if<Event>(&out)) {
      events.push_back(std::move(*e));
    } else {
      timeout_ = std::get<base::Instant>(out);
      return;
    }
  }
}

void UdpSession::turn(std::chrono::milliseconds max_wait) {
  auto now = base::SteadyClock::instance().now();
  auto wait = std::min<base::Duration>(max_wait, timeout_ > now ? timeout_ - now : base::Duration::zero());
  pollfd p{fd_.get(), POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  std::uint8_t buf[2000];
  for (;;) {
    sockaddr_storage from;
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    auto source = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
    if (!source) continue;
    auto r = rtc_->handle_receive(base::SteadyClock::instance().now(), *source, local_,
                                  std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    if (!r) errors.push_back(r.error());
    drain();
  }
  now = base::SteadyClock::instance().now();
  if (now >= timeout_) {
    auto r = rtc_->handle_timeout(now);
    if (!r) errors.push_back(r.error());
  }
  drain();
}

bool drive(UdpSession* a, UdpSession* b, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = base::SteadyClock::instance().now() + limit;
  if (a) a->drain();
  if (b) b->drain();
  while (base::SteadyClock::instance().now() < end) {
    if (done()) return true;
    if (a) a->turn(std::chrono::milliseconds(2));
    if (b) b->turn(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace quorvelin::rtc::testing
