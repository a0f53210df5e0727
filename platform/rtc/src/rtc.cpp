#include "quorvelin/rtc/rtc.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <mutex>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <map>
#include <set>

#include "quorvelin/rtc/srtp.h"
#include "quorvelin/rtp/depacketizer.h"
#include "quorvelin/rtp/h264.h"
#include "quorvelin/rtp/opus.h"
#include "quorvelin/rtp/packet.h"
#include "quorvelin/rtp/rtcp.h"
#include "quorvelin/rtp/rtx.h"
#include "quorvelin/rtp/vp8.h"

namespace quorvelin::rtc {
namespace {

constexpr auto kReportInterval = std::chrono::seconds(1);
constexpr auto kNackInterval = std::chrono::milliseconds(100);
constexpr int kNackTries = 5;
constexpr std::size_t kMaxMissing = 512;
constexpr std::size_t kHistory = 1024;
// A packet is resent at most once per round trip (a repeated request within it is already
// answered by the copy in flight), and never more often than this when the round trip is unknown
// or shorter; a claimed round trip longer than the ceiling does not silence retransmission.
constexpr auto kMinResendGap = std::chrono::milliseconds(30);
constexpr auto kMaxResendGap = std::chrono::milliseconds(1000);

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ::tolower(x) == ::tolower(y); });
}

std::string_view kind_word(MediaKind k) { return k == MediaKind::Audio ? "audio" : "video"; }

// The value of `key` in an fmtp parameter list ("a=1;b=2").
std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= fmtp.size()) {
    std::size_t end = fmtp.find(';', pos);
    if (end == std::string_view::npos) end = fmtp.size();
    std::string_view item = fmtp.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && iequals(item.substr(0, eq), key)) return std::string(item.substr(eq + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

// H.264 only interoperates when both ends use the same packetization mode (absent = 0).
bool codec_matches(const CodecSpec& ours, const sdp::Codec& theirs) {
  if (!iequals(ours.name, theirs.name) || ours.clock_rate != theirs.clock_rate) return false;
  if (iequals(ours.name, "H264")) {
    return fmtp_value(ours.fmtp, "packetization-mode").value_or("0") ==
           fmtp_value(theirs.fmtp, "packetization-mode").value_or("0");
  }
  return true;
}

bool bad_ip(const IpAddr& ip) {
  if (!ip.v6) {
    auto b = ip.bytes;
    bool zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    bool bcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    bool link_local = b[0] == 169 && b[1] == 254;
    bool multicast = (b[0] & 0xF0) == 224;
    return zero || bcast || link_local || multicast;
  }
  bool zero = std::all_of(ip.bytes.begin(), ip.bytes.end(), [](std::uint8_t x) { return x == 0; });
  return zero || ip.bytes[0] == 0xFF;
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(0, nullptr);
    SrtpSession::init_library();
  });
}

std::string RtcError::to_string() const {
  switch (kind_) {
    case Kind::IceBadCandidate: return "ICE bad candidate: " + detail_;
    case Kind::UnknownPayloadType: return "unknown payload type " + detail_;
    case Kind::NoSuchMedia: return "no media line " + detail_;
    default: return detail_;
  }
}

std::string RtcError::debug() const {
  static constexpr std::array<std::string_view, 8> kNames = {"IceBadCandidate", "Sdp", "Negotiation", "Dtls",
                                                              "Srtp", "Rtp", "UnknownPayloadType", "NoSuchMedia"};
  return fmt::format("{}({:?})", kNames[static_cast<std::size_t>(kind_)], detail_);
}

RtcConfig RtcConfig::standard() {
  RtcConfig c;
  c.add_video_codec(96, "VP8", "", 97);
  c.add_video_codec(98, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 99);
  c.enable_opus(true);
  c.extensions = {{1, std::string(kAudioLevelUri)},
                  {2, std::string(kAbsSendTimeUri)},
                  {3, std::string(kTransportCcUri)},
                  {4, std::string(kMidUri)}};
  return c;
}

void RtcConfig::clear_codecs() {
  video.clear();
  opus.reset();
}

void RtcConfig::enable_opus(bool on) {
  if (!on) {
    opus.reset();
    return;
  }
  CodecSpec o;
  o.pt = 111;
  o.name = "opus";
  o.clock_rate = 48000;
  o.channels = 2;
  o.fmtp = "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1";
  o.rtcp_fb = {"transport-cc"};
  opus = o;
}

