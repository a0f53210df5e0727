/*
 * An ICE agent with one host candidate and no thread of its own. The caller feeds it STUN packets
 * and clock ticks, then drains datagrams with poll_transmit and state changes with
 * poll_state_change. Remote candidates and incoming checks create candidate pairs. handle_timeout
 * paces new checks and retransmits those in progress with backoff. Once a pair is selected, it
 * also sends consent checks whose answers keep last_alive_ fresh. A lite agent sends no checks and
 * stays controlled. Answers find their request and pair through outstanding_, keyed by transaction
 * id.
 */
#include "quorvelin/rtc/ice.h"

#include <openssl/rand.h>

#include <algorithm>
#include <fmt/format.h>

namespace quorvelin::rtc {
namespace {

// RFC 8445 candidate priority: type preference 126 (host) in the top byte, local preference 65535,
// then 256 minus component 1. The peer-reflexive value below uses type preference 110.
constexpr std::uint32_t kHostPriority = (126u << 24) | (65535u << 8) | 255u;
constexpr std::uint32_t kPrflxPriority = (110u << 24) | (65535u << 8) | 255u;

// Each random byte is taken mod 64 over a 64-symbol alphabet. Since 256 is a multiple of 64, every
// symbol has equal odds.
std::string random_text(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> raw(n);
  RAND_bytes(raw.data(), static_cast<int>(n));
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = kAlphabet[raw[i] % 64];
  return s;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace

std::string IceError::to_string() const { return "ICE bad candidate: " + detail_; }

std::string IceError::debug() const { return fmt::format("BadCandidate({:?})", detail_); }

std::string_view to_string(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Disconnected: return "disconnected";
  }
  return "new";
}

IceCredentials IceCredentials::random() { return {random_text(8), random_text(24)}; }

// A lite agent is forced into the controlled role whatever the caller asks. The tie-breaker
// settles role conflicts; rng_ only spreads consent timing.
IceAgent::IceAgent(bool controlling, bool lite, IceCredentials local)
    : controlling_(controlling && !lite),
      lite_(lite),
      local_(std::move(local)),
      tie_breaker_(random_u64()),
      rng_(random_u64()) {}

void IceAgent::set_remote_credentials(std::string ufrag, std::string pwd) {
  remote_ = IceCredentials{std::move(ufrag), std::move(pwd)};
}

// Records the one host address that every pair is formed from; a later call replaces it. The
// returned candidate is what goes into our SDP.
sdp::Candidate IceAgent::add_local_host(SocketAddr address) {
  host_ = address;
  sdp::Candidate c;
  c.foundation = "1";
  c.component = 1;
  c.transport = "udp";
  c.priority = kHostPriority;
  c.address = address;
  c.type = "host";
  return c;
}

// Nothing is accepted before add_local_host. A candidate must be UDP, component 1, of the host's
// IP family and have a non-zero port. A full agent moves to Checking and makes the pacer due at
// once.
void IceAgent::add_remote_candidate(const sdp::Candidate& c, base::Instant now) {
  if (!host_ || c.transport != "udp" || c.component != 1 || c.address.ip.v6 != host_->ip.v6) return;
  if (c.address.port == 0) return;
  if (!pair_for(*host_, c.address, c.priority)) return;
  if (!lite_ && state_ == IceConnectionState::New) set_state(IceConnectionState::Checking);
  if (!lite_ && !next_pace_) next_pace_ = now;
}

std::uint32_t IceAgent::local_priority() const { return kHostPriority; }

// RFC 8445 pair priority. G is the controlling side's candidate priority and D the controlled
// side's; the result is 2^32·min(G,D) + 2·max(G,D) + (G>D ? 1 : 0). With equal priorities the last
// term is 0.
std::uint64_t IceAgent::pair_priority(const Pair& p) const {
  std::uint64_t g = controlling_ ? local_priority() : p.remote_priority;
  std::uint64_t d = controlling_ ? p.remote_priority : local_priority();
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// A known local/remote pair returns its index and keeps its state and first priority. Otherwise
// the pair is appended while below kMaxPairs. nullopt means the list is full and no pair can be
// replaced.
std::optional<std::size_t> IceAgent::pair_for(SocketAddr local, SocketAddr remote, std::uint32_t remote_priority) {
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  Pair p;
  p.local = local;
  p.remote = remote;
  p.remote_priority = remote_priority;
  if (pairs_.size() < kMaxPairs) {
    pairs_.push_back(p);
    return pairs_.size() - 1;
  }
  // A full list makes room only in place of a pair that failed; its old checks are forgotten.
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    // The selected pair and any index still in triggered_ are kept, since the queue would later
    // pop that index for an unrelated pair. Dropping its outstanding entries matters because
    // answers find their pair by index.
    if (pairs_[i].state != PairState::Failed || selected_ == i || pairs_[i].queued) continue;
    std::erase_if(outstanding_, [&](const auto& o) { return o.second.pair == i; });
    pairs_[i] = p;
    return i;
  }
  return std::nullopt;
}

// The queued flag keeps an index in triggered_ at most once. Pulling next_pace_ back to now sends
// the check at the next tick instead of after kPacing.
void IceAgent::trigger(std::size_t index, base::Instant now) {
  Pair& p = pairs_[index];
  p.state = PairState::Waiting;
  if (!p.queued) {
    p.queued = true;
    triggered_.push_back(index);
  }
  if (!next_pace_ || *next_pace_ > now) next_pace_ = now;
}

// Only real transitions are recorded, so poll_state_change never reports the same state twice in a
// row.
void IceAgent::set_state(IceConnectionState s) {
  if (s == state_) return;
  state_ = s;
  state_changes_.push_back(s);
}

// The interval is spread to between 80 % and 120 % of kConsentInterval. Multiplying before
// dividing by 100 keeps precision in the integer duration.
base::Instant IceAgent::next_consent(base::Instant now) {
  std::uniform_int_distribution<int> spread(80, 120);
  return now + kConsentInterval * spread(rng_) / 100;
}

// Nothing is sent until remote credentials are known. The username is remote:local ufrag and the
// message is signed with the remote password. A consent check leaves the pair's state, txid and
// retransmit timer alone and is sent only once.
void IceAgent::send_check(std::size_t index, base::Instant now, bool consent) {
  if (!remote_) return;
  Pair& p = pairs_[index];
  stun::Message m;
  m.cls = stun::Class::Request;
  m.transaction_id = stun::random_transaction_id();
  m.username = remote_->ufrag + ":" + local_.ufrag;
  m.priority = kPrflxPriority;
  if (controlling_) {
    m.ice_controlling = tie_breaker_;
    m.use_candidate = true;  // nominate at once
  } else {
    m.ice_controlled = tie_breaker_;
  }
  // At the cap, the entry with the lowest send order is evicted. Consent checks on the selected
  // pair are spared, so a burst of connectivity checks cannot drop the answer that would renew
  // consent.
  if (outstanding_.size() >= kMaxOutstanding) {
    auto oldest = outstanding_.end();
    for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
      if (it->second.consent && selected_ == it->second.pair) continue;
      if (oldest == outstanding_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    if (oldest != outstanding_.end()) outstanding_.erase(oldest);
  }
  outstanding_[m.transaction_id] = Outstanding{index, consent, sent_checks_++, now};
  if (!consent) {
    p.txid = m.transaction_id;
    p.state = PairState::InProgress;
    ++p.sends;
    // The wait doubles per send and stops at 16·kRto: sends 1, 2 and 3 wait kRto, 2·kRto and
    // 4·kRto; the fifth and later sends wait 16·kRto.
    p.next_send = now + kRto * (1 << std::min(p.sends - 1, 4));
  }
  out_.push_back(Transmit{p.local, p.remote, stun::encode(m, remote_->pwd, true)});
}

// Only Binding messages with a FINGERPRINT reach the handlers. The raw bytes are passed on because
// integrity is checked over them.
void IceAgent::handle_stun(base::Instant now, std::span<const std::uint8_t> d, SocketAddr source,
                           SocketAddr destination) {
  auto m = stun::parse(d);
  if (!m || m->method != stun::kBinding || !m->has_fingerprint) return;
  if (m->cls == stun::Class::Request) handle_request(now, d, *m, source, destination);
  else if (m->cls == stun::Class::Success || m->cls == stun::Class::Error) handle_response(now, d, *m, source);
}

void IceAgent::handle_request(base::Instant now, std::span<const std::uint8_t> d, const stun::Message& m,
                              SocketAddr source, SocketAddr destination) {
  if (!m.username) return;
  std::string_view user = *m.username;
  std::size_t colon = user.find(':');
  // The peer writes our ufrag first. Its own half is checked only once the remote ufrag is known,
  // so checks arriving before the peer's SDP are still answered.
  if (colon == std::string_view::npos || user.substr(0, colon) != local_.ufrag) return;
  if (remote_ && user.substr(colon + 1) != remote_->ufrag) return;
  if (!stun::verify_integrity(d, m, local_.pwd)) return;
  // Once consent is lost these credentials are not used on the pair again, answers included.
  if (consent_lost_ && selected_ && pairs_[*selected_].local == destination && pairs_[*selected_].remote == source)
    return;

  stun::Message r;
  r.transaction_id = m.transaction_id;
  // Role conflict (RFC 8445 section 7.3.1.1).
  bool conflict = false;
  // A tie-breaker at or above the peer's keeps our role and answers 487; a lower one switches our
  // role. A lite agent never takes the controlling role.
  if (controlling_ && m.ice_controlling) {
    if (tie_breaker_ >= *m.ice_controlling) conflict = true;
    else controlling_ = false;
  } else if (!controlling_ && !lite_ && m.ice_controlled) {
    if (tie_breaker_ >= *m.ice_controlled) controlling_ = true;
    else conflict = true;
  }
  if (conflict) {
    r.cls = stun::Class::Error;
    r.error_code = 487;
    r.error_reason = "Role Conflict";
    out_.push_back(Transmit{destination, source, stun::encode(r, local_.pwd, true)});
    return;
  }
  r.cls = stun::Class::Success;
  r.xor_mapped_address = source;
  out_.push_back(Transmit{destination, source, stun::encode(r, local_.pwd, true)});

  // An unknown source is a peer-reflexive candidate with the priority the request carries.
  auto found = pair_for(destination, source, m.priority.value_or(kPrflxPriority));
  if (!found) return;
  std::size_t index = *found;
  Pair& p = pairs_[index];
  // A lite agent trusts the peer's check alone. A full agent answers with its own triggered check
  // unless one is running or has already succeeded.
  if (lite_) {
    p.state = PairState::Succeeded;
  } else if (p.state != PairState::Succeeded && p.state != PairState::InProgress) {
    trigger(index, now);
    if (state_ == IceConnectionState::New) set_state(IceConnectionState::Checking);
  }
  // A lite agent sends no checks: the peer's own checks are what shows it is there. A full agent's
  // consent comes only from answers to its checks.
  if (lite_ && selected_ == index) alive(now);
  // Only the controlled side acts on USE-CANDIDATE. If a full agent's own check has not succeeded
  // yet, the nomination stays on the pair, and selection happens when that check is answered.
  if (m.use_candidate && !controlling_) {
    p.nominated = true;
    if (lite_ || p.state == PairState::Succeeded) select(index, now);
  }
}

void IceAgent::handle_response(base::Instant now, std::span<const std::uint8_t> d, const stun::Message& m,
                               SocketAddr source) {
  // Unknown transaction ids, including evicted or expired checks, are ignored. So is any answer
  // that arrives before remote credentials exist.
  auto it = outstanding_.find(m.transaction_id);
  if (it == outstanding_.end() || !remote_) return;
  if (!stun::verify_integrity(d, m, remote_->pwd)) return;
  Outstanding o = it->second;
  Pair& p = pairs_[o.pair];
  if (p.remote != source) return;  // responses must come back from where the check went
  outstanding_.erase(it);
  if (m.cls == stun::Class::Error) {
    // A 487 means the peer won the role conflict: flip our role, restart the send count and check
    // again. Any other error fails a connectivity check, but a consent check leaves its pair to
    // expiry.
    if (m.error_code == 487 && !lite_) {
      controlling_ = !controlling_;
      p.sends = 0;
      trigger(o.pair, now);
    } else if (!o.consent) {
      p.state = PairState::Failed;
    }
    return;
  }
  if (consent_lost_ && selected_ == o.pair) return;
  p.state = PairState::Succeeded;
  // An answer to any check sent in the last 30 s renews consent, counted from when that check left
  // (answers may come late and out of order: each consent check is sent once only).
  if (selected_ == o.pair) alive(o.sent);
  // A controlling agent puts USE-CANDIDATE on every check, so its first success both nominates and
  // selects. Here a later success never replaces a selected pair.
  if (controlling_) p.nominated = true;
  if (p.nominated && !selected_) select(o.pair, now);
}

// Keeps the latest send time seen, since answers can arrive out of order. Only a lite agent leaves
// Disconnected through this path.
void IceAgent::alive(base::Instant sent) {
  if (!last_alive_ || sent > *last_alive_) last_alive_ = sent;
  if (lite_ && state_ == IceConnectionState::Disconnected) set_state(IceConnectionState::Connected);
}

// Selection counts as proof of life. The consent timer restarts only when the pair changes, so
// reselecting the same pair does not postpone a due consent check.
void IceAgent::select(std::size_t index, base::Instant now) {
  last_alive_ = now;
  if (selected_ != index) {
    selected_ = index;
    if (!lite_) consent_at_ = next_consent(now);
  }
  set_state(IceConnectionState::Connected);
}

// The steps run in this order: expiry, retransmissions, one paced new check, pruning of old
// checks, then a consent check. A lite agent runs only the expiry step.
void IceAgent::handle_timeout(base::Instant now) {
  // Expiry first: a consent check falling due at the very tick consent runs out must not leave.
  if (state_ == IceConnectionState::Connected && last_alive_ && now - *last_alive_ >= kConsentLifetime) {
    set_state(IceConnectionState::Disconnected);
    if (!lite_) {
      consent_lost_ = true;
      consent_at_.reset();
      std::erase_if(outstanding_, [&](const auto& o) { return o.second.pair == *selected_; });
    }
  }
  if (!lite_ && remote_) {
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      Pair& p = pairs_[i];
      if (p.state != PairState::InProgress || now < p.next_send) continue;
      // A pair fails at the retransmit time after its kMaxSends-th send, not at that send itself.
      if (p.sends >= kMaxSends) {
        p.state = PairState::Failed;
        continue;
      }
      send_check(i, now, false);
    }
    // At most one new check goes out per kPacing. Triggered pairs go first, in arrival order,
    // skipping any that left Waiting after being queued. Otherwise the Waiting pair with the
    // highest pair_priority is picked. With nothing to send, the pacer stops until trigger or a
    // new remote candidate restarts it.
    if (next_pace_ && now >= *next_pace_) {
      std::optional<std::size_t> pick;
      while (!triggered_.empty() && !pick) {
        std::size_t i = triggered_.front();
        triggered_.pop_front();
        pairs_[i].queued = false;
        if (pairs_[i].state == PairState::Waiting) pick = i;
      }
      if (!pick) {
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
          if (pairs_[i].state != PairState::Waiting) continue;
          if (!pick || pair_priority(pairs_[i]) > pair_priority(pairs_[*pick])) pick = i;
        }
      }
      if (pick) {
        send_check(*pick, now, false);
        next_pace_ = now + kPacing;
      } else {
        next_pace_.reset();
      }
    }
    // Checks older than the consent lifetime can no longer renew it; forget them.
    std::erase_if(outstanding_, [&](const auto& o) { return now - o.second.sent >= kConsentLifetime; });
    if (selected_ && consent_at_ && now >= *consent_at_ && !consent_lost_) {
      send_check(*selected_, now, true);
      consent_at_ = next_consent(now);
    }
  }
}

// Returns the earliest deadline handle_timeout acts on; nullopt means no tick is needed until a
// packet arrives. A lite agent waits only for consent expiry.
std::optional<base::Instant> IceAgent::next_timeout() const {
  std::optional<base::Instant> t;
  auto take = [&](base::Instant x) {
    if (!t || x < *t) t = x;
  };
  if (!lite_ && remote_) {
    for (const auto& p : pairs_)
      if (p.state == PairState::InProgress) take(p.next_send);
    if (next_pace_) take(*next_pace_);
    if (consent_at_) take(*consent_at_);
  }
  if (state_ == IceConnectionState::Connected && last_alive_) take(*last_alive_ + kConsentLifetime);
  return t;
}

std::optional<Transmit> IceAgent::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<IceConnectionState> IceAgent::poll_state_change() {
  if (state_changes_.empty()) return std::nullopt;
  auto s = state_changes_.front();
  state_changes_.pop_front();
  return s;
}

std::optional<std::pair<SocketAddr, SocketAddr>> IceAgent::selected() const {
  if (!selected_) return std::nullopt;
  return std::pair{pairs_[*selected_].local, pairs_[*selected_].remote};
}

// Consent runs for kConsentLifetime from selection or from the send time of the latest answered
// check.
bool IceAgent::consent_valid(base::Instant now) const {
  return selected_ && !consent_lost_ && last_alive_ && now - *last_alive_ < kConsentLifetime;
}

// True when any succeeded pair has this remote address, whatever its local side.
bool IceAgent::is_valid_remote(SocketAddr remote) const {
  return std::any_of(pairs_.begin(), pairs_.end(),
                     [&](const Pair& p) { return p.remote == remote && p.state == PairState::Succeeded; });
}

}  // namespace quorvelin::rtc
