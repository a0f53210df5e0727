#include "quorvelin/rtc/sdp.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <set>

#include "quorvelin/base/ascii.h"

namespace quorvelin::rtc::sdp {
namespace {

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<Fingerprint> parse_fingerprint(std::string_view v) {
  auto parts = split_ws(v);
  if (parts.size() != 2) return std::nullopt;
  return Fingerprint{base::to_ascii_lower(parts[0]), base::to_ascii_upper(parts[1])};
}

Codec& codec_for(Media& m, std::uint8_t pt) {
  for (auto& c : m.codecs)
    if (c.pt == pt) return c;
  Codec c;
  c.pt = pt;
  c.clock_rate = 0;
  m.codecs.push_back(c);
  return m.codecs.back();
}

}  // namespace

std::string SdpError::to_string() const {
  return fmt::format("SDP {}: {}", kind_ == Kind::Parse ? "parse" : "inconsistent", detail_);
}

std::string SdpError::debug() const {
  return fmt::format("{}({:?})", kind_ == Kind::Parse ? "Parse" : "Inconsistent", detail_);
}

std::string_view to_string(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "inactive";
}

Direction reverse(Direction d) {
  if (d == Direction::SendOnly) return Direction::RecvOnly;
  if (d == Direction::RecvOnly) return Direction::SendOnly;
  return d;
}

const Codec* Media::codec_by_pt(std::uint8_t pt) const {
  for (const auto& c : codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

std::string write_candidate(const Candidate& c) {
  return fmt::format("candidate:{} {} {} {} {} {} typ {}", c.foundation, c.component, c.transport, c.priority,
                     c.address.ip.to_string(), c.address.port, c.type);
}

std::optional<Candidate> parse_candidate(std::string_view value) {
  auto t = split_ws(value);
  if (t.size() < 8 || t[6] != "typ") return std::nullopt;
  Candidate c;
  c.foundation = std::string(t[0]);
  auto comp = number<int>(t[1]);
  auto prio = number<std::uint32_t>(t[3]);
  auto ip = IpAddr::parse(t[4]);
  auto port = number<std::uint16_t>(t[5]);
  if (!comp || !prio || !ip || !port) return std::nullopt;
  c.component = *comp;
  c.transport = base::to_ascii_lower(t[2]);
  c.priority = *prio;
  c.address = SocketAddr{*ip, *port};
  c.type = std::string(t[7]);
  return c;
}

namespace {

// Per media section: rtx payload type -> the payload type it repairs (its apt=).
using RepairMap = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

// a=rtpmap:<pt> <name>/<clock>[/<channels>]
bool parse_rtpmap(Media& m, std::string_view val) {
  std::size_t sp = val.find(' ');
  if (sp == std::string_view::npos) return false;
  auto pt = number<std::uint8_t>(val.substr(0, sp));
  if (!pt || *pt > 127) return false;
  std::string_view enc = val.substr(sp + 1);
  std::size_t slash = enc.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view rest = enc.substr(slash + 1);
  std::size_t slash2 = rest.find('/');
  auto clock = number<std::uint32_t>(rest.substr(0, slash2));
  if (!clock) return false;
  Codec& c = codec_for(m, *pt);
  c.name = std::string(enc.substr(0, slash));
  c.clock_rate = *clock;
  if (slash2 != std::string_view::npos) {
    auto ch = number<int>(rest.substr(slash2 + 1));
    if (!ch) return false;
    c.channels = *ch;
  }
  return true;
}

// a=fmtp:<pt> <parameters>
bool parse_fmtp(Media& m, std::string_view val, RepairMap& apt) {
  std::size_t sp = val.find(' ');
  if (sp == std::string_view::npos) return false;
  auto pt = number<std::uint8_t>(val.substr(0, sp));
  if (!pt || *pt > 127) return false;
  std::string_view params = val.substr(sp + 1);
  codec_for(m, *pt).fmtp = std::string(params);
  // apt= names the payload that an rtx payload repairs.
  std::size_t a = params.find("apt=");
  if (a != std::string_view::npos) {
    std::string_view n = params.substr(a + 4);
    n = n.substr(0, n.find(';'));
    if (auto target = number<std::uint8_t>(n)) apt.emplace_back(*pt, *target);
  }
  return true;
}

// a=rtcp-fb:<pt or *> <feedback>
bool parse_rtcp_fb(Media& m, std::string_view val) {
  std::size_t sp = val.find(' ');
  if (sp == std::string_view::npos) return false;
  auto pt = number<std::uint8_t>(val.substr(0, sp));
  if (pt && *pt <= 127) codec_for(m, *pt).rtcp_fb.emplace_back(val.substr(sp + 1));
  else if (val.substr(0, sp) != "*") return false;
  return true;
}

// a=extmap:<id>[/<direction>] <uri>
bool parse_extmap(Media& m, std::string_view val) {
  auto t = split_ws(val);
  if (t.size() < 2) return false;
  auto id = number<int>(t[0].substr(0, t[0].find('/')));
  if (!id || *id < 1 || *id > 255) return false;
  m.extmaps.push_back({*id, std::string(t[1])});
  return true;
}

// a=ssrc:<ssrc> <attribute>; only the cname is kept.
bool parse_ssrc(Media& m, std::string_view val) {
  std::size_t sp = val.find(' ');
  auto ssrc = number<std::uint32_t>(val.substr(0, sp));
  if (!ssrc) return false;
  if (std::find(m.ssrcs.begin(), m.ssrcs.end(), *ssrc) == m.ssrcs.end()) m.ssrcs.push_back(*ssrc);
  if (sp != std::string_view::npos && starts_with(val.substr(sp + 1), "cname:"))
    m.cname = std::string(val.substr(sp + 7));
  return true;
}

// a=ssrc-group:FID <media ssrc> <rtx ssrc>; other groups are not used.
bool parse_ssrc_group(Media& m, std::string_view val) {
  auto t = split_ws(val);
  if (t.size() == 3 && t[0] == "FID") {
    auto a = number<std::uint32_t>(t[1]);
    auto b = number<std::uint32_t>(t[2]);
    if (!a || !b) return false;
    m.fid = std::pair{*a, *b};
  }
  return true;
}

// Candidates we cannot read (tcp, unknown fields) are simply not used.
void add_candidate(Media& m, std::string_view val) {
  if (auto c = parse_candidate(val)) m.candidates.push_back(*c);
}

std::optional<Direction> direction_named(std::string_view name) {
  if (name == "sendrecv") return Direction::SendRecv;
  if (name == "sendonly") return Direction::SendOnly;
  if (name == "recvonly") return Direction::RecvOnly;
  if (name == "inactive") return Direction::Inactive;
  return std::nullopt;
}

// One attribute of a media section; false when its value does not read. `line` is the whole value
// after "a=", kept for attributes we do not know.
bool media_attribute(Media& m, std::string_view name, std::string_view val, std::string_view line, RepairMap& apt) {
  if (name == "mid") m.mid = std::string(val);
  else if (auto d = direction_named(name)) m.direction = *d;
  else if (name == "rtcp-mux") m.rtcp_mux = true;
  else if (name == "rtcp-rsize") m.rtcp_rsize = true;
  else if (name == "end-of-candidates") m.end_of_candidates = true;
  else if (name == "candidate") add_candidate(m, val);
  else if (name == "rtpmap") return parse_rtpmap(m, val);
  else if (name == "fmtp") return parse_fmtp(m, val, apt);
  else if (name == "rtcp-fb") return parse_rtcp_fb(m, val);
  else if (name == "extmap") return parse_extmap(m, val);
  else if (name == "ssrc") return parse_ssrc(m, val);
  else if (name == "ssrc-group") return parse_ssrc_group(m, val);
  else if (name == "msid") m.msid = std::string(val);
  else m.other.emplace_back(line);
  return true;
}

// The reading state: the description so far and the media section its lines now belong to.
class Reader {
 public:
  std::expected<void, SdpError> line(std::string_view line);
  std::expected<Session, SdpError> finish() &&;

 private:
  std::expected<void, SdpError> media(std::string_view v);
  std::expected<void, SdpError> connection(std::string_view v);
  std::expected<void, SdpError> attribute(std::string_view v);
  std::unexpected<SdpError> bad(std::string_view what) const {
    return std::unexpected(SdpError::parse(fmt::format("line {}: bad {}", line_no_, what)));
  }

  Session s_;
  bool saw_version_ = false;
  Media* m_ = nullptr;
  std::vector<RepairMap> apt_;  // one per media section
  std::size_t line_no_ = 0;
};

std::expected<void, SdpError> Reader::line(std::string_view line) {
  ++line_no_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return {};
  if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
    return std::unexpected(SdpError::parse(fmt::format("line {}: {:?}", line_no_, std::string(line))));
  char key = line[0];
  std::string_view v = line.substr(2);
  if (!saw_version_) {
    if (key != 'v') return std::unexpected(SdpError::parse("first line is not v="));
    if (v != "0") return std::unexpected(SdpError::parse(fmt::format("version {:?}", std::string(v))));
    saw_version_ = true;
    return {};
  }
  switch (key) {
    case 'o': s_.origin = std::string(v); return {};
    case 's': s_.name = std::string(v); return {};
    case 'm': return media(v);
    case 'c': return connection(v);
    case 'a': return attribute(v);
    default: return {};  // t=, b=, i=, u=, e=, p=, k=, r=, z=: nothing we use
  }
}

std::expected<void, SdpError> Reader::media(std::string_view v) {
  auto t = split_ws(v);
  if (t.size() < 3) return bad("m= line");
  std::string_view port = t[1].substr(0, t[1].find('/'));
  auto p = number<std::uint16_t>(port);
  if (!p) return bad("port");
  Media media;
  media.kind = std::string(t[0]);
  media.port = *p;
  media.proto = std::string(t[2]);
  for (std::size_t i = 3; i < t.size(); ++i) media.formats.emplace_back(t[i]);
  s_.media.push_back(std::move(media));
  m_ = &s_.media.back();
  apt_.emplace_back();
  return {};
}

std::expected<void, SdpError> Reader::connection(std::string_view v) {
  auto t = split_ws(v);
  if (t.size() < 3 || t[0] != "IN") return bad("c= line");
  auto ip = IpAddr::parse(t[2].substr(0, t[2].find('/')));
  if (!ip) return bad("address");
  if (m_) m_->connection = *ip;
  return {};
}

std::expected<void, SdpError> Reader::attribute(std::string_view v) {
  std::size_t colon = v.find(':');
  std::string_view name = v.substr(0, colon);
  std::string_view val = colon == std::string_view::npos ? std::string_view{} : v.substr(colon + 1);
  // These four may stand at either level; the media section's value wins when both are given.
  if (name == "ice-ufrag") {
    (m_ ? m_->ice_ufrag : s_.ice_ufrag) = std::string(val);
  } else if (name == "ice-pwd") {
    (m_ ? m_->ice_pwd : s_.ice_pwd) = std::string(val);
  } else if (name == "setup") {
    (m_ ? m_->setup : s_.setup) = std::string(val);
  } else if (name == "fingerprint") {
    auto f = parse_fingerprint(val);
    if (!f) return bad("fingerprint");
    (m_ ? m_->fingerprint : s_.fingerprint) = *f;
  } else if (!m_) {
    if (name == "group") {
      auto t = split_ws(val);
      if (!t.empty() && t[0] == "BUNDLE")
        for (std::size_t i = 1; i < t.size(); ++i) s_.bundle.emplace_back(t[i]);
    } else if (name == "ice-lite") {
      s_.ice_lite = true;
    }
  } else if (!media_attribute(*m_, name, val, v, apt_.back())) {
    return bad(name);
  }
  return {};
}

bool is_rtx(const Codec& c) { return base::ascii_iequals(c.name, "rtx"); }

// Folds rtx payloads into the codec they repair and puts the codecs in m= order, dropping those
// with no rtpmap.
void settle_codecs(Media& media, const RepairMap& apt) {
  // Only a payload named rtx repairs another: an apt= on the media payload itself (or on another
  // codec) would make every packet of that codec look like a retransmission.
  for (auto [rtx, target] : apt) {
    auto named = std::find_if(media.codecs.begin(), media.codecs.end(), [&](const Codec& c) { return c.pt == rtx; });
    if (rtx == target || named == media.codecs.end() || !is_rtx(*named)) continue;
    auto it = std::find_if(media.codecs.begin(), media.codecs.end(), [&](const Codec& c) { return c.pt == target; });
    if (it != media.codecs.end() && !is_rtx(*it)) it->rtx_pt = rtx;
  }
  std::erase_if(media.codecs, [&](const Codec& c) { return is_rtx(c) || c.name.empty(); });
  std::vector<Codec> ordered;
  for (const auto& f : media.formats) {
    auto pt = number<std::uint8_t>(f);
    if (!pt) continue;
    if (const Codec* c = media.codec_by_pt(*pt)) ordered.push_back(*c);
  }
  media.codecs = std::move(ordered);
}

std::expected<Session, SdpError> Reader::finish() && {
  if (!saw_version_) return std::unexpected(SdpError::parse("empty description"));
  std::set<std::string> mids;
  for (std::size_t i = 0; i < s_.media.size(); ++i) {
    Media& media = s_.media[i];
    if (!media.mid.empty() && !mids.insert(media.mid).second)
      return std::unexpected(SdpError::inconsistent(fmt::format("mid {:?} used twice", media.mid)));
    settle_codecs(media, apt_[i]);
  }
  return std::move(s_);
}

}  // namespace

std::expected<Session, SdpError> parse(std::string_view text) {
  Reader reader;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (auto r = reader.line(text.substr(pos, end - pos)); !r) return std::unexpected(std::move(r.error()));
    pos = end + 1;
  }
  return std::move(reader).finish();
}

std::string write(const Session& s) {
  std::string out;
  auto line = [&](std::string_view l) {
    out += l;
    out += "\r\n";
  };
  line("v=0");
  line("o=" + s.origin);
  line("s=" + s.name);
  line("t=0 0");
  if (s.ice_lite) line("a=ice-lite");
  if (!s.bundle.empty()) {
    std::string g = "a=group:BUNDLE";
    for (const auto& b : s.bundle) g += " " + b;
    line(g);
  }
  line("a=msid-semantic: WMS");
  if (s.ice_ufrag) line("a=ice-ufrag:" + *s.ice_ufrag);
  if (s.ice_pwd) line("a=ice-pwd:" + *s.ice_pwd);
  if (s.fingerprint) line("a=fingerprint:" + s.fingerprint->algorithm + " " + s.fingerprint->value);
  if (s.setup) line("a=setup:" + *s.setup);
  for (const auto& m : s.media) {
    std::string ml = fmt::format("m={} {} {}", m.kind, m.port, m.proto);
    if (m.formats.empty()) {
      for (const auto& c : m.codecs) {
        ml += fmt::format(" {}", c.pt);
        if (c.rtx_pt) ml += fmt::format(" {}", *c.rtx_pt);
      }
    } else {
      for (const auto& f : m.formats) ml += " " + f;
    }
    line(ml);
    IpAddr c = m.connection.value_or(IpAddr{});
    line(fmt::format("c=IN {} {}", c.v6 ? "IP6" : "IP4", c.to_string()));
    if (m.ice_ufrag) line("a=ice-ufrag:" + *m.ice_ufrag);
    if (m.ice_pwd) line("a=ice-pwd:" + *m.ice_pwd);
    if (m.fingerprint) line("a=fingerprint:" + m.fingerprint->algorithm + " " + m.fingerprint->value);
    if (m.setup) line("a=setup:" + *m.setup);
    if (!m.mid.empty()) line("a=mid:" + m.mid);
    for (const auto& e : m.extmaps) line(fmt::format("a=extmap:{} {}", e.id, e.uri));
    line(std::string("a=") + std::string(to_string(m.direction)));
    if (!m.msid.empty()) line("a=msid:" + m.msid);
    if (m.rtcp_mux) line("a=rtcp-mux");
    if (m.rtcp_rsize) line("a=rtcp-rsize");
    for (const auto& c : m.codecs) {
      if (c.channels > 0) line(fmt::format("a=rtpmap:{} {}/{}/{}", c.pt, c.name, c.clock_rate, c.channels));
      else line(fmt::format("a=rtpmap:{} {}/{}", c.pt, c.name, c.clock_rate));
      for (const auto& fb : c.rtcp_fb) line(fmt::format("a=rtcp-fb:{} {}", c.pt, fb));
      if (!c.fmtp.empty()) line(fmt::format("a=fmtp:{} {}", c.pt, c.fmtp));
      if (c.rtx_pt) {
        line(fmt::format("a=rtpmap:{} rtx/{}", *c.rtx_pt, c.clock_rate));
        line(fmt::format("a=fmtp:{} apt={}", *c.rtx_pt, c.pt));
      }
    }
    if (m.fid) line(fmt::format("a=ssrc-group:FID {} {}", m.fid->first, m.fid->second));
    for (auto ssrc : m.ssrcs) {
      if (!m.cname.empty()) line(fmt::format("a=ssrc:{} cname:{}", ssrc, m.cname));
    }
    for (const auto& o : m.other) line("a=" + o);
    for (const auto& c : m.candidates) line("a=" + write_candidate(c));
    if (m.end_of_candidates) line("a=end-of-candidates");
  }
  return out;
}

}  // namespace quorvelin::rtc::sdp