void RtcConfig::set_extension(int id, std::string_view uri) {
  std::erase_if(extensions, [&](const sdp::Extmap& e) { return e.id == id || e.uri == uri; });
  extensions.push_back({id, std::string(uri)});
  std::sort(extensions.begin(), extensions.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

void RtcConfig::add_video_codec(std::uint8_t pt, std::string name, std::string fmtp,
                                std::optional<std::uint8_t> rtx_pt) {
  CodecSpec c;
  c.pt = pt;
  c.name = std::move(name);
  c.clock_rate = 90000;
  c.fmtp = std::move(fmtp);
  c.rtx_pt = rtx_pt;
  c.rtcp_fb = {"transport-cc", "ccm fir", "nack", "nack pli"};
  video.push_back(std::move(c));
}

struct Rtc::Line {
  std::string mid;
  MediaKind kind = MediaKind::Video;
  sdp::Direction direction = sdp::Direction::SendOnly;
  std::size_t index = 0;
  bool offered = false;
  bool accepted = false;
  std::vector<PayloadParams> params;
  // Extension ids agreed with the peer (0: not agreed).
  int abs_capture_id = 0, mid_id = 0, transport_cc_id = 0, abs_send_time_id = 0;

  // Sending.
  std::uint32_t ssrc = random_u32();
  std::uint32_t rtx_ssrc = random_u32();
  std::uint16_t seq = static_cast<std::uint16_t>(random_u32());
  std::uint16_t rtx_seq = static_cast<std::uint16_t>(random_u32());
  rtp::vp8::Packetizer vp8{static_cast<std::uint16_t>(random_u32() & 0x7FFF)};
  rtp::h264::Packetizer h264;
  rtp::rtx::History history{kHistory};
  // When each packet of the history was last resent, by sequence number modulo its size.
  struct Resent {
    std::uint16_t sequence = 0;
    std::optional<base::Instant> at;
  };
  std::vector<Resent> resent = std::vector<Resent>(kHistory);
  std::uint32_t packets = 0, octets = 0;
  bool sent_any = false;
  std::uint32_t last_rtp = 0;
  std::uint32_t clock_rate = 90000;
  base::Instant last_wall{};

  // Receiving.
  std::optional<std::uint32_t> remote_ssrc, remote_rtx_ssrc;
  std::unique_ptr<rtp::Depacketizer> depacketizer;
  std::uint8_t depacketizer_pt = 0;
  rtp::SequenceUnwrapper unwrapper;
  std::int64_t highest = -1;
  struct Missing {
    base::Instant next;
    int tries = 0;
  };
  std::map<std::int64_t, Missing> missing;
  std::uint8_t fir_seq = 0;
  // Sound waiting for an earlier packet, by extended sequence number.
  std::map<std::int64_t, MediaData> audio_held;
  std::optional<std::int64_t> next_audio;
  // Capture times by RTP time: only a frame's first packet carries one.
  std::map<std::uint32_t, std::chrono::system_clock::time_point> capture_times;

  bool sends() const { return direction == sdp::Direction::SendOnly || direction == sdp::Direction::SendRecv; }
  bool receives() const { return direction == sdp::Direction::RecvOnly || direction == sdp::Direction::SendRecv; }
  const PayloadParams* by_pt(std::uint8_t pt) const {
    for (const auto& p : params)
      if (p.pt == pt) return &p;
    return nullptr;
  }
  const PayloadParams* by_rtx_pt(std::uint8_t pt) const {
    for (const auto& p : params)
      if (p.rtx_pt == pt) return &p;
    return nullptr;
  }
};

struct Rtc::Impl {
  RtcConfig config;
  Certificate cert;
  std::optional<IceAgent> ice;
  std::optional<SocketAddr> local;
  sdp::Candidate local_candidate;
  std::vector<Line> lines;
  std::uint64_t next_pending = 1;
  std::optional<std::uint64_t> pending;
  bool negotiated = false;
  bool we_offered = false;
  std::unique_ptr<Dtls> dtls;
  std::unique_ptr<SrtpSession> srtp;
  std::string cname;
  std::uint32_t rtcp_ssrc = random_u32();
  std::deque<Transmit> out;
  std::deque<Transmit> dtls_waiting;
  std::deque<Event> events;
  base::Instant now{};
  base::Instant anchor{};
  std::chrono::system_clock::time_point anchor_wall{};
  std::optional<base::Instant> next_report;
  std::uint16_t transport_seq = 0;
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(2048);
  // Round trip from the peer's reports on what we sent.
  std::optional<base::Duration> rtt;

  std::chrono::system_clock::time_point wall(base::Instant t) const {
    return anchor_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - anchor);
  }
};

Rtc::Rtc() : impl_(std::make_unique<Impl>()) {}
Rtc::~Rtc() = default;

std::expected<std::unique_ptr<Rtc>, RtcError> Rtc::create(RtcConfig config, base::Instant now) {
  init();
  auto cert = Certificate::generate();
  if (!cert) return std::unexpected(RtcError(RtcError::Kind::Dtls, "DTLS: certificate generation failed"));
  std::unique_ptr<Rtc> rtc(new Rtc());
  Impl& s = *rtc->impl_;
  s.ice.emplace(!config.ice_lite, config.ice_lite, IceCredentials::random());
  s.config = std::move(config);
  s.cert = std::move(*cert);
  s.cname = IceCredentials::random().pwd.substr(0, 16);
  s.now = now;
  s.anchor = now;
  s.anchor_wall = std::chrono::system_clock::now();
  return rtc;
}

const std::string& Rtc::local_fingerprint() const { return impl_->cert.fingerprint(); }
const IceAgent& Rtc::ice() const { return *impl_->ice; }
std::optional<SrtpKeys> Rtc::srtp_keys() const {
  if (!impl_->dtls) return std::nullopt;
  return impl_->dtls->keys();
}
IceConnectionState Rtc::ice_state() const { return impl_->ice->state(); }

void Rtc::close() {
  alive_ = false;
  media_ready_ = false;
  impl_->out.clear();
  impl_->events.clear();
}

std::expected<void, RtcError> Rtc::add_local_candidate(SocketAddr address) {
  if (bad_ip(address.ip))
    return std::unexpected(RtcError(RtcError::Kind::IceBadCandidate, fmt::format("invalid ip {}", address.ip.to_string())));
  impl_->local = address;
  impl_->local_candidate = impl_->ice->add_local_host(address);
  return {};
}

std::string Rtc::add_media(MediaKind kind, sdp::Direction direction) {
  Line line;
  line.kind = kind;
  line.direction = direction;
  line.index = impl_->lines.size();
  line.mid = std::to_string(line.index);
  impl_->lines.push_back(std::move(line));
  return impl_->lines.back().mid;
}

std::optional<std::pair<std::string, PendingOffer>> Rtc::apply_changes() {
  Impl& s = *impl_;
  if (s.negotiated || !alive_) return std::nullopt;
  bool any = false;
  for (const auto& l : s.lines) {
    if (l.kind == MediaKind::Video && !s.config.video.empty()) any = true;
    if (l.kind == MediaKind::Audio && s.config.opus) any = true;
  }
  if (!any) return std::nullopt;

  sdp::Session offer;
  offer.origin = fmt::format("- {} 2 IN IP4 127.0.0.1", random_u32() & 0x7FFFFFFF);
  std::string stream = IceCredentials::random().ufrag;
  for (auto& l : s.lines) {
    std::vector<CodecSpec> codecs;
    if (l.kind == MediaKind::Video) codecs = s.config.video;
    else if (s.config.opus) codecs = {*s.config.opus};
    if (codecs.empty()) continue;
    l.offered = true;
    sdp::Media m;
    m.kind = std::string(kind_word(l.kind));
    m.port = s.local ? s.local->port : 9;
    m.connection = s.local ? s.local->ip : IpAddr{};
    m.ice_ufrag = s.ice->local_credentials().ufrag;
    m.ice_pwd = s.ice->local_credentials().pwd;
    m.fingerprint = sdp::Fingerprint{"sha-256", s.cert.fingerprint()};
    m.setup = "actpass";
    m.mid = l.mid;
    m.direction = l.direction;
    for (const auto& e : s.config.extensions) {
      if (l.kind == MediaKind::Video && e.uri == kAudioLevelUri) continue;
      m.extmaps.push_back(e);
    }
    m.rtcp_mux = true;
    m.rtcp_rsize = true;
    for (const auto& c : codecs) {
      sdp::Codec sc;
      sc.pt = c.pt;
      sc.name = c.name;
      sc.clock_rate = c.clock_rate;
      sc.channels = c.channels;
      sc.fmtp = c.fmtp;
      sc.rtcp_fb = c.rtcp_fb;
      sc.rtx_pt = c.rtx_pt;
      m.codecs.push_back(sc);
    }
    if (l.sends()) {
      bool rtx = l.kind == MediaKind::Video &&
                 std::any_of(codecs.begin(), codecs.end(), [](const CodecSpec& c) { return c.rtx_pt.has_value(); });
      m.ssrcs.push_back(l.ssrc);
      if (rtx) {
        m.ssrcs.push_back(l.rtx_ssrc);
        m.fid = std::pair{l.ssrc, l.rtx_ssrc};
      }
      m.cname = s.cname;
      m.msid = fmt::format("{} {}-{}", stream, kind_word(l.kind), l.mid);
    }
    if (s.local) m.candidates.push_back(s.local_candidate);
    m.end_of_candidates = true;
    offer.bundle.push_back(l.mid);
    offer.media.push_back(std::move(m));
  }
  std::uint64_t id = s.next_pending++;
  s.pending = id;
  return std::pair{sdp::write(offer), PendingOffer(id)};
}

std::expected<void, RtcError> Rtc::accept_answer(PendingOffer pending, const sdp::Session& answer) {
  Impl& s = *impl_;
  if (!alive_) return std::unexpected(RtcError(RtcError::Kind::Negotiation, "session closed"));
  if (!s.pending || *s.pending != pending.id_)
    return std::unexpected(RtcError(RtcError::Kind::Negotiation, "answer to an offer that is not pending"));
  s.pending.reset();

  // Match answer sections to our lines by mid, else by position.
  std::vector<std::pair<Line*, const sdp::Media*>> matched;
  std::size_t position = 0;
  for (auto& l : s.lines) {
    if (!l.offered) continue;
    const sdp::Media* m = nullptr;
    for (const auto& am : answer.media)
      if (am.mid == l.mid) m = &am;
    if (!m && position < answer.media.size() && answer.media[position].mid.empty()) m = &answer.media[position];
    ++position;
    matched.emplace_back(&l, m);
  }

  std::vector<PayloadParams> negotiated;
  const sdp::Media* transport = nullptr;
  for (auto [l, m] : matched) {
    if (!m || m->rejected() || m->kind != kind_word(l->kind)) continue;
    if (!transport) transport = m;
    bool peer_receives = m->direction == sdp::Direction::RecvOnly || m->direction == sdp::Direction::SendRecv;
    bool peer_sends = m->direction == sdp::Direction::SendOnly || m->direction == sdp::Direction::SendRecv;
    if ((l->sends() && !peer_receives) && !(l->receives() && peer_sends)) continue;
    std::vector<CodecSpec> offered =
        l->kind == MediaKind::Video ? s.config.video : std::vector<CodecSpec>{*s.config.opus};
    l->params.clear();
    for (const auto& ac : m->codecs) {
      for (const auto& oc : offered) {
        if (!codec_matches(oc, ac)) continue;
        PayloadParams p;
        p.mid = l->mid;
        p.kind = l->kind;
        p.pt = ac.pt;
        p.rtx_pt = oc.rtx_pt ? ac.rtx_pt : std::nullopt;
        p.name = oc.name;
        p.clock_rate = oc.clock_rate;
        p.fmtp = ac.fmtp;
        l->params.push_back(p);
        break;
      }
    }
    if (l->params.empty()) continue;
    l->accepted = true;
    l->clock_rate = l->params.front().clock_rate;
    for (const auto& e : m->extmaps) {
      bool ours = std::any_of(s.config.extensions.begin(), s.config.extensions.end(),
                              [&](const sdp::Extmap& x) { return x.uri == e.uri; });
      if (!ours || e.id < 1 || e.id > 14) continue;
      if (e.uri == kAbsCaptureTimeUri) l->abs_capture_id = e.id;
      else if (e.uri == kMidUri) l->mid_id = e.id;
      else if (e.uri == kTransportCcUri) l->transport_cc_id = e.id;
      else if (e.uri == kAbsSendTimeUri) l->abs_send_time_id = e.id;
    }
    if (!m->ssrcs.empty()) l->remote_ssrc = m->ssrcs.front();
    if (m->fid) {
      l->remote_ssrc = m->fid->first;
      l->remote_rtx_ssrc = m->fid->second;
    }
    negotiated.insert(negotiated.end(), l->params.begin(), l->params.end());
  }
  if (!transport)
    return std::unexpected(RtcError(RtcError::Kind::Negotiation, "the answer accepts no media line"));
  s.we_offered = true;
  if (auto r = start_transport(answer, true, s.now); !r) return r;
  negotiated_ = std::move(negotiated);
  s.negotiated = true;
  return {};
}

std::expected<std::string, RtcError> Rtc::accept_offer(const sdp::Session& offer) {
  Impl& s = *impl_;
  if (s.negotiated || !alive_)
    return std::unexpected(RtcError(RtcError::Kind::Negotiation, "session already negotiated"));
  sdp::Session answer;
  answer.origin = fmt::format("- {} 2 IN IP4 127.0.0.1", random_u32() & 0x7FFFFFFF);
  answer.ice_lite = s.config.ice_lite;
  std::vector<PayloadParams> negotiated;
  bool any = false;
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const sdp::Media& om = offer.media[i];
    sdp::Media am;
    am.kind = om.kind;
    am.proto = om.proto;
    am.mid = om.mid;
    am.connection = s.local ? s.local->ip : IpAddr{};
    bool is_av = om.kind == "audio" || om.kind == "video";
    bool peer_sends = om.direction == sdp::Direction::SendOnly || om.direction == sdp::Direction::SendRecv;
    Line line;
    line.kind = om.kind == "audio" ? MediaKind::Audio : MediaKind::Video;
    line.mid = om.mid.empty() ? std::to_string(i) : om.mid;
    line.index = s.lines.size();
    line.direction = sdp::Direction::RecvOnly;
    std::vector<CodecSpec> ours;
    if (line.kind == MediaKind::Video) ours = s.config.video;
    else if (s.config.opus) ours = {*s.config.opus};
    if (is_av && !om.rejected() && peer_sends) {
      for (const auto& oc : om.codecs) {
        for (const auto& c : ours) {
          if (!codec_matches(c, oc)) continue;
          sdp::Codec ac = oc;
          ac.rtcp_fb = c.rtcp_fb;
          if (!c.rtx_pt) ac.rtx_pt.reset();
          am.codecs.push_back(ac);
          PayloadParams p;
          p.mid = line.mid;
          p.kind = line.kind;
          p.pt = oc.pt;
          p.rtx_pt = ac.rtx_pt;
          p.name = c.name;
          p.clock_rate = c.clock_rate;
          p.fmtp = oc.fmtp;
          line.params.push_back(p);
          break;
        }
      }
    }
    if (line.params.empty()) {
      am.port = 0;
      am.formats = om.formats;
      am.direction = sdp::Direction::Inactive;
      answer.media.push_back(std::move(am));
      continue;
    }
    any = true;
    line.accepted = true;
    line.offered = true;
    line.clock_rate = line.params.front().clock_rate;
    am.port = s.local ? s.local->port : 9;
    am.direction = sdp::Direction::RecvOnly;
    am.ice_ufrag = s.ice->local_credentials().ufrag;
    am.ice_pwd = s.ice->local_credentials().pwd;
    am.fingerprint = sdp::Fingerprint{"sha-256", s.cert.fingerprint()};
    std::string setup = offer.setup_of(om).value_or("actpass");
    am.setup = setup == "active" ? "passive" : "active";
    am.rtcp_mux = true;
    am.rtcp_rsize = om.rtcp_rsize;
    for (const auto& e : om.extmaps) {
      bool known = std::any_of(s.config.extensions.begin(), s.config.extensions.end(),
                               [&](const sdp::Extmap& x) { return x.uri == e.uri; });
      if (!known) continue;
      am.extmaps.push_back(e);
      if (e.uri == kAbsCaptureTimeUri) line.abs_capture_id = e.id;
      else if (e.uri == kMidUri) line.mid_id = e.id;
    }
    if (!om.ssrcs.empty()) line.remote_ssrc = om.ssrcs.front();
    if (om.fid) {
      line.remote_ssrc = om.fid->first;
      line.remote_rtx_ssrc = om.fid->second;
    }
    if (s.local) am.candidates.push_back(s.local_candidate);
    am.end_of_candidates = true;
    if (std::find(offer.bundle.begin(), offer.bundle.end(), om.mid) != offer.bundle.end())
      answer.bundle.push_back(om.mid);
    negotiated.insert(negotiated.end(), line.params.begin(), line.params.end());
    s.lines.push_back(std::move(line));
    answer.media.push_back(std::move(am));
  }
  if (!any) return std::unexpected(RtcError(RtcError::Kind::Negotiation, "the offer has no media we can receive"));
  s.we_offered = false;
  if (auto r = start_transport(offer, false, s.now); !r) return std::unexpected(r.error());
  negotiated_ = std::move(negotiated);
  s.negotiated = true;
  return sdp::write(answer);
}

