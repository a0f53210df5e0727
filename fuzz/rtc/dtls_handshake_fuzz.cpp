// The DTLS handshake, reached with a real peer: the harness holds both certificates, so the
// fingerprint check can pass and the handshake can finish. The input is a program of steps that
// pass the real peer's flights on as they are, changed, cut, repeated or replaced by the fuzzer's
// own datagrams, and move the clock for the retransmission timers. The first byte picks our role.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>

#include "../protocol/check.h"
#include "quorvelin/rtc/dtls.h"
#include "quorvelin/rtc/rtc.h"
#include "quorvelin/rtc/srtp.h"

namespace {

using namespace quorvelin::rtc;
using quorvelin::base::Instant;

// Certificates and contexts are made once per process: under ASan one context takes about 20 ms,
// far more than a whole handshake.
struct Certs {
  Certificate ours, theirs;
  std::shared_ptr<const DtlsContext> ours_ctx, theirs_ctx;
  Certs() : ours(make()), theirs(make()), ours_ctx(context(ours)), theirs_ctx(context(theirs)) {}
  static Certificate make() {
    init();
    auto c = Certificate::generate(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
    if (!c) std::abort();
    return std::move(*c);
  }
  static std::shared_ptr<const DtlsContext> context(const Certificate& c) {
    auto ctx = DtlsContext::create(c, Dtls::kSrtpProfiles);
    if (!ctx) std::abort();
    return std::move(*ctx);
  }
};

struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t at = 0;
  bool more() const { return at < in.size(); }
  std::uint8_t byte() { return more() ? in[at++] : 0; }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, in.size() - at);
    auto s = in.subspan(at, n);
    at += n;
    return s;
  }
};

// The keys' shape at every step. libsrtp (over NSS) sets up and tears down a crypto context, with
// a library load, for every session: whether it takes keys of a profile is checked once a process.
void check_keys(const Dtls& d) {
  FUZZ_CHECK(d.keys().has_value());
  const auto& k = *d.keys();
  const std::size_t len = srtp_key_len(k.profile) + srtp_salt_len(k.profile);
  FUZZ_CHECK(k.local.size() == len && k.remote.size() == len);
  static std::set<SrtpProfile> accepted;
  if (accepted.contains(k.profile)) return;
  FUZZ_CHECK(SrtpSession::create(k).has_value());
  accepted.insert(k.profile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Certs certs;
  Reader r{{data, size}};
  const bool we_serve = (r.byte() & 1) == 0;
  auto ours = Dtls::create(certs.ours_ctx, we_serve ? DtlsRole::Server : DtlsRole::Client, certs.theirs.fingerprint());
  auto peer = Dtls::create(certs.theirs_ctx, we_serve ? DtlsRole::Client : DtlsRole::Server, certs.ours.fingerprint());
  FUZZ_CHECK(ours && peer);
  Instant now = Instant{} + std::chrono::hours(1);
  (void)(we_serve ? (*peer)->start(now) : (*ours)->start(now));

  std::deque<std::vector<std::uint8_t>> to_us, to_peer;
  std::vector<std::uint8_t> last;
  bool ours_failed = false, peer_failed = false;
  auto collect = [&] {
    while (auto d = (*peer)->poll_datagram()) to_us.push_back(std::move(*d));
    while (auto d = (*ours)->poll_datagram()) to_peer.push_back(std::move(*d));
  };
  auto deliver = [&](std::span<const std::uint8_t> d) {
    if (ours_failed) return;
    auto res = (*ours)->handle_datagram(d, now);
    if (!res) {
      FUZZ_CHECK(!res.error().to_string().empty());
      ours_failed = true;
    }
  };
  auto to_the_peer = [&] {
    while (!to_peer.empty() && !peer_failed) {
      if (!(*peer)->handle_datagram(to_peer.front(), now)) peer_failed = true;
      to_peer.pop_front();
    }
  };

  for (int steps = 0; r.more() && steps < 64; ++steps) {
    collect();
    const std::uint8_t op = r.byte();
    const std::size_t len = r.byte();
    switch (op % 7) {
      case 0:  // the peer's next datagram as it is
      case 1:  // ... with bytes changed
      case 2:  // ... cut short
        if (!to_us.empty()) {
          last = std::move(to_us.front());
          to_us.pop_front();
          if (op % 7 == 1) {
            auto x = r.bytes(len);
            for (std::size_t i = 1; i < x.size() && !last.empty(); ++i) last[(x[0] + i) % last.size()] ^= x[i];
          } else if (op % 7 == 2) {
            last.resize(std::min(last.size(), len));
          }
          deliver(last);
        }
        break;
      case 3:  // the fuzzer's own datagram
        deliver(r.bytes(len));
        break;
      case 4:  // the last datagram again
        if (!last.empty()) deliver(last);
        break;
      case 5:  // our flight reaches the peer
        to_the_peer();
        break;
      case 6:  // time passes; both retransmit
        now += std::chrono::milliseconds(50) * (1 + len % 64);
        if (!ours_failed && !(*ours)->handle_timeout(now)) ours_failed = true;
        if (!peer_failed && !(*peer)->handle_timeout(now)) peer_failed = true;
        break;
    }
    if (!ours_failed && (*ours)->connected()) check_keys(**ours);
  }
  // Then the rest of the handshake without interference, as far as it can still go.
  for (int i = 0; i < 8 && !ours_failed; ++i) {
    collect();
    while (!to_us.empty() && !ours_failed) {
      deliver(to_us.front());
      to_us.pop_front();
    }
    collect();
    to_the_peer();
  }
  if (!ours_failed && (*ours)->connected()) {
    check_keys(**ours);
    if (!peer_failed && (*peer)->connected()) {
      // Both ends derived the same keys, each the other's way round.
      FUZZ_CHECK((*ours)->keys()->local == (*peer)->keys()->remote);
      FUZZ_CHECK((*ours)->keys()->remote == (*peer)->keys()->local);
    }
  }
  return 0;
}
