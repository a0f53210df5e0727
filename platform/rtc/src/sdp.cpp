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

std::expected<Session, SdpError> parse(std::string_view text) {
  Session s;
  bool saw_version = false;
  Media* m = nullptr;
  std::vector<std::vector<std::pair<std::uint8_t, std::uint8_t>>> apt;  // per media: rtx pt -> apt
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return std::unexpected(SdpError::parse(fmt::format("line {}: {:?}", line_no, std::string(line))));
    char key = line[0];
    std::string_view v = line.substr(2);
    if (!saw_version) {
      if (key != 'v') return std::unexpected(SdpError::parse("first line is not v="));
      if (v != "0") return std::unexpected(SdpError::parse(fmt::format("version {:?}", std::string(v))));
      saw_version = true;
      continue;
    }
    switch (key) {
      case 'o': s.origin = std::string(v); break;
      case 's': s.name = std::string(v); break;
      case 'm': {
        auto t = split_ws(v);
        if (t.size() < 3) return std::unexpected(SdpError::parse(fmt::format("line {}: bad m= line", line_no)));
        std::string_view port = t[1].substr(0, t[1].find('/'));
        auto p = number<std::uint16_t>(port);
        if (!p) return std::unexpected(SdpError::parse(fmt::format("line {}: bad port", line_no)));
        Media media;
        media.kind = std::string(t[0]);
        media.port = *p;
        media.proto = std::string(t[2]);
        for (std::size_t i = 3; i < t.size(); ++i) media.formats.emplace_back(t[i]);
        s.media.push_back(std::move(media));
        m = &s.media.back();
        apt.emplace_back();
        break;
      }
      case 'c': {
        auto t = split_ws(v);
        if (t.size() < 3 || t[0] != "IN")
          return std::unexpected(SdpError::parse(fmt::format("line {}: bad c= line", line_no)));
        auto ip = IpAddr::parse(t[2].substr(0, t[2].find('/')));
        if (!ip) return std::unexpected(SdpError::parse(fmt::format("line {}: bad address", line_no)));
        if (m) m->connection = *ip;
        break;
      }
      case 'a': {
        std::size_t colon = v.find(':');
        std::string_view name = v.substr(0, colon);
        std::string_view val = colon == std::string_view::npos ? std::string_view{} : v.substr(colon + 1);
        auto bad = [&](std::string_view what) {
          return std::unexpected(SdpError::parse(fmt::format("line {}: bad {}", line_no, what)));
        };
        if (name == "ice-ufrag") {
          (m ? m->ice_ufrag : s.ice_ufrag) = std::string(val);
        } else if (name == "ice-pwd") {
          (m ? m->ice_pwd : s.ice_pwd) = std::string(val);
        } else if (name == "setup") {
          (m ? m->setup : s.setup) = std::string(val);
        } else if (name == "fingerprint") {
          auto f = parse_fingerprint(val);
          if (!f) return bad("fingerprint");
          (m ? m->fingerprint : s.fingerprint) = *f;
        } else if (!m) {
          if (name == "group") {
            auto t = split_ws(val);
            if (!t.empty() && t[0] == "BUNDLE")
              for (std::size_t i = 1; i < t.size(); ++i) s.bundle.emplace_back(t[i]);
          } else if (name == "ice-lite") {
            s.ice_lite = true;
          }
        } else if (name == "mid") {
          m->mid = std::string(val);
        } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
          m->direction = name == "sendrecv"   ? Direction::SendRecv
                         : name == "sendonly" ? Direction::SendOnly
                         : name == "recvonly" ? Direction::RecvOnly
                                              : Direction::Inactive;
        } else if (name == "rtcp-mux") {
          m->rtcp_mux = true;
        } else if (name == "rtcp-rsize") {
          m->rtcp_rsize = true;
        } else if (name == "end-of-candidates") {
          m->end_of_candidates = true;
        } else if (name == "candidate") {
          // Candidates we cannot read (tcp, unknown fields) are simply not used.
          if (auto c = parse_candidate(val)) m->candidates.push_back(*c);
        } else if (name == "rtpmap") {
          std::size_t sp = val.find(' ');
          if (sp == std::string_view::npos) return bad("rtpmap");
          auto pt = number<std::uint8_t>(val.substr(0, sp));
          if (!pt || *pt > 127) return bad("rtpmap");
          std::string_view enc = val.substr(sp + 1);
          std::size_t slash = enc.find('/');
          if (slash == std::string_view::npos) return bad("rtpmap");
          std::string_view rest = enc.substr(slash + 1);
          std::size_t slash2 = rest.find('/');
          auto clock = number<std::uint32_t>(rest.substr(0, slash2));
          if (!clock) return bad("rtpmap");
          Codec& c = codec_for(*m, *pt);
          c.name = std::string(enc.substr(0, slash));
          c.clock_rate = *clock;
          if (slash2 != std::string_view::npos) {
            auto ch = number<int>(rest.substr(slash2 + 1));
            if (!ch) return bad("rtpmap");
            c.channels = *ch;
          }
        } else if (name == "fmtp") {
          std::size_t sp = val.find(' ');
          if (sp == std::string_view::npos) return bad("fmtp");
          auto pt = number<std::uint8_t>(val.substr(0, sp));
          if (!pt || *pt > 127) return bad("fmtp");
          std::string_view params = val.substr(sp + 1);
          codec_for(*m, *pt).fmtp = std::string(params);
          // apt= names the payload that an rtx payload repairs.
          std::size_t a = params.find("apt=");
          if (a != std::string_view::npos) {
            std::string_view n = params.substr(a + 4);
            n = n.substr(0, n.find(';'));
            if (auto target = number<std::uint8_t>(n)) apt.back().emplace_back(*pt, *target);
          }
        } else if (name == "rtcp-fb") {
          std::size_t sp = val.find(' ');
          if (sp == std::string_view::npos) return bad("rtcp-fb");
          auto pt = number<std::uint8_t>(val.substr(0, sp));
          if (pt && *pt <= 127) codec_for(*m, *pt).rtcp_fb.emplace_back(val.substr(sp + 1));
          else if (val.substr(0, sp) != "*") return bad("rtcp-fb");
        } else if (name == "extmap") {
          auto t = split_ws(val);
          if (t.size() < 2) return bad("extmap");
          auto id = number<int>(t[0].substr(0, t[0].find('/')));
          if (!id || *id < 1 || *id > 255) return bad("extmap");
          m->extmaps.push_back({*id, std::string(t[1])});
        } else if (name == "ssrc") {
          std::size_t sp = val.find(' ');
          auto ssrc = number<std::uint32_t>(val.substr(0, sp));
          if (!ssrc) return bad("ssrc");
          if (std::find(m->ssrcs.begin(), m->ssrcs.end(), *ssrc) == m->ssrcs.end()) m->ssrcs.push_back(*ssrc);
          if (sp != std::string_view::npos && starts_with(val.substr(sp + 1), "cname:"))
            m->cname = std::string(val.substr(sp + 7));
        } else if (name == "ssrc-group") {
          auto t = split_ws(val);
          if (t.size() == 3 && t[0] == "FID") {
            auto a = number<std::uint32_t>(t[1]);
            auto b = number<std::uint32_t>(t[2]);
            if (!a || !b) return bad("ssrc-group");
            m->fid = std::pair{*a, *b};
          }
        } else if (name == "msid") {
          m->msid = std::string(val);
        } else {
          m->other.emplace_back(v);
        }
        break;
      }
      default: break;  // t=, b=, i=, u=, e=, p=, k=, r=, z=: nothing we use
    }
  }
  if (!saw_version) return std::unexpected(SdpError::parse("empty description"));

  std::set<std::string> mids;
  for (std::size_t i = 0; i < s.media.size(); ++i) {
    Media& media = s.media[i];
    if (!media.mid.empty() && !mids.insert(media.mid).second)
      return std::unexpected(SdpError::inconsistent(fmt::format("mid {:?} used twice", media.mid)));
    auto is_rtx = [](const Codec& c) { return base::ascii_iequals(c.name, "rtx"); };
    // Fold rtx payloads into the codec they repair; keep the m= order. Only a payload named rtx
    // repairs another: an apt= on the media payload itself (or on another codec) would make every
    // packet of that codec look like a retransmission.
    for (auto [rtx, target] : apt[i]) {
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
  return s;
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