std::expected<void, RtcError> Rtc::start_transport(const sdp::Session& remote, bool we_offered, base::Instant) {
  Impl& s = *impl_;
  const sdp::Media* first = nullptr;
  for (const auto& m : remote.media)
    if (!m.rejected()) {
      first = &m;
      break;
    }
  if (!first) return std::unexpected(RtcError(RtcError::Kind::Negotiation, "no usable media section"));
  auto ufrag = remote.ufrag_of(*first);
  auto pwd = remote.pwd_of(*first);
  auto fp = remote.fingerprint_of(*first);
  if (!ufrag || !pwd) return std::unexpected(RtcError(RtcError::Kind::Negotiation, "the peer sent no ICE credentials"));
  if (!fp || fp->algorithm != "sha-256")
    return std::unexpected(RtcError(RtcError::Kind::Negotiation, "the peer sent no sha-256 fingerprint"));
  std::string setup = remote.setup_of(*first).value_or(we_offered ? "active" : "actpass");
  DtlsRole role;
  if (we_offered) {
    if (setup == "active") role = DtlsRole::Server;
    else if (setup == "passive") role = DtlsRole::Client;
    else return std::unexpected(RtcError(RtcError::Kind::Negotiation, fmt::format("answer has setup:{}", setup)));
  } else {
    role = setup == "active" ? DtlsRole::Server : DtlsRole::Client;
  }
  auto dtls = Dtls::create(s.cert, role, fp->value);
  if (!dtls) return std::unexpected(RtcError(RtcError::Kind::Dtls, dtls.error()));
  s.dtls = std::move(*dtls);
  s.ice->set_remote_credentials(*ufrag, *pwd);
  for (const auto& m : remote.media)
    for (const auto& c : m.candidates) s.ice->add_remote_candidate(c, s.now);
  pump_components(s.now);
  return {};
}

