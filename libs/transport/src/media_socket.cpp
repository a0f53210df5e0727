#include "quorvelin/transport/media_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace quorvelin::transport {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<SocketAddr, std::error_code> UdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::unexpected(last_error());
  auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!a) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  return *a;
}

std::expected<IpAddr, std::error_code> local_ip_towards(const IpAddr& room) {
  UdpSocket s(::socket(room.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.is_open()) return std::unexpected(last_error());
  sockaddr_storage ss{};
  socklen_t len = SocketAddr{IpAddr{room.v6, {}}, 0}.to_sockaddr(ss);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(last_error());
  // Connecting a UDP socket only picks the route; nothing goes out.
  len = SocketAddr{room, 9}.to_sockaddr(ss);
  int r;
  do r = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len);
  while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(last_error());
  auto local = s.local_addr();
  if (!local) return std::unexpected(local.error());
  return local->ip;
}

std::expected<UdpSocket, std::error_code> media_socket(const SocketAddr& address) {
  UdpSocket s(::socket(address.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.is_open()) return std::unexpected(last_error());
  int size = 4194304;
  (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_storage ss{};
  socklen_t len = address.to_sockaddr(ss);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(last_error());
  return s;
}

}  // namespace quorvelin::transport
