// The glue: creation, the session's state, and moving datagrams, timers and events between ICE,
// DTLS, SRTP and the media lines.
#include "quorvelin/rtc/rtc.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <mutex>
#include <utility>

#include "session.h"

namespace quorvelin::rtc {

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No exit-time clean-up: a detached thread may still be using OpenSSL when the process ends.
    // The error strings, which the first TLS context would otherwise load, are part of the start.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
    SrtpSession::init_library();
  });
}

Rtc::Rtc() : impl_(std::make_unique<Impl>()) {}
Rtc::~Rtc() = default;

std::expected<std::unique_ptr<Rtc>, RtcError> Rtc::create(RtcConfig config, base::Instant now,
                                                          std::chrono::system_clock::time_point wall_now) {
  init();
  auto cert = Certificate::generate(wall_now);
  if (!cert)
    return std::unexpected(RtcError(DtlsError(DtlsError::Kind::Certificate, "DTLS: certificate generation failed")));
  std::unique_ptr<Rtc> rtc(new Rtc());
  Impl& s = *rtc->impl_;
  s.ice.emplace(!config.ice_lite, config.ice_lite, IceCredentials::random());
  s.config = std::move(config);
  s.cert = std::move(*cert);
  s.cname = IceCredentials::random().pwd.substr(0, 16);
  s.now = now;
  s.anchor = now;
  s.anchor_wall = wall_now;
  return rtc;
}

const std::string& Rtc::local_fingerprint() const { return impl_->cert.fingerprint(); }
const IceAgent& Rtc::ice() const { return *impl_->ice; }
const std::vector<PayloadParams>& Rtc::payload_params() const { return impl_->negotiated; }
SessionState Rtc::state() const { return impl_->state; }
const SessionStats& Rtc::stats() const { return impl_->stats; }
bool Rtc::can_send(base::Instant now) const { return impl_->can_send(now); }
void Rtc::close() { impl_->close(); }
std::optional<SrtpKeys> Rtc::srtp_keys() const {
  if (!impl_->dtls) return std::nullopt;
  return impl_->dtls->keys();
}

// Closed is final: nothing that happens afterwards brings the session back.
void Rtc::Impl::set_state(SessionState next) {
  if (state != SessionState::Closed) state = next;
}

void Rtc::Impl::close() {
  state = SessionState::Closed;
  out.clear();
  events.clear();
}

Line* Rtc::Impl::line_by_mid(std::string_view mid) {
  for (auto& l : lines)
    if (l.mid == mid) return &l;
  return nullptr;
}

std::expected<void, RtcError> Rtc::handle_receive(base::Instant now, SocketAddr source, SocketAddr destination,
                                                  std::span<const std::uint8_t> d) {
  Impl& s = *impl_;
  if (s.state == SessionState::Closed) return s.take_failure();
  if (now > s.now) s.now = now;
  if (d.empty()) {
    ++s.stats.dropped;
    return {};
  }
  std::uint8_t b = d[0];
  if (b <= 3) {
    if (d.size() < 20) {
      ++s.stats.dropped;
      return {};
    }
    s.ice->handle_stun(now, d, source, destination);
  } else if (b >= 20 && b <= 63) {
    if (!s.dtls || !s.ice->is_valid_remote(source)) {
      ++s.stats.dropped;
      return {};
    }
    if (auto r = s.dtls->handle_datagram(d, now); !r) {
      s.close();
      // The fatal alert that tells the peer why (bad_certificate on a fingerprint mismatch) still
      // goes out, so it stops retransmitting its flight; nothing else does.
      if (auto sel = s.ice->selected())
        while (auto alert = s.dtls->poll_datagram())
          s.out.push_back(Transmit{sel->first, sel->second, std::move(*alert)});
      return std::unexpected(RtcError(r.error()));
    }
  } else if (b >= 128 && b <= 191 && d.size() >= 3) {
    if (!s.srtp || !s.ice->is_valid_remote(source)) {
      ++s.stats.dropped;
      return {};
    }
    std::vector<std::uint8_t> packet(d.begin(), d.end());
    if ((d[1] & 0x60) == 0x40) {
      if (!s.srtp->unprotect_rtcp(packet)) {
        ++s.stats.dropped;
        return {};
      }
      s.on_rtcp(now, std::move(packet));
    } else {
      if (d.size() < 12 || !s.srtp->unprotect_rtp(packet)) {
        ++s.stats.dropped;
        return {};
      }
      s.on_rtp(now, std::move(packet));
    }
  } else {
    ++s.stats.dropped;
    return {};
  }
  s.pump_components(now);
  return s.take_failure();
}

