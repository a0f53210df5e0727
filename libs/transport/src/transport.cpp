/*
 * Finds which local IP address the kernel would use to reach a given peer, opens bound UDP media
 * sockets, and reads SDP answers in two forms, raw text and a parsed session. Socket failures come
 * back as std::error_code built from errno, and each UdpSocket closes its descriptor when it is
 * destroyed or overwritten. The text readers walk lines through for_each_line, which lets them
 * stop early. They treat a media section as rejected only when its port is a lone "0" followed by
 * a blank. The parsed readers instead rely on each media entry's rejected() flag and its codec
 * list.
 */
#include "quorvelin/transport/transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorvelin/base/ascii.h"

namespace quorvelin::transport {
namespace {

// Reads errno when it is called, so it must come straight after the failing system call, before
// anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Calls f(line) for every line, split at line feeds with a trailing carriage return removed;
// f returns false to stop.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  // Using <= passes the empty tail after a final line feed to f: "a\n" gives "a" then "", and
  // empty text gives one empty line.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// The text after "m=<kind> " does not start with a lone port 0.
bool port_not_zero(std::string_view rest) { return !(rest.size() >= 2 && rest[0] == '0' && rest[1] == ' '); }

}  // namespace

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  // The self check keeps a self-move from closing its own descriptor; setting o.fd_ to -1 stops
  // o's destructor from closing the moved descriptor.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<SocketAddr, std::error_code> UdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::unexpected(last_error());
  auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  // An address family that from_sockaddr cannot represent is reported as
  // address_family_not_supported rather than as an errno value.
  if (!a) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  return *a;
}

std::expected<IpAddr, std::error_code> local_ip_towards(const IpAddr& room) {
  UdpSocket s(::socket(room.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.is_open()) return std::unexpected(last_error());
  sockaddr_storage ss{};
  // Binds with port 0 so the kernel picks the port before the connect below.
  socklen_t len = SocketAddr{IpAddr{room.v6, {}}, 0}.to_sockaddr(ss);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(last_error());
  // Connecting a UDP socket only picks the route; nothing goes out.
  len = SocketAddr{room, 9}.to_sockaddr(ss);
  int r;
  // Retries only when the connect is interrupted by a signal; any other failure is returned.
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
  // Asks for 4 MiB send and receive buffers; the kernel may cap the size, and a failure here is
  // ignored.
  int size = 4194304;
  (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_storage ss{};
  socklen_t len = address.to_sockaddr(ss);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(last_error());
  return s;
}

bool audio_accepted(std::string_view sdp) {
  bool accepted = false;
  for_each_line(sdp, [&](std::string_view line) {
    // The text after "m=audio " counts as rejected only for "0 ...": "m=audio 0" with nothing
    // after it, or "m=audio 00 ...", counts as accepted.
    if (line.starts_with("m=audio ") && port_not_zero(line.substr(8))) accepted = true;
    return !accepted;
  });
  return accepted;
}

std::vector<std::string> video_codecs_in(std::string_view sdp) {
  std::vector<std::string> names;
  bool open = false;
  for_each_line(sdp, [&](std::string_view line) {
    if (line.starts_with("m=")) {
      // Reaching the next m= line after an accepted video section ends the scan, so only the first
      // accepted video section is read.
      if (open) return false;
      std::string_view rest = line.substr(2);
      open = rest.starts_with("video ") && port_not_zero(rest.substr(6));
      return true;
    }
    if (!open || !line.starts_with("a=rtpmap:")) return true;
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return true;
    // For "a=rtpmap:96 VP8/90000" the name is "VP8", the text between the first blank and the next
    // '/'.
    std::string_view name = line.substr(blank + 1);
    name = name.substr(0, name.find('/'));
    if (name.empty() || base::ascii_iequals(name, "rtx")) return true;
    // Duplicates are compared without regard to case, so the first spelling seen is the one kept.
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return base::ascii_iequals(n, name); }))
      return true;
    names.emplace_back(name);
    return true;
  });
  return names;
}

bool audio_accepted(const rtc::sdp::Session& sdp) {
  return std::any_of(sdp.media.begin(), sdp.media.end(),
                     [](const rtc::sdp::Media& m) { return m.kind == "audio" && !m.rejected(); });
}

std::vector<std::string> video_codecs_in(const rtc::sdp::Session& sdp) {
  std::vector<std::string> names;
  auto video = std::find_if(sdp.media.begin(), sdp.media.end(),
                            [](const rtc::sdp::Media& m) { return m.kind == "video" && !m.rejected(); });
  // Only the first video entry that is not rejected is read; with none, the list stays empty.
  if (video == sdp.media.end()) return names;
  // The parser has already folded rtx payloads into the codecs they repair.
  for (const auto& c : video->codecs)
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return base::ascii_iequals(n, c.name); }))
      names.push_back(c.name);
  // The names keep the order of the parsed codec list, with case-insensitive repeats left out.
  return names;
}

}  // namespace quorvelin::transport
