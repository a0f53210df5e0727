#pragma once
// The room's side of the pairing exchange (the initiator). Test support only: the test room and the
// pairing tests use it; the client never links it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvelin/pairing/pake.h"

namespace quorvelin::pairing::initiator {

struct ReplyBytes {
  std::vector<std::uint8_t> packet;
  std::vector<std::uint8_t> mac;
};

struct Accepted {
  std::size_t index;          // which candidate the client answered correctly
  pake::Bytes32 confirmation;  // the room's mac for pake_ok
  pake::SessionKey key;
};

class RoomPake {
 public:
  // count fresh candidates (session identifier and point each) for this password and binding.
  static std::expected<RoomPake, pake::PairingError> start(std::size_t count, std::string_view password,
                                                           std::span<const std::uint8_t> binding,
                                                           const pake::RandomSource& random = pake::os_random);
  RoomPake(RoomPake&&) noexcept = default;
  RoomPake& operator=(RoomPake&&) noexcept = default;
  ~RoomPake();

  const std::vector<std::vector<std::uint8_t>>& candidates() const { return candidates_; }

  // Checks the client's replies (one per candidate, in order); the first whose mac verifies wins.
  std::optional<Accepted> finish(std::span<const ReplyBytes> replies) const;

  // The confirmation and key for candidate index and the client's reply packet, without checking the
  // reply's mac: what a careless room would send. None when the packet is not a valid point.
  std::optional<Accepted> confirm_unchecked(std::size_t index, std::span<const std::uint8_t> packet) const;

 private:
  RoomPake() = default;
  std::optional<Accepted> check(std::size_t index, const ReplyBytes& reply, bool verify_mac) const;
  std::vector<std::vector<std::uint8_t>> candidates_;
  std::vector<pake::Bytes32> scalars_;
};

}  // namespace quorvelin::pairing::initiator