void Rtc::update_rtt(base::Instant now, std::span<const rtp::rtcp::ReportBlock> blocks) {
  Impl& s = *impl_;
  for (const auto& b : blocks) {
    if (b.last_sr == 0) continue;
    bool ours = std::any_of(s.lines.begin(), s.lines.end(), [&](const Line& l) { return l.ssrc == b.ssrc && l.sends(); });
    if (!ours) continue;
    // RFC 3550 section 6.4.1, in units of 1/65536 s on our own clock.
    const auto arrival = static_cast<std::uint32_t>(rtp::to_ntp(s.wall(now)) >> 16);
    const auto units = static_cast<std::int32_t>(arrival - b.last_sr - b.delay_since_last_sr);
    if (units < 0) continue;
    s.rtt = std::chrono::duration_cast<base::Duration>(std::chrono::microseconds(std::int64_t{units} * 1000000 / 65536));
  }
}

Rtc::Line* Rtc::line_by_ssrc(std::uint32_t ssrc) {
  for (auto& l : impl_->lines)
    if (l.ssrc == ssrc || l.remote_ssrc == ssrc || l.remote_rtx_ssrc == ssrc) return &l;
  return nullptr;
}

Rtc::Line* Rtc::line_by_mid(std::string_view mid) {
  for (auto& l : impl_->lines)
    if (l.mid == mid) return &l;
  return nullptr;
}

