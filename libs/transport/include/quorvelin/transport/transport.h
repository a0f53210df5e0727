#pragma once
// The media socket and the small SDP readers the sender and the engine share.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorvelin/rtc/net.h"
#include "quorvelin/rtc/sdp.h"
#include "quorvelin/transport/error.h"

namespace quorvelin::transport {

using rtc::IpAddr;
using rtc::SocketAddr;

// An owned UDP socket descriptor; closed when dropped.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  std::expected<SocketAddr, std::error_code> local_addr() const;

 private:
  int fd_ = -1;
};

// The local address whose route leads to `room` (nothing is sent).
std::expected<IpAddr, std::error_code> local_ip_towards(const IpAddr& room);

// A blocking UDP socket bound to `address`, close-on-exec, with 4 MiB receive and send buffers.
std::expected<UdpSocket, std::error_code> media_socket(const SocketAddr& address);

// Whether some m=audio line of `sdp` was accepted (its port is not 0).
bool audio_accepted(std::string_view sdp);

// The codec names of the first accepted video section, in order, without rtx and repeats.
std::vector<std::string> video_codecs_in(std::string_view sdp);

// The same two readings of a parsed description: a line is accepted when its port is not 0, and
// the codec names come in the order of the m= line.
bool audio_accepted(const rtc::sdp::Session& sdp);
std::vector<std::string> video_codecs_in(const rtc::sdp::Session& sdp);

}  // namespace quorvelin::transport
