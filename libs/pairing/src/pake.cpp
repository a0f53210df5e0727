#include "quorvelin/pairing/pake.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "quorvelin/base/invariant.h"
#include "quorvelin/pairing/constants.h"
#include "quorvelin/pairing/cpace.h"

namespace quorvelin::pairing {

namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  base::invariant(ready, "libsodium initialises");
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Wipes a buffer of secrets when it goes out of scope, whichever way the function leaves.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  ~Secret() { sodium_memzero(bytes.data(), bytes.size()); }
  std::uint8_t* data() { return bytes.data(); }
};

}  // namespace

namespace cpace {

std::size_t pad_length(std::size_t password_length) {
  // (109 - L) mod 128, taken over the non-negative residues.
  return (109 + 128 * ((password_length / 128) + 1) - password_length) % 128;
}

std::string generator_input(std::string_view password, std::span<const std::uint8_t, 16> session_id,
                            std::span<const std::uint8_t> binding) {
  std::string in;
  in.reserve(kGeneratorDomain.size() + password.size() + 128 + 16 + 34 + binding.size());
  in += kGeneratorDomain;
  in += password;
  in.append(pad_length(password.size()), '\0');
  in.append(reinterpret_cast<const char*>(session_id.data()), session_id.size());
  in.push_back(static_cast<char>(kServerIdentity.size()));
  in += kServerIdentity;
  in.push_back(static_cast<char>(kClientIdentity.size()));
  in += kClientIdentity;
  in.append(reinterpret_cast<const char*>(binding.data()), binding.size());
  return in;
}

std::array<std::uint8_t, 32> generator(std::string_view password, std::span<const std::uint8_t, 16> session_id,
                                       std::span<const std::uint8_t> binding) {
  ensure_sodium();
  std::string in = generator_input(password, session_id, binding);
  Secret<64> h;
  crypto_hash_sha512(h.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size());
  sodium_memzero(in.data(), in.size());
  std::array<std::uint8_t, 32> g{};
  crypto_core_ristretto255_from_hash(g.data(), h.data());
  return g;
}

std::array<std::uint8_t, 64> derive(std::span<const std::uint8_t, 32> k, std::span<const std::uint8_t, 32> ya,
                                    std::span<const std::uint8_t, 32> yb) {
  ensure_sodium();
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(kKeyDomain.data()), kKeyDomain.size());
  crypto_hash_sha512_update(&st, k.data(), k.size());
  crypto_hash_sha512_update(&st, ya.data(), ya.size());
  crypto_hash_sha512_update(&st, yb.data(), yb.size());
  std::array<std::uint8_t, 64> out{};
  crypto_hash_sha512_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

bool is_canonical_point(std::span<const std::uint8_t, 32> encoding) {
  ensure_sodium();
  if ((encoding[31] & 0x80) != 0) return false;
  return crypto_core_ristretto255_is_valid_point(encoding.data()) == 1;
}

}  // namespace cpace

namespace pake {

std::string PairingError::to_string() const {
  switch (kind_) {
    case Kind::InvalidPacket: return "invalid pairing packet";
    case Kind::CandidateCount: return "wrong number of pairing candidates";
    case Kind::RandomFailed: return "random number generator failed";
  }
  return {};
}

std::string PairingError::debug() const {
  switch (kind_) {
    case Kind::InvalidPacket: return "InvalidPacket";
    case Kind::CandidateCount: return "CandidateCount";
    case Kind::RandomFailed: return "RandomFailed";
  }
  return {};
}

SessionKey::~SessionKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes32 mac(std::span<const std::uint8_t, 27> label, std::span<const std::uint8_t, 32> key,
            std::span<const std::uint8_t, 48> candidate, std::span<const std::uint8_t, 32> reply) {
  ensure_sodium();
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, key.data(), key.size());
  crypto_auth_hmacsha512_update(&st, label.data(), label.size());
  crypto_auth_hmacsha512_update(&st, candidate.data(), candidate.size());
  crypto_auth_hmacsha512_update(&st, reply.data(), reply.size());
  Secret<64> tag;
  crypto_auth_hmacsha512_final(&st, tag.data());
  sodium_memzero(&st, sizeof st);
  Bytes32 out{};
  std::memcpy(out.data(), tag.data(), out.size());
  return out;
}