std::optional<Writer> Rtc::writer(std::string_view mid) {
  if (!alive_) return std::nullopt;
  Line* l = line_by_mid(mid);
  if (!l || !l->accepted || !l->sends()) return std::nullopt;
  return Writer(*this, l->index);
}

std::expected<void, RtcError> Writer::write(std::uint8_t pt, base::Instant wall, std::uint32_t rtp_time,
                                            std::span<const std::uint8_t> data, const ExtensionValues& ext) {
  return rtc_->write(line_, pt, wall, rtp_time, data, ext);
}

std::expected<void, RtcError> Rtc::write(std::size_t index, std::uint8_t pt, base::Instant wall,
                                         std::uint32_t rtp_time, std::span<const std::uint8_t> data,
                                         const ExtensionValues& ext) {
  Impl& s = *impl_;
  if (!alive_) return {};
  if (wall > s.now) s.now = wall;
  Line& l = s.lines.at(index);
  const PayloadParams* p = l.by_pt(pt);
  if (!p) return std::unexpected(RtcError(RtcError::Kind::UnknownPayloadType, std::to_string(pt)));
  if (data.empty()) return {};

  rtp::Header h;
  h.payload_type = pt;
  h.timestamp = rtp_time;
  h.ssrc = l.ssrc;
  // Room for the largest header this line writes: every extension present.
  rtp::Header widest = h;
  std::optional<rtp::Extension> capture;
  if (l.abs_capture_id && ext.abs_capture_time) {
    rtp::AbsCaptureTime v{rtp::to_ntp(*ext.abs_capture_time), ext.abs_capture_clock_offset};
    capture = rtp::abs_capture_time_extension(static_cast<std::uint8_t>(l.abs_capture_id), v);
  }
  std::optional<rtp::Extension> mid_ext;
  if (l.mid_id && !l.mid.empty() && l.mid.size() <= rtp::kMaxExtensionSize) {
    rtp::Extension e;
    e.id = static_cast<std::uint8_t>(l.mid_id);
    e.size = static_cast<std::uint8_t>(l.mid.size());
    std::copy(l.mid.begin(), l.mid.end(), e.data.begin());
    mid_ext = e;
  }
  auto extensions_for = [&](rtp::Header& hh, bool first) {
    hh.extension_count = 0;
    if (mid_ext) hh.add_extension(*mid_ext);
    if (capture && first) hh.add_extension(*capture);
    if (l.transport_cc_id)
      hh.add_extension(rtp::transport_sequence_extension(static_cast<std::uint8_t>(l.transport_cc_id), s.transport_seq));
    if (l.abs_send_time_id) {
      std::uint64_t ntp = rtp::to_ntp(s.wall(s.now));
      std::uint32_t v = static_cast<std::uint32_t>((ntp >> 14) & 0xFFFFFF);
      rtp::Extension e;
      e.id = static_cast<std::uint8_t>(l.abs_send_time_id);
      e.size = 3;
      e.data[0] = static_cast<std::uint8_t>(v >> 16);
      e.data[1] = static_cast<std::uint8_t>(v >> 8);
      e.data[2] = static_cast<std::uint8_t>(v);
      hh.add_extension(e);
    }
  };
  extensions_for(widest, true);
  std::size_t max_payload = s.config.mtu - widest.size();
  std::vector<std::uint8_t>& buf = s.scratch;
  buf.assign(s.config.mtu, 0);

  enum class Kind { Vp8, H264, Opus } kind;
  if (iequals(p->name, "VP8")) kind = Kind::Vp8;
  else if (iequals(p->name, "H264")) kind = Kind::H264;
  else if (iequals(p->name, "opus")) kind = Kind::Opus;
  else return std::unexpected(RtcError(RtcError::Kind::UnknownPayloadType, std::to_string(pt)));

  if (kind == Kind::Vp8) {
    if (auto r = l.vp8.start(data, max_payload); !r)
      return std::unexpected(RtcError(RtcError::Kind::Rtp, "RTP: " + r.error().to_string()));
  } else if (kind == Kind::H264) {
    if (auto r = l.h264.start(data, max_payload); !r)
      return std::unexpected(RtcError(RtcError::Kind::Rtp, "RTP: " + r.error().to_string()));
  }
  bool first = true;
  for (;;) {
    rtp::Header hh = h;
    extensions_for(hh, first);
    std::size_t hs = hh.size();
    std::span<std::uint8_t> payload_area(buf.data() + hs, buf.size() - hs);
    std::optional<rtp::Payload> payload;
    if (kind == Kind::Vp8) payload = l.vp8.next(payload_area);
    else if (kind == Kind::H264) payload = l.h264.next(payload_area);
    else if (first) {
      auto r = rtp::opus::packetize(data, max_payload, payload_area);
      if (!r) return std::unexpected(RtcError(RtcError::Kind::Rtp, "RTP: " + r.error().to_string()));
      payload = rtp::Payload{r->size, true};
    }
    if (!payload) break;
    // Sound packets carry the marker only at the start of a talk spurt; we send continuously.
    hh.marker = kind == Kind::Opus ? false : payload->marker;
    hh.sequence = l.seq++;
    auto len = rtp::finish_packet(hh, buf, payload->size);
    if (!len) return std::unexpected(RtcError(RtcError::Kind::Rtp, "RTP: " + len.error().to_string()));
    std::vector<std::uint8_t> plain(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
    if (l.kind == MediaKind::Video) {
      l.history.store(plain);
      l.resent[hh.sequence % kHistory] = {};
    }
    l.packets += 1;
    l.octets += static_cast<std::uint32_t>(payload->size);
    ++s.transport_seq;
    send_rtp(l, std::move(plain), false);
    first = false;
    if (kind == Kind::Opus) break;
  }
  l.sent_any = true;
  l.last_rtp = rtp_time;
  l.last_wall = wall;
  return {};
}

void Rtc::send_rtp(Line& line, std::vector<std::uint8_t> plain, bool rtx) {
  Impl& s = *impl_;
  auto sel = s.ice->selected();
  if (!media_ready_ || !s.srtp || !sel || !s.ice->consent_valid(s.now)) return;
  if (!s.srtp->protect_rtp(plain)) return;
  (rtx ? stats_.rtx_sent : stats_.rtp_sent) += 1;
  const TransmitKind kind = rtx                               ? TransmitKind::Retransmission
                            : line.kind == MediaKind::Audio ? TransmitKind::Audio
                                                            : TransmitKind::Video;
  s.out.push_back(Transmit{sel->first, sel->second, std::move(plain), kind});
}

void Rtc::send_rtcp(std::vector<std::uint8_t> plain) {
  Impl& s = *impl_;
  auto sel = s.ice->selected();
  if (!media_ready_ || !s.srtp || !sel || !s.ice->consent_valid(s.now)) return;
  if (!s.srtp->protect_rtcp(plain)) return;
  ++stats_.rtcp_sent;
  s.out.push_back(Transmit{sel->first, sel->second, std::move(plain)});
}

void Rtc::send_reports(base::Instant now) {
  Impl& s = *impl_;
  std::vector<std::uint8_t> buf(1500);
  for (auto& l : s.lines) {
    if (!l.accepted) continue;
    std::size_t len = 0;
    std::uint32_t reporter = l.ssrc;
    if (l.sends() && l.sent_any) {
      rtp::rtcp::SenderInfo info;
      auto wall = s.wall(now);
      info.ntp = rtp::to_ntp(wall);
      auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - l.last_wall).count();
      info.rtp_timestamp =
          l.last_rtp + static_cast<std::uint32_t>(since * static_cast<std::int64_t>(l.clock_rate) / 1000000);
      info.packet_count = l.packets;
      info.octet_count = l.octets;
      auto r = rtp::rtcp::write_sender_report(l.ssrc, info, {}, buf);
      if (!r) continue;
      len = *r;
    } else if (l.receives() && l.remote_ssrc) {
      rtp::rtcp::ReportBlock b;
      b.ssrc = *l.remote_ssrc;
      b.highest_sequence = l.highest < 0 ? 0 : static_cast<std::uint32_t>(l.highest);
      auto r = rtp::rtcp::write_receiver_report(l.ssrc, std::span(&b, 1), buf);
      if (!r) continue;
      len = *r;
    } else {
      continue;
    }
    auto sd = rtp::rtcp::write_sdes_cname(reporter, s.cname, std::span(buf).subspan(len));
    if (!sd) continue;
    len += *sd;
    send_rtcp(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)));
  }
}

