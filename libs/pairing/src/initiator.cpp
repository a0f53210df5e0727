#include "quorvelin/pairing/initiator.h"

#include <sodium.h>

#include <cstring>

#include "quorvelin/pairing/constants.h"
#include "quorvelin/pairing/cpace.h"

namespace quorvelin::pairing::initiator {

namespace {
std::span<const std::uint8_t, 27> label(std::string_view s) {
  return std::span<const std::uint8_t, 27>(reinterpret_cast<const std::uint8_t*>(s.data()), 27);
}
}  // namespace

RoomPake::~RoomPake() {
  for (auto& s : scalars_) sodium_memzero(s.data(), s.size());
}

std::expected<RoomPake, pake::PairingError> RoomPake::start(std::size_t count, std::string_view password,
                                                            std::span<const std::uint8_t> binding,
                                                            const pake::RandomSource& random) {
  if (sodium_init() < 0) return std::unexpected(pake::PairingError::Kind::RandomFailed);
  RoomPake out;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> candidate(kCandidateSize);
    std::array<std::uint8_t, 64> wide{};
    if (!random(std::span(candidate).first(kSessionIdSize)) || !random(wide))
      return std::unexpected(pake::PairingError::Kind::RandomFailed);
    pake::Bytes32 ra{};
    crypto_core_ristretto255_scalar_reduce(ra.data(), wide.data());
    sodium_memzero(wide.data(), wide.size());
    const auto g = cpace::generator(password, std::span<const std::uint8_t, 16>(candidate.data(), 16), binding);
    if (crypto_scalarmult_ristretto255(candidate.data() + 16, ra.data(), g.data()) != 0)
      return std::unexpected(pake::PairingError::Kind::InvalidPacket);
    out.candidates_.push_back(std::move(candidate));
    out.scalars_.push_back(ra);
    sodium_memzero(ra.data(), ra.size());
  }
  return out;
}

std::optional<Accepted> RoomPake::confirm_unchecked(std::size_t index, std::span<const std::uint8_t> packet) const {
  if (index >= candidates_.size() || packet.size() != kPointSize) return std::nullopt;
  std::vector<std::uint8_t> mac(kMacSize, 0);
  const ReplyBytes reply{std::vector<std::uint8_t>(packet.begin(), packet.end()), mac};
  return check(index, reply, false);
}

std::optional<Accepted> RoomPake::finish(std::span<const ReplyBytes> replies) const {
  for (std::size_t i = 0; i < replies.size() && i < candidates_.size(); ++i)
    if (auto a = check(i, replies[i], true)) return a;
  return std::nullopt;
}

std::optional<Accepted> RoomPake::check(std::size_t i, const ReplyBytes& r, bool verify_mac) const {
  {
    if (r.packet.size() != kPointSize || r.mac.size() != kMacSize) return std::nullopt;
    const std::span<const std::uint8_t, 32> yb(r.packet.data(), 32);
    if (!cpace::is_canonical_point(yb) || sodium_is_zero(yb.data(), 32)) return std::nullopt;
    pake::Bytes32 k{};
    if (crypto_scalarmult_ristretto255(k.data(), scalars_[i].data(), yb.data()) != 0) return std::nullopt;
    const std::span<const std::uint8_t, 48> candidate(candidates_[i].data(), 48);
    auto h2 = cpace::derive(k, candidate.last<32>(), yb);
    sodium_memzero(k.data(), k.size());
    pake::Bytes32 k1{}, k2{};
    std::memcpy(k1.data(), h2.data(), 32);
    std::memcpy(k2.data(), h2.data() + 32, 32);
    sodium_memzero(h2.data(), h2.size());
    const auto expect = pake::mac(label(kClientConfirmLabel), k1, candidate, yb);
    if (verify_mac && !pake::ct_eq(expect, r.mac)) {
      sodium_memzero(k1.data(), 32);
      sodium_memzero(k2.data(), 32);
      return std::nullopt;
    }
    Accepted a{i, pake::mac(label(kServerConfirmLabel), k1, candidate, yb), pake::SessionKey(k2)};
    sodium_memzero(k1.data(), 32);
    sodium_memzero(k2.data(), 32);
    return a;
  }
}

}  // namespace quorvelin::pairing::initiator
