#pragma once
// Plain IP and socket-address values for the sans-IO stack (no sockets in here).
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;
struct sockaddr_storage;

namespace quorvelin::rtc {

struct IpAddr {
  bool v6 = false;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static std::optional<IpAddr> parse(std::string_view text);
  std::string to_string() const;
  bool is_loopback() const;
  auto operator<=>(const IpAddr&) const = default;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);
  // Fills storage; returns the length to pass to the socket calls.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  auto operator<=>(const SocketAddr&) const = default;
};

// What an outgoing datagram carries, so a pacer can class it when it is queued (after SRTP the
// payload type can no longer be read). Control is STUN, DTLS and RTCP.
enum class TransmitKind { Control, Audio, Video, Retransmission };

struct Transmit {
  SocketAddr source;
  SocketAddr destination;
  std::vector<std::uint8_t> contents;
  TransmitKind kind = TransmitKind::Control;
};

}  // namespace quorvelin::rtc
