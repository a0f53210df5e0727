#pragma once
// STUN (RFC 8489) as ICE uses it: Binding requests, responses and indications with the
// short-term-credential MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT (CRC-32).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/rtc/net.h"

namespace quorvelin::rtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBinding = 0x0001;

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

using TransactionId = std::array<std::uint8_t, 12>;

struct Message {
  Class cls = Class::Request;
  std::uint16_t method = kBinding;
  TransactionId transaction_id{};

  std::optional<std::string> username;
  std::optional<std::string> software;
  std::optional<std::uint32_t> priority;
  bool use_candidate = false;
  std::optional<std::uint64_t> ice_controlling;
  std::optional<std::uint64_t> ice_controlled;
  std::optional<SocketAddr> xor_mapped_address;
  std::optional<std::uint16_t> error_code;  // e.g. 487
  std::string error_reason;

  // Set by parse: where MESSAGE-INTEGRITY starts (offset of its header) and whether a
  // FINGERPRINT was present (parse already checked its value).
  std::optional<std::size_t> integrity_offset;
  bool has_fingerprint = false;
};

// True when the datagram looks like STUN (first two bits zero, cookie, length).
bool looks_like_stun(std::span<const std::uint8_t> datagram);

// Parses a message; nullopt for anything malformed or with a wrong FINGERPRINT.
std::optional<Message> parse(std::span<const std::uint8_t> datagram);

// Checks MESSAGE-INTEGRITY of a parsed datagram against a short-term key (the password).
bool verify_integrity(std::span<const std::uint8_t> datagram, const Message& parsed, std::string_view key);

// Writes a message; MESSAGE-INTEGRITY when key is not empty, then FINGERPRINT when asked.
std::vector<std::uint8_t> encode(const Message& message, std::string_view key, bool fingerprint);

std::uint32_t crc32(std::span<const std::uint8_t> data);

TransactionId random_transaction_id();

}  // namespace quorvelin::rtc::stun