bool ct_eq(std::span<const std::uint8_t, 32> expected, std::span<const std::uint8_t> given) {
  if (given.size() != expected.size()) return false;
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) acc |= static_cast<std::uint8_t>(expected[i] ^ given[i]);
  // Keep the compiler from turning the loop into an early-exit comparison.
  volatile std::uint8_t sink = acc;
  return sink == 0;
}

ClientPake::~ClientPake() { wipe(); }

void ClientPake::wipe() {
  for (auto& r : replies_) {
    sodium_memzero(r.packet.data(), r.packet.size());
    sodium_memzero(r.mac.data(), r.mac.size());
  }
  for (auto& e : expected_) {
    sodium_memzero(e.confirmation.data(), e.confirmation.size());
    e.key = SessionKey{};
  }
  replies_.clear();
  expected_.clear();
}

std::expected<ClientPake, PairingError> ClientPake::respond(std::span<const std::vector<std::uint8_t>> candidates,
                                                            std::string_view password,
                                                            std::span<const std::uint8_t> binding,
                                                            const RandomSource& random) {
  ensure_sodium();
  if (candidates.empty() || candidates.size() > 4) return std::unexpected(PairingError::Kind::CandidateCount);
  const auto client_label = bytes_of(kClientConfirmLabel).first<27>();
  const auto server_label = bytes_of(kServerConfirmLabel).first<27>();

  ClientPake out;  // wiped by its destructor if we give up half way
  for (const auto& cand : candidates) {
    if (cand.size() != kCandidateSize) return std::unexpected(PairingError::Kind::InvalidPacket);
    const std::span<const std::uint8_t, 48> candidate(cand.data(), 48);
    const auto g = cpace::generator(password, candidate.first<16>(), binding);

    Secret<64> wide;
    if (!random(wide.bytes)) return std::unexpected(PairingError::Kind::RandomFailed);
    Secret<32> r;
    crypto_core_ristretto255_scalar_reduce(r.data(), wide.data());

    Reply reply{};
    if (crypto_scalarmult_ristretto255(reply.packet.data(), r.data(), g.data()) != 0)
      return std::unexpected(PairingError::Kind::InvalidPacket);

    const auto ya = candidate.last<32>();
    // All-zero is the identity's one canonical encoding; a non-canonical encoding fails to decode.
    if (!cpace::is_canonical_point(ya) || sodium_is_zero(ya.data(), ya.size()))
      return std::unexpected(PairingError::Kind::InvalidPacket);
    Secret<32> k;
    if (crypto_scalarmult_ristretto255(k.data(), r.data(), ya.data()) != 0)
      return std::unexpected(PairingError::Kind::InvalidPacket);

    auto h2 = cpace::derive(k.bytes, ya, reply.packet);
    Secret<32> k1;
    Bytes32 k2{};
    std::memcpy(k1.data(), h2.data(), 32);
    std::memcpy(k2.data(), h2.data() + 32, 32);
    sodium_memzero(h2.data(), h2.size());

    reply.mac = mac(client_label, k1.bytes, candidate, reply.packet);
    Expected exp{mac(server_label, k1.bytes, candidate, reply.packet), SessionKey(k2)};
    sodium_memzero(k2.data(), k2.size());
    out.replies_.push_back(reply);
    out.expected_.push_back(std::move(exp));
  }
  return out;
}

std::optional<SessionKey> ClientPake::verify_server(std::span<const std::uint8_t> given) && {
  std::optional<SessionKey> found;
  for (const auto& e : expected_) {
    const bool match = ct_eq(e.confirmation, given);
    if (match && !found) found = e.key;
  }
  wipe();
  return found;
}

}  // namespace pake
}  // namespace quorvelin::pairing
