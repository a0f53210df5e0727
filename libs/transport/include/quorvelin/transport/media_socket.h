#pragma once
// The media socket: one UDP socket, bound towards the room.
#include <expected>
#include <system_error>

#include "quorvelin/base/unique_fd.h"
#include "quorvelin/rtc/net.h"

namespace quorvelin::transport {

using rtc::IpAddr;
using rtc::SocketAddr;

// An owned UDP socket descriptor; closed when dropped.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  std::expected<SocketAddr, std::error_code> local_addr() const;

 private:
  base::UniqueFd fd_;
};

// The local address whose route leads to `room` (nothing is sent).
std::expected<IpAddr, std::error_code> local_ip_towards(const IpAddr& room);

// A blocking UDP socket bound to `address`, close-on-exec, with 4 MiB receive and send buffers.
std::expected<UdpSocket, std::error_code> media_socket(const SocketAddr& address);

}  // namespace quorvelin::transport