void Rtc::request_keyframe(std::string_view mid, bool full_intra) {
  Line* l = line_by_mid(mid);
  if (!l || !l->remote_ssrc || !l->receives()) return;
  std::vector<std::uint8_t> buf(64);
  auto r = full_intra ? rtp::rtcp::write_fir(l->ssrc, *l->remote_ssrc, l->fir_seq++, buf)
                      : rtp::rtcp::write_pli(l->ssrc, *l->remote_ssrc, buf);
  if (!r) return;
  buf.resize(*r);
  send_rtcp(std::move(buf));
}

void Rtc::send_nacks(base::Instant now) {
  Impl& s = *impl_;
  for (auto& l : s.lines) {
    if (!l.remote_ssrc || l.missing.empty()) continue;
    std::vector<std::uint16_t> due;
    bool gave_up = false;
    for (auto it = l.missing.begin(); it != l.missing.end();) {
      if (it->second.next > now) {
        ++it;
        continue;
      }
      if (it->second.tries >= kNackTries) {
        it = l.missing.erase(it);
        gave_up = true;
        continue;
      }
      due.push_back(static_cast<std::uint16_t>(it->first));
      it->second.tries++;
      it->second.next = now + kNackInterval;
      ++it;
    }
    if (!due.empty()) {
      std::vector<std::uint8_t> buf(16 + 4 * due.size());
      auto r = rtp::rtcp::write_nack(l.ssrc, *l.remote_ssrc, due, buf);
      if (r) {
        buf.resize(*r);
        ++stats_.nacks_sent;
        send_rtcp(std::move(buf));
      }
    }
    if (gave_up && l.depacketizer) {
      l.depacketizer->skip_blocked();
      while (auto f = l.depacketizer->pop()) {
        MediaData d;
        d.mid = l.mid;
        d.pt = l.depacketizer_pt;
        d.rtp_time = f->timestamp;
        d.data.assign(f->data.begin(), f->data.end());
        d.keyframe = f->keyframe;
        d.follows_loss = f->follows_loss;
        s.events.emplace_back(std::move(d));
      }
    }
  }
}

void Rtc::retransmit(std::uint32_t media_ssrc, std::uint16_t seq) {
  Impl& s = *impl_;
  Line* l = nullptr;
  for (auto& x : s.lines)
    if (x.ssrc == media_ssrc && x.sends()) l = &x;
  if (!l) return;
  auto original = l->history.find(seq);
  if (!original) return;
  Line::Resent& r = l->resent[seq % kHistory];
  const base::Duration gap = std::clamp<base::Duration>(s.rtt.value_or(base::Duration::zero()), kMinResendGap,
                                                        kMaxResendGap);
  if (r.at && r.sequence == seq && s.now - *r.at < gap) {
    ++stats_.rtx_suppressed;
    return;
  }
  r = {seq, s.now};
  auto view = rtp::parse_packet(*original);
  if (!view) return;
  const PayloadParams* p = l->by_pt(view->payload_type);
  if (!p) return;
  if (!p->rtx_pt) {
    send_rtp(*l, std::vector<std::uint8_t>(original->begin(), original->end()), true);
    return;
  }
  std::vector<std::uint8_t> buf(original->size() + 2 + 16);
  auto len = rtp::rtx::write_retransmission(*original, *p->rtx_pt, l->rtx_ssrc, l->rtx_seq, buf);
  if (!len) return;
  ++l->rtx_seq;
  buf.resize(*len);
  send_rtp(*l, std::move(buf), true);
}

