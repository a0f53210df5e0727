#pragma once
// SDP (RFC 8866) as WebRTC uses it (RFC 8829): enough structure to write our offer or answer and
// to read a real peer's, keeping unknown attributes untouched.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/rtc/net.h"

namespace quorvelin::rtc::sdp {

// Why a text is not usable SDP. Variants: Parse (the text itself is malformed), Inconsistent
// (well-formed but not a usable WebRTC description).
class SdpError {
 public:
  enum class Kind { Parse, Inconsistent };
  static SdpError parse(std::string detail) { return {Kind::Parse, std::move(detail)}; }
  static SdpError inconsistent(std::string detail) { return {Kind::Inconsistent, std::move(detail)}; }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string to_string() const;
  std::string debug() const;

 private:
  SdpError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view to_string(Direction d);
Direction reverse(Direction d);

struct Candidate {
  std::string foundation = "1";
  int component = 1;
  std::string transport = "udp";
  std::uint32_t priority = 0;
  SocketAddr address;
  std::string type = "host";
};
std::string write_candidate(const Candidate& c);  // without "a="
std::optional<Candidate> parse_candidate(std::string_view value);  // after "candidate:"

struct Codec {
  std::uint8_t pt = 0;
  std::string name;  // as written in rtpmap
  std::uint32_t clock_rate = 90000;
  int channels = 0;  // 0 = not written
  std::string fmtp;
  std::vector<std::string> rtcp_fb;
  std::optional<std::uint8_t> rtx_pt;
};

struct Extmap {
  int id = 0;
  std::string uri;
};

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // upper-case hex pairs joined by ':'
};

struct Media {
  std::string kind;  // "video", "audio", "application", ...
  std::uint16_t port = 9;
  std::string proto = "UDP/TLS/RTP/SAVPF";
  std::vector<std::string> formats;
  std::optional<IpAddr> connection;
  std::string mid;
  Direction direction = Direction::SendRecv;
  std::vector<Codec> codecs;  // RTX payloads are folded into their codec's rtx_pt
  std::vector<Extmap> extmaps;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::optional<std::string> ice_ufrag, ice_pwd, setup;
  std::optional<Fingerprint> fingerprint;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;
  std::vector<std::uint32_t> ssrcs;  // in a=ssrc order, each once
  std::string cname;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> fid;  // main and RTX SSRC
  std::string msid;
  std::vector<std::string> other;  // attribute lines we do not model, without "a="

  bool rejected() const { return port == 0; }
  const Codec* codec_by_pt(std::uint8_t pt) const;
};

struct Session {
  std::string origin = "- 0 2 IN IP4 127.0.0.1";
  std::string name = "-";
  std::vector<std::string> bundle;
  bool ice_lite = false;
  std::optional<std::string> ice_ufrag, ice_pwd, setup;
  std::optional<Fingerprint> fingerprint;
  std::vector<Media> media;

  // Media-level value, else session-level.
  std::optional<std::string> ufrag_of(const Media& m) const { return m.ice_ufrag ? m.ice_ufrag : ice_ufrag; }
  std::optional<std::string> pwd_of(const Media& m) const { return m.ice_pwd ? m.ice_pwd : ice_pwd; }
  std::optional<std::string> setup_of(const Media& m) const { return m.setup ? m.setup : setup; }
  std::optional<Fingerprint> fingerprint_of(const Media& m) const {
    return m.fingerprint ? m.fingerprint : fingerprint;
  }
};

// Parses an SDP text (line ends LF or CRLF).
std::expected<Session, SdpError> parse(std::string_view text);
// Writes with CRLF line ends.
std::string write(const Session& session);

}  // namespace quorvelin::rtc::sdp
