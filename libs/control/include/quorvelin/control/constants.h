#pragma once
#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorvelin::control {

inline constexpr std::uint16_t kDefaultPort = 47800;
// Label of the keying material exported from the TLS connection for pairing.
inline constexpr std::string_view kExporterLabel = "EXPERIMENTAL-quorvelin-cb1";
static_assert(kExporterLabel.size() == 26);
inline constexpr std::size_t kBindingSize = 32;
// Server name for the handshake when the room's host is neither a DNS name nor an IP address.
inline constexpr std::string_view kServerNameFallback = "quorvelin";
inline constexpr std::uint16_t kHelloMajor = 1;
inline constexpr std::uint16_t kHelloMinor = 5;

inline constexpr std::chrono::milliseconds kSendLimit{5000};
inline constexpr std::chrono::milliseconds kCloseLimit{1000};
inline constexpr std::chrono::milliseconds kConnectLimit{30000};
inline constexpr std::size_t kQueueCapacity = 8;

}  // namespace quorvelin::control
