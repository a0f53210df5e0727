#pragma once
// The responder's side of the pairing exchange: CPace over ristretto255 with SHA-512, confirmed with
// HMAC-SHA-512. The room is the initiator and sends the candidates.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::pairing::pake {

using Bytes32 = std::array<std::uint8_t, 32>;

class PairingError {
 public:
  enum class Kind { InvalidPacket, CandidateCount, RandomFailed };
  constexpr PairingError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  Kind kind() const { return kind_; }
  std::string to_string() const;
  std::string debug() const;
  bool operator==(const PairingError&) const = default;

 private:
  Kind kind_;
};

// The 32-byte key pairing yields; wiped when it goes away.
class SessionKey {
 public:
  SessionKey() = default;
  explicit SessionKey(const Bytes32& bytes) : bytes_(bytes) {}
  SessionKey(const SessionKey&) = default;
  SessionKey& operator=(const SessionKey&) = default;
  ~SessionKey();
  const Bytes32& bytes() const { return bytes_; }
  bool operator==(const SessionKey&) const = default;

 private:
  Bytes32 bytes_{};
};

// Fills the span with bytes from an entropy source; false when the source failed.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The operating system's entropy source (getrandom).
bool os_random(std::span<std::uint8_t> out);

struct Reply {
  Bytes32 packet;
  Bytes32 mac;
};

class ClientPake {
 public:
  static std::expected<ClientPake, PairingError> respond(std::span<const std::vector<std::uint8_t>> candidates,
                                                         std::string_view password,
                                                         std::span<const std::uint8_t> binding,
                                                         const RandomSource& random = os_random);

  ClientPake(ClientPake&&) noexcept = default;
  ClientPake& operator=(ClientPake&&) noexcept = default;
  ~ClientPake();

  const std::vector<Reply>& replies() const { return replies_; }

  // Consumes the exchange: the key of the first candidate whose expected confirmation equals mac.
  std::optional<SessionKey> verify_server(std::span<const std::uint8_t> mac) &&;

 private:
  struct Expected {
    Bytes32 confirmation;
    SessionKey key;
  };
  ClientPake() = default;
  void wipe();

  std::vector<Reply> replies_;
  std::vector<Expected> expected_;
};

// First 32 bytes of HMAC-SHA-512(key, label || candidate || reply).
Bytes32 mac(std::span<const std::uint8_t, 27> label, std::span<const std::uint8_t, 32> key,
            std::span<const std::uint8_t, 48> candidate, std::span<const std::uint8_t, 32> reply);

// Constant-time comparison; false when given is not 32 bytes long.
bool ct_eq(std::span<const std::uint8_t, 32> expected, std::span<const std::uint8_t> given);

}  // namespace quorvelin::pairing::pake