void Rtc::on_rtcp(base::Instant now, std::vector<std::uint8_t> packet) {
  struct Sink final : rtp::rtcp::Sink {
    Rtc& rtc;
    std::vector<std::pair<std::uint32_t, bool>> keyframes;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> nacks;
    std::vector<rtp::rtcp::ReportBlock> blocks;
    explicit Sink(Rtc& r) : rtc(r) {}
    void pli(std::uint32_t, std::uint32_t media) override { keyframes.emplace_back(media, false); }
    void fir(std::uint32_t, std::uint32_t media, std::uint8_t) override { keyframes.emplace_back(media, true); }
    void nack(std::uint32_t, std::uint32_t media, std::uint16_t seq) override { nacks.emplace_back(media, seq); }
    void report_block(std::uint32_t, const rtp::rtcp::ReportBlock& b) override { blocks.push_back(b); }
  } sink(*this);
  if (!rtp::rtcp::parse_compound(packet, sink)) {
    ++stats_.dropped;
    return;
  }
  update_rtt(now, sink.blocks);
  // A packet may name the same sequence number many times (items that overlap, or a buggy or
  // hostile receiver); each is resent once, in the order first named.
  {
    std::set<std::pair<std::uint32_t, std::uint16_t>> seen;
    std::erase_if(sink.nacks, [&](const auto& n) { return !seen.insert(n).second; });
  }
  for (auto [ssrc, fir] : sink.keyframes) {
    for (auto& l : impl_->lines)
      if (l.ssrc == ssrc && l.sends() && l.accepted) impl_->events.emplace_back(KeyframeRequest{l.mid, fir});
  }
  if (!sink.nacks.empty()) ++stats_.nacks_received;
  for (auto [ssrc, seq] : sink.nacks) retransmit(ssrc, seq);
}

void Rtc::on_rtp(base::Instant now, std::vector<std::uint8_t> packet) {
  Impl& s = *impl_;
  auto view = rtp::parse_packet(packet);
  if (!view) {
    ++stats_.dropped;
    return;
  }
  // Find the line: by SSRC, else by the mid extension, else by a payload type only one line uses.
  Line* line = nullptr;
  for (auto& l : s.lines)
    if (l.receives() && l.accepted && (l.remote_ssrc == view->ssrc || l.remote_rtx_ssrc == view->ssrc)) line = &l;
  if (!line) {
    for (auto& l : s.lines) {
      if (!l.receives() || !l.accepted || !l.mid_id) continue;
      auto e = view->extension(static_cast<std::uint8_t>(l.mid_id));
      if (e && std::string_view(reinterpret_cast<const char*>(e->data()), e->size()) == l.mid) line = &l;
    }
  }
  if (!line) {
    Line* only = nullptr;
    int count = 0;
    for (auto& l : s.lines) {
      if (!l.receives() || !l.accepted) continue;
      if (l.by_pt(view->payload_type) || l.by_rtx_pt(view->payload_type)) {
        only = &l;
        ++count;
      }
    }
    if (count == 1) line = only;
  }
  if (!line) {
    ++stats_.dropped;
    return;
  }
  std::vector<std::uint8_t> restored;
  if (const PayloadParams* rp = line->by_rtx_pt(view->payload_type)) {
    if (!line->remote_rtx_ssrc) line->remote_rtx_ssrc = view->ssrc;
    if (!line->remote_ssrc) return;
    restored.resize(packet.size());
    auto len = rtp::rtx::restore_original(packet, rp->pt, *line->remote_ssrc, restored);
    if (!len) {
      ++stats_.dropped;
      return;
    }
    restored.resize(*len);
    packet = std::move(restored);
    view = rtp::parse_packet(packet);
    if (!view) return;
    ++stats_.rtx_received;
  } else if (!line->by_pt(view->payload_type)) {
    ++stats_.dropped;
    return;
  } else if (!line->remote_ssrc) {
    line->remote_ssrc = view->ssrc;
  }
  if (view->ssrc != line->remote_ssrc) return;
  ++stats_.rtp_received;

  std::optional<std::chrono::system_clock::time_point> capture;
  if (line->abs_capture_id) {
    if (auto e = view->extension(static_cast<std::uint8_t>(line->abs_capture_id)))
      if (auto v = rtp::read_abs_capture_time(*e)) capture = rtp::from_ntp(v->ntp);
  }

  const PayloadParams* p = line->by_pt(view->payload_type);
  if (line->kind == MediaKind::Audio) {
    // Sound is handed out in sequence order, waiting for at most `reorder_audio` later packets
    // before giving up on a missing one; late and repeated packets are dropped.
    std::int64_t ext = line->unwrapper.unwrap(view->sequence);
    if (line->next_audio && ext < *line->next_audio) return;
    MediaData d;
    d.mid = line->mid;
    d.pt = view->payload_type;
    d.rtp_time = view->timestamp;
    d.data.assign(view->payload.begin(), view->payload.end());
    d.abs_capture_time = capture;
    line->audio_held.emplace(ext, std::move(d));
    if (!line->next_audio) line->next_audio = ext;
    while (!line->audio_held.empty()) {
      auto first = line->audio_held.begin();
      if (first->first != *line->next_audio && line->audio_held.size() <= s.config.reorder_audio) break;
      line->next_audio = first->first + 1;
      s.events.emplace_back(std::move(first->second));
      line->audio_held.erase(first);
    }
    return;
  }

  if (capture) {
    line->capture_times[view->timestamp] = *capture;
    if (line->capture_times.size() > 64) line->capture_times.erase(line->capture_times.begin());
  }

  // Loss detection for NACK.
  std::int64_t ext = line->unwrapper.unwrap(view->sequence);
  if (line->highest >= 0 && ext > line->highest + 1) {
    for (std::int64_t m = std::max(line->highest + 1, ext - static_cast<std::int64_t>(kMaxMissing)); m < ext; ++m)
      line->missing[m] = Line::Missing{now, 0};
    while (line->missing.size() > kMaxMissing) line->missing.erase(line->missing.begin());
  }
  line->missing.erase(ext);
  line->highest = std::max(line->highest, ext);

  if (!line->depacketizer || line->depacketizer_pt != view->payload_type) {
    rtp::Codec c = iequals(p->name, "H264") ? rtp::Codec::H264 : rtp::Codec::Vp8;
    line->depacketizer = std::make_unique<rtp::Depacketizer>(c);
    line->depacketizer_pt = view->payload_type;
  }
  line->depacketizer->push(*view);
  while (auto f = line->depacketizer->pop()) {
    MediaData d;
    d.mid = line->mid;
    d.pt = view->payload_type;
    d.rtp_time = f->timestamp;
    d.data.assign(f->data.begin(), f->data.end());
    d.keyframe = f->keyframe;
    d.follows_loss = f->follows_loss;
    if (auto it = line->capture_times.find(f->timestamp); it != line->capture_times.end()) {
      d.abs_capture_time = it->second;
      line->capture_times.erase(line->capture_times.begin(), std::next(it));
    }
    s.events.emplace_back(std::move(d));
  }
}

