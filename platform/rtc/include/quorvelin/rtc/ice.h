#pragma once
// ICE (RFC 8445) for one component over UDP: a full controlling agent that nominates at once
// (every check carries USE-CANDIDATE), or a lite agent that answers checks and takes the pair the
// controlling side nominates. Peer-reflexive candidates are learnt from checks that arrive from
// unknown addresses. Consent freshness (RFC 7675) keeps the selected pair in use while the peer
// answers, and reports Disconnected once consent has expired.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/base/clock.h"
#include "quorvelin/rtc/net.h"
#include "quorvelin/rtc/sdp.h"
#include "quorvelin/rtc/stun.h"

namespace quorvelin::rtc {

// Why ICE refused something. Variants: BadCandidate (an address no candidate may have).
class IceError {
 public:
  enum class Kind { BadCandidate };
  static IceError bad_candidate(std::string detail) { return {Kind::BadCandidate, std::move(detail)}; }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string to_string() const;
  std::string debug() const;

 private:
  IceError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

enum class IceConnectionState { New, Checking, Connected, Disconnected };
std::string_view to_string(IceConnectionState s);

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  static IceCredentials random();
};

class IceAgent {
 public:
  // Check pacing (Ta), first retransmission time and how many times a check is sent.
  static constexpr auto kPacing = std::chrono::milliseconds(50);
  static constexpr auto kRto = std::chrono::milliseconds(250);
  static constexpr int kMaxSends = 7;
  // Consent (RFC 7675): a check on the selected pair every 5 s, randomised to 4-6 s, each sent once
  // with a transaction of its own; an answer to any check sent in the last 30 s keeps consent.
  // Without one, consent expires 30 s after the latest answered check was sent: nothing more goes
  // out on the pair with these credentials (a full agent reports Disconnected for good; a lite
  // agent, which sends no checks, counts the peer's checks instead and takes it back when they come).
  static constexpr auto kConsentInterval = std::chrono::milliseconds(5000);
  static constexpr auto kConsentLifetime = std::chrono::seconds(30);
  // The check list holds at most this many pairs (RFC 8445 section 6.1.2.5); a check from yet
  // another address is answered but adds no pair unless a failed one can make room.
  static constexpr std::size_t kMaxPairs = 100;
  // Checks waiting for an answer that are remembered; the oldest are forgotten first, never the
  // selected pair's consent check.
  static constexpr std::size_t kMaxOutstanding = 256;

  IceAgent(bool controlling, bool lite, IceCredentials local);

  const IceCredentials& local_credentials() const { return local_; }
  bool controlling() const { return controlling_; }
  bool lite() const { return lite_; }

  void set_remote_credentials(std::string ufrag, std::string pwd);
  // A host candidate on our socket; returns the SDP form.
  sdp::Candidate add_local_host(SocketAddr address);
  // Candidates from the peer's SDP; unusable ones (tcp, other component, other family) are ignored.
  void add_remote_candidate(const sdp::Candidate& c, base::Instant now);

  // A STUN datagram that arrived on `destination` from `source`. Anything that does not
  // authenticate is dropped.
  void handle_stun(base::Instant now, std::span<const std::uint8_t> datagram, SocketAddr source,
                   SocketAddr destination);
  void handle_timeout(base::Instant now);
  std::optional<Transmit> poll_transmit();
  std::optional<IceConnectionState> poll_state_change();
  std::optional<base::Instant> next_timeout() const;

  IceConnectionState state() const { return state_; }
  // The nominated pair: our address and the peer's.
  std::optional<std::pair<SocketAddr, SocketAddr>> selected() const;
  // False once consent has expired: nothing but checks may be sent then.
  bool consent_valid(base::Instant now) const;
  // True when `remote` is the peer on a pair that has been validated (DTLS/SRTP accepted from it).
  bool is_valid_remote(SocketAddr remote) const;
  std::size_t pair_count() const { return pairs_.size(); }

 private:
  enum class PairState { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    SocketAddr local;
    SocketAddr remote;
    std::uint32_t remote_priority = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;
    stun::TransactionId txid{};
    int sends = 0;
    base::Instant next_send{};
    bool queued = false;  // waiting in triggered_
  };
  struct Outstanding {
    std::size_t pair;
    bool consent;
    std::uint64_t order;
    base::Instant sent;
  };

  std::uint64_t pair_priority(const Pair& p) const;
  std::uint32_t local_priority() const;
  std::optional<std::size_t> pair_for(SocketAddr local, SocketAddr remote, std::uint32_t remote_priority);
  void trigger(std::size_t pair, base::Instant now);
  void send_check(std::size_t pair, base::Instant now, bool consent);
  void handle_request(base::Instant now, std::span<const std::uint8_t> d, const stun::Message& m, SocketAddr source,
                      SocketAddr destination);
  void handle_response(base::Instant now, std::span<const std::uint8_t> d, const stun::Message& m, SocketAddr source);
  void select(std::size_t pair, base::Instant now);
  void set_state(IceConnectionState s);
  base::Instant next_consent(base::Instant now);
  // The peer on the selected pair showed it is there: an answer to a check we sent at `sent`, or (lite)
  // a check of its own at `sent`.
  void alive(base::Instant sent);

  bool controlling_;
  bool lite_;
  IceCredentials local_;
  std::optional<IceCredentials> remote_;
  std::optional<SocketAddr> host_;
  std::vector<Pair> pairs_;
  std::deque<std::size_t> triggered_;
  std::map<stun::TransactionId, Outstanding> outstanding_;
  std::uint64_t sent_checks_ = 0;
  std::optional<std::size_t> selected_;
  std::optional<base::Instant> next_pace_;
  std::optional<base::Instant> consent_at_;
  // The instant consent was last renewed from (see kConsentLifetime).
  std::optional<base::Instant> last_alive_;
  // A full agent's consent expired: the selected pair is not used again.
  bool consent_lost_ = false;
  IceConnectionState state_ = IceConnectionState::New;
  std::deque<IceConnectionState> state_changes_;
  std::deque<Transmit> out_;
  std::uint64_t tie_breaker_;
  std::mt19937_64 rng_;
};

}  // namespace quorvelin::rtc