std::expected<void, RtcError> Rtc::handle_timeout(base::Instant now) {
  Impl& s = *impl_;
  if (s.state == SessionState::Closed) return s.take_failure();
  if (now > s.now) s.now = now;
  s.ice->handle_timeout(now);
  if (s.dtls) {
    if (auto r = s.dtls->handle_timeout(now); !r) {
      s.close();
      return std::unexpected(RtcError(r.error()));
    }
  }
  if (s.state == SessionState::Connected && s.next_report && now >= *s.next_report) {
    s.send_reports(now);
    // Whole periods from the first report, without catching up after a stall.
    while (*s.next_report <= now) *s.next_report += kReportInterval;
  }
  if (s.state == SessionState::Connected) s.send_nacks(now);
  s.pump_components(now);
  return s.take_failure();
}

std::expected<void, RtcError> Rtc::Impl::take_failure() {
  auto taken = std::exchange(failure, std::nullopt);
  if (taken) return std::unexpected(std::move(*taken));
  return {};
}

void Rtc::Impl::pump_components(base::Instant now) {
  while (auto t = ice->poll_transmit()) out.push_back(std::move(*t));
  while (auto st = ice->poll_state_change()) {
    events.emplace_back(IceStateChange{*st});
    if (*st == IceConnectionState::Connected) {
      if (dtls && dtls->role() == DtlsRole::Client) {
        if (auto r = dtls->start(now); !r) close();
      }
      if (srtp && state == SessionState::Connecting) {
        set_state(SessionState::Connected);
        events.emplace_back(Connected{});
      }
    } else if (*st == IceConnectionState::Disconnected && state == SessionState::Connected) {
      set_state(SessionState::Connecting);
    }
  }
  if (dtls) {
    auto sel = ice->selected();
    while (auto d = dtls->poll_datagram()) dtls_waiting.push_back(Transmit{{}, {}, std::move(*d)});
    if (sel) {
      while (!dtls_waiting.empty()) {
        Transmit t = std::move(dtls_waiting.front());
        dtls_waiting.pop_front();
        t.source = sel->first;
        t.destination = sel->second;
        out.push_back(std::move(t));
      }
    }
    if (dtls->connected() && !srtp && dtls->keys()) {
      auto keyed = SrtpSession::create(*dtls->keys());
      if (!keyed) {
        // Without SRTP no media can flow: the session ends, and says why, instead of waiting.
        close();
        failure.emplace(std::move(keyed.error()));
        return;
      }
      {
        srtp = std::move(*keyed);
        if (ice->state() == IceConnectionState::Connected && state == SessionState::Connecting) {
          set_state(SessionState::Connected);
          next_report = now + kReportInterval;
          events.emplace_back(Connected{});
        }
      }
    }
  }
}

Output Rtc::poll_output() {
  Impl& s = *impl_;
  if (!s.out.empty()) {
    Transmit t = std::move(s.out.front());
    s.out.pop_front();
    return t;
  }
  if (!s.events.empty()) {
    Event e = std::move(s.events.front());
    s.events.pop_front();
    return e;
  }
  base::Instant next = s.now + std::chrono::seconds(1);
  if (s.state == SessionState::Closed) return next;
  auto take = [&](std::optional<base::Instant> t) {
    if (t && *t < next) next = *t;
  };
  take(s.ice->next_timeout());
  if (s.dtls && !s.dtls->connected()) take(s.dtls->next_timeout());
  if (s.state == SessionState::Connected) take(s.next_report);
  for (const auto& l : s.lines) take(l.losses.next_deadline());
  return next;
}

}  // namespace quorvelin::rtc