std::expected<void, RtcError> Rtc::handle_receive(base::Instant now, SocketAddr source, SocketAddr destination,
                                                  std::span<const std::uint8_t> d) {
  Impl& s = *impl_;
  if (!alive_) return {};
  if (now > s.now) s.now = now;
  if (d.empty()) {
    ++stats_.dropped;
    return {};
  }
  std::uint8_t b = d[0];
  if (b <= 3) {
    if (d.size() < 20) {
      ++stats_.dropped;
      return {};
    }
    s.ice->handle_stun(now, d, source, destination);
  } else if (b >= 20 && b <= 63) {
    if (!s.dtls || !s.ice->is_valid_remote(source)) {
      ++stats_.dropped;
      return {};
    }
    if (auto r = s.dtls->handle_datagram(d, now); !r) {
      pump_components(now);
      close();
      return std::unexpected(RtcError(RtcError::Kind::Dtls, r.error()));
    }
  } else if (b >= 128 && b <= 191 && d.size() >= 3) {
    if (!s.srtp || !s.ice->is_valid_remote(source)) {
      ++stats_.dropped;
      return {};
    }
    std::vector<std::uint8_t> packet(d.begin(), d.end());
    if ((d[1] & 0x60) == 0x40) {
      if (!s.srtp->unprotect_rtcp(packet)) {
        ++stats_.dropped;
        return {};
      }
      on_rtcp(now, std::move(packet));
    } else {
      if (d.size() < 12 || !s.srtp->unprotect_rtp(packet)) {
        ++stats_.dropped;
        return {};
      }
      on_rtp(now, std::move(packet));
    }
  } else {
    ++stats_.dropped;
    return {};
  }
  pump_components(now);
  return {};
}

std::expected<void, RtcError> Rtc::handle_timeout(base::Instant now) {
  Impl& s = *impl_;
  if (!alive_) return {};
  if (now > s.now) s.now = now;
  s.ice->handle_timeout(now);
  if (s.dtls) {
    if (auto r = s.dtls->handle_timeout(now); !r) {
      close();
      return std::unexpected(RtcError(RtcError::Kind::Dtls, r.error()));
    }
  }
  if (media_ready_ && s.next_report && now >= *s.next_report) {
    send_reports(now);
    // Whole periods from the first report, without catching up after a stall.
    while (*s.next_report <= now) *s.next_report += kReportInterval;
  }
  if (media_ready_) send_nacks(now);
  pump_components(now);
  return {};
}

void Rtc::pump_components(base::Instant now) {
  Impl& s = *impl_;
  while (auto t = s.ice->poll_transmit()) s.out.push_back(std::move(*t));
  while (auto st = s.ice->poll_state_change()) {
    s.events.emplace_back(IceStateChange{*st});
    if (*st == IceConnectionState::Connected) {
      if (s.dtls && s.dtls->role() == DtlsRole::Client) {
        if (auto r = s.dtls->start(now); !r) close();
      }
      if (s.srtp && !media_ready_) {
        media_ready_ = true;
        s.events.emplace_back(Connected{});
      }
    } else if (*st == IceConnectionState::Disconnected) {
      media_ready_ = false;
    }
  }
  if (s.dtls) {
    auto sel = s.ice->selected();
    while (auto d = s.dtls->poll_datagram()) s.dtls_waiting.push_back(Transmit{{}, {}, std::move(*d)});
    if (sel) {
      while (!s.dtls_waiting.empty()) {
        Transmit t = std::move(s.dtls_waiting.front());
        s.dtls_waiting.pop_front();
        t.source = sel->first;
        t.destination = sel->second;
        s.out.push_back(std::move(t));
      }
    }
    if (s.dtls->connected() && !s.srtp && s.dtls->keys()) {
      auto srtp = SrtpSession::create(*s.dtls->keys());
      if (srtp) {
        s.srtp = std::move(*srtp);
        if (s.ice->state() == IceConnectionState::Connected) {
          media_ready_ = true;
          s.next_report = now + kReportInterval;
          s.events.emplace_back(Connected{});
        }
      }
    }
  }
}

Output Rtc::poll_output() {
  Impl& s = *impl_;
  if (!s.out.empty()) {
    Transmit t = std::move(s.out.front());
    s.out.pop_front();
    return t;
  }
  if (!s.events.empty()) {
    Event e = std::move(s.events.front());
    s.events.pop_front();
    return e;
  }
  base::Instant next = s.now + std::chrono::seconds(1);
  if (!alive_) return next;
  auto take = [&](std::optional<base::Instant> t) {
    if (t && *t < next) next = *t;
  };
  take(s.ice->next_timeout());
  if (s.dtls && !s.dtls->connected()) take(s.dtls->next_timeout());
  if (media_ready_) take(s.next_report);
  for (const auto& l : s.lines)
    for (const auto& [seq, m] : l.missing) take(m.next);
  return next;
}

}  // namespace quorvelin::rtc
