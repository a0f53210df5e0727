// Negotiation: our offer and the answer to it, or the answer to a peer's offer; which payload
// types each line agreed, and the ICE and DTLS parameters the transport starts with.
#include <fmt/format.h>

#include <algorithm>

#include "session.h"

namespace quorvelin::rtc {
namespace {

// The value of `key` in an fmtp parameter list ("a=1;b=2").
std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key) {
  // Splits on ';', trims leading spaces and compares keys case-insensitively; the value is
  // returned as written. Example: "a=1; b=2" with key "B" gives "2". Using <= lets the last item
  // be read, since it has no trailing ';'.
  std::size_t pos = 0;
  while (pos <= fmtp.size()) {
    std::size_t end = fmtp.find(';', pos);
    if (end == std::string_view::npos) end = fmtp.size();
    std::string_view item = fmtp.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && base::ascii_iequals(item.substr(0, eq), key))
      return std::string(item.substr(eq + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

// H.264 only interoperates when both ends use the same packetization mode (absent = 0).
bool codec_matches(const sdp::Codec& ours, const sdp::Codec& theirs) {
  // Names compare case-insensitively and clock rates exactly. For H264, ours with
  // packetization-mode=1 against theirs with none compares "1" to "0" and fails.
  if (!base::ascii_iequals(ours.name, theirs.name) || ours.clock_rate != theirs.clock_rate) return false;
  if (base::ascii_iequals(ours.name, "H264")) {
    return fmtp_value(ours.fmtp, "packetization-mode").value_or("0") ==
           fmtp_value(theirs.fmtp, "packetization-mode").value_or("0");
  }
  return true;
}

// What a line agrees for one of our codecs that matched one of the peer's: the peer's payload types
// and parameters, our name and clock; RTX only when both ends have it.
PayloadParams agreed(const Line& line, const sdp::Codec& ours, const sdp::Codec& theirs) {
  PayloadParams p;
  p.mid = line.mid;
  p.kind = line.kind;
  p.pt = theirs.pt;
  // Keeps the peer's RTX type only when our codec has RTX; it may still be none if the peer has
  // none.
  p.rtx_pt = ours.rtx_pt ? theirs.rtx_pt : std::nullopt;
  p.name = ours.name;
  p.clock_rate = ours.clock_rate;
  p.fmtp = theirs.fmtp;
  return p;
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

std::expected<void, RtcError> Rtc::add_local_candidate(SocketAddr address) {
  if (bad_ip(address.ip))
    return std::unexpected(RtcError(IceError::bad_candidate(fmt::format("invalid ip {}", address.ip.to_string()))));
  // The address serves both the SDP port and connection and the ICE host candidate; a second call
  // replaces both.
  impl_->local = address;
  impl_->local_candidate = impl_->ice->add_local_host(address);
  return {};
}

std::string Rtc::add_media(MediaKind kind, sdp::Direction direction) {
  Line line;
  line.kind = kind;
  line.direction = direction;
  line.index = impl_->lines.size();
  // The mid is the line's position as text, so the first line is "0".
  line.mid = std::to_string(line.index);
  impl_->lines.push_back(std::move(line));
  return impl_->lines.back().mid;
}

std::optional<std::pair<std::string, PendingOffer>> Rtc::apply_changes() {
  Impl& s = *impl_;
  // An offer is made only in New and only if some line has codecs configured for its kind;
  // otherwise no offer becomes pending.
  if (s.state != SessionState::New) return std::nullopt;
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
    std::vector<sdp::Codec> codecs;
    if (l.kind == MediaKind::Video) codecs = s.config.video;
    else if (s.config.opus) codecs = {*s.config.opus};
    if (codecs.empty()) continue;
    l.offered = true;
    sdp::Media m;
    m.kind = std::string(kind_word(l.kind));
    // Without a local address, the section gets port 9 and a default connection address.
    m.port = s.local ? s.local->port : 9;
    m.connection = s.local ? s.local->ip : IpAddr{};
    m.ice_ufrag = s.ice->local_credentials().ufrag;
    m.ice_pwd = s.ice->local_credentials().pwd;
    m.fingerprint = sdp::Fingerprint{"sha-256", s.cert.fingerprint()};
    m.setup = "actpass";
    m.mid = l.mid;
    m.direction = l.direction;
    for (const auto& e : s.config.extensions) {
      // Video sections leave out the audio-level extension; every other configured extension goes
      // into every section.
      if (l.kind == MediaKind::Video && e.uri == kAudioLevelUri) continue;
      m.extmaps.push_back(e);
    }
    m.rtcp_mux = true;
    m.rtcp_rsize = true;
    m.codecs.insert(m.codecs.end(), codecs.begin(), codecs.end());
    // SSRCs, cname and msid are written only for lines we send on. An RTX SSRC and FID group are
    // added only for video where some codec has an RTX type.
    if (l.sends()) {
      bool rtx = l.kind == MediaKind::Video &&
                 std::any_of(codecs.begin(), codecs.end(), [](const sdp::Codec& c) { return c.rtx_pt.has_value(); });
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
  // Each offer gets a fresh id that replaces any earlier pending one, so only an answer to the
  // latest offer is accepted.
  std::uint64_t id = s.next_pending++;
  s.pending = id;
  return std::pair{sdp::write(offer), PendingOffer(id)};
}

std::expected<void, RtcError> Rtc::accept_answer(PendingOffer pending, const sdp::Session& answer) {
  Impl& s = *impl_;
  if (s.state == SessionState::Closed) return std::unexpected(RtcError(RtcError::Kind::Negotiation, "session closed"));
  if (!s.pending || *s.pending != pending.id_)
    return std::unexpected(RtcError(RtcError::Kind::Negotiation, "answer to an offer that is not pending"));
  // The id is cleared before the answer is examined, so a failed answer cannot be retried against
  // the same offer.
  s.pending.reset();

  // Match answer sections to our lines by mid, else by position.
  std::vector<std::pair<Line*, const sdp::Media*>> matched;
  std::size_t position = 0;
  for (auto& l : s.lines) {
    if (!l.offered) continue;
    const sdp::Media* m = nullptr;
    for (const auto& am : answer.media)
      if (am.mid == l.mid) m = &am;
    // position counts offered lines in order, which is the order of the offer's sections. Example:
    // for the second offered line, if no section has mid "1", the answer's second section is
    // taken, but only when it has no mid.
    if (!m && position < answer.media.size() && answer.media[position].mid.empty()) m = &answer.media[position];
    ++position;
    matched.emplace_back(&l, m);
  }

  std::vector<PayloadParams> negotiated;
  const sdp::Media* transport = nullptr;
  for (auto [l, m] : matched) {
    if (!m || m->rejected() || m->kind != kind_word(l->kind)) continue;
    // transport only records that some section was usable; start_transport reads the whole answer.
    if (!transport) transport = m;
    bool peer_receives = m->direction == sdp::Direction::RecvOnly || m->direction == sdp::Direction::SendRecv;
    bool peer_sends = m->direction == sdp::Direction::SendOnly || m->direction == sdp::Direction::SendRecv;
    // A line is skipped only when neither direction can flow. A sendonly line answered sendonly
    // fails both tests; a sendrecv line answered recvonly passes.
    if ((l->sends() && !peer_receives) && !(l->receives() && peer_sends)) continue;
    std::vector<sdp::Codec> offered = l->kind == MediaKind::Video ? s.config.video
                                                                  : std::vector<sdp::Codec>{*s.config.opus};
    l->params.clear();
    // params follow the answer's codec order, each matched with the first of our codecs that fits;
    // the first one sets the line's clock rate.
    for (const auto& ac : m->codecs) {
      for (const auto& oc : offered) {
        if (!codec_matches(oc, ac)) continue;
        l->params.push_back(agreed(*l, oc, ac));
        break;
      }
    }
    if (l->params.empty()) continue;
    l->accepted = true;
    l->clock_rate = l->params.front().clock_rate;
    for (const auto& e : m->extmaps) {
      bool ours = std::any_of(s.config.extensions.begin(), s.config.extensions.end(),
                              [&](const sdp::Extmap& x) { return x.uri == e.uri; });
      // Only extensions we configured are kept, and only with ids in the one-byte header range 1
      // to 14.
      if (!ours || e.id < 1 || e.id > 14) continue;
      if (e.uri == kAbsCaptureTimeUri) l->abs_capture_id = e.id;
      else if (e.uri == kMidUri) l->mid_id = e.id;
      else if (e.uri == kTransportCcUri) l->transport_cc_id = e.id;
      else if (e.uri == kAbsSendTimeUri) l->abs_send_time_id = e.id;
    }
    // The first listed SSRC is the peer's stream, unless an FID group names the primary and RTX
    // pair.
    if (!m->ssrcs.empty()) l->remote_ssrc = m->ssrcs.front();
    if (m->fid) {
      l->remote_ssrc = m->fid->first;
      l->remote_rtx_ssrc = m->fid->second;
    }
    negotiated.insert(negotiated.end(), l->params.begin(), l->params.end());
  }
  if (!transport) return std::unexpected(RtcError(RtcError::Kind::Negotiation, "the answer accepts no media line"));
  if (auto r = impl_->start_transport(answer, true); !r) return r;
  impl_->negotiated = std::move(negotiated);
  impl_->set_state(SessionState::Connecting);
  return {};
}

std::expected<std::string, RtcError> Rtc::accept_offer(const sdp::Session& offer) {
  Impl& s = *impl_;
  if (s.state != SessionState::New)
    return std::unexpected(RtcError(RtcError::Kind::Negotiation, "session already negotiated"));
  sdp::Session answer;
  answer.origin = fmt::format("- {} 2 IN IP4 127.0.0.1", random_u32() & 0x7FFFFFFF);
  answer.ice_lite = s.config.ice_lite;
  std::vector<PayloadParams> negotiated;
  // Each offer section gets one answer section in the same order. Only accepted sections add a
  // Line, so line.index equals its position in lines.
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const sdp::Media& om = offer.media[i];
    Line line = s.answering_line(om, i);
    sdp::Media am = s.answer_codecs(om, line);
    if (line.params.empty()) {
      // Refused: port 0 and the offered formats, as an answer must.
      am.port = 0;
      am.formats = om.formats;
      am.direction = sdp::Direction::Inactive;
      answer.media.push_back(std::move(am));
      continue;
    }
    s.accept_section(offer, om, line, am);
    if (std::find(offer.bundle.begin(), offer.bundle.end(), om.mid) != offer.bundle.end())
      answer.bundle.push_back(om.mid);
    negotiated.insert(negotiated.end(), line.params.begin(), line.params.end());
    s.lines.push_back(std::move(line));
    answer.media.push_back(std::move(am));
  }
  if (negotiated.empty())
    return std::unexpected(RtcError(RtcError::Kind::Negotiation, "the offer has no media we can receive"));
  if (auto r = s.start_transport(offer, false); !r) return std::unexpected(r.error());
  s.negotiated = std::move(negotiated);
  s.set_state(SessionState::Connecting);
  return sdp::write(answer);
}

// Our receiving line for the offer's section `i`, before any codec is chosen.
Line Rtc::Impl::answering_line(const sdp::Media& om, std::size_t i) const {
  Line line;
  // Any kind other than "audio" becomes Video here; answer_codecs refuses sections that are not
  // audio or video. A missing mid becomes the section's position.
  line.kind = om.kind == "audio" ? MediaKind::Audio : MediaKind::Video;
  line.mid = om.mid.empty() ? std::to_string(i) : om.mid;
  line.index = lines.size();
  line.direction = sdp::Direction::RecvOnly;
  return line;
}

// The answer's section for `om` with the codecs we can receive, first of ours that matches each
// offered one; `line` gets what was agreed. None when the peer sends nothing we can take.
sdp::Media Rtc::Impl::answer_codecs(const sdp::Media& om, Line& line) const {
  sdp::Media am;
  am.kind = om.kind;
  am.proto = om.proto;
  am.mid = om.mid;
  am.connection = local ? local->ip : IpAddr{};
  const bool is_av = om.kind == "audio" || om.kind == "video";
  const bool peer_sends = om.direction == sdp::Direction::SendOnly || om.direction == sdp::Direction::SendRecv;
  // Sections that are not media, are rejected, or whose peer does not send come back with no
  // codecs. line.params then stays empty, so the caller refuses the section.
  if (!is_av || om.rejected() || !peer_sends) return am;
  std::vector<sdp::Codec> ours;
  if (line.kind == MediaKind::Video) ours = config.video;
  else if (config.opus) ours = {*config.opus};
  for (const auto& oc : om.codecs) {
    for (const auto& c : ours) {
      if (!codec_matches(c, oc)) continue;
      // Echoes the offered payload type and fmtp with our feedback types, and keeps RTX only if
      // our codec has it.
      sdp::Codec ac = oc;
      ac.rtcp_fb = c.rtcp_fb;
      if (!c.rtx_pt) ac.rtx_pt.reset();
      am.codecs.push_back(ac);
      line.params.push_back(agreed(line, c, oc));
      break;
    }
  }
  return am;
}

// Completes an accepted section of the answer: our transport parameters, the extensions we know,
// and the peer's streams on the line.
void Rtc::Impl::accept_section(const sdp::Session& offer, const sdp::Media& om, Line& line, sdp::Media& am) const {
  line.accepted = true;
  line.offered = true;
  line.clock_rate = line.params.front().clock_rate;
  am.port = local ? local->port : 9;
  am.direction = sdp::Direction::RecvOnly;
  am.ice_ufrag = ice->local_credentials().ufrag;
  am.ice_pwd = ice->local_credentials().pwd;
  am.fingerprint = sdp::Fingerprint{"sha-256", cert.fingerprint()};
  std::string setup = offer.setup_of(om).value_or("actpass");
  // A peer that is active makes us passive; actpass, passive or no setup makes us active, matching
  // the role start_transport picks.
  am.setup = setup == "active" ? "passive" : "active";
  am.rtcp_mux = true;
  am.rtcp_rsize = om.rtcp_rsize;
  for (const auto& e : om.extmaps) {
    bool known = std::any_of(config.extensions.begin(), config.extensions.end(),
                             [&](const sdp::Extmap& x) { return x.uri == e.uri; });
    if (!known) continue;
    am.extmaps.push_back(e);
    // Only the capture-time and mid extension ids are recorded on the line here.
    if (e.uri == kAbsCaptureTimeUri) line.abs_capture_id = e.id;
    else if (e.uri == kMidUri) line.mid_id = e.id;
  }
  if (!om.ssrcs.empty()) line.remote_ssrc = om.ssrcs.front();
  if (om.fid) {
    line.remote_ssrc = om.fid->first;
    line.remote_rtx_ssrc = om.fid->second;
  }
  if (local) am.candidates.push_back(local_candidate);
  am.end_of_candidates = true;
}

// Credentials, fingerprint and setup come from the first non-rejected section, since the sections
// share one bundled transport. Candidates are taken from every section.
std::expected<void, RtcError> Rtc::Impl::start_transport(const sdp::Session& remote, bool we_offered) {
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
  // When we offered, an answer's active makes us server and passive makes us client, while actpass
  // is an error. A missing setup counts as active in an answer and as actpass in an offer.
  std::string setup = remote.setup_of(*first).value_or(we_offered ? "active" : "actpass");
  DtlsRole role;
  if (we_offered) {
    if (setup == "active") role = DtlsRole::Server;
    else if (setup == "passive") role = DtlsRole::Client;
    else return std::unexpected(RtcError(RtcError::Kind::Negotiation, fmt::format("answer has setup:{}", setup)));
  } else {
    role = setup == "active" ? DtlsRole::Server : DtlsRole::Client;
  }
  // The DTLS endpoint is built with the peer's fingerprint before ICE gets credentials, so a DTLS
  // failure returns before ICE is touched.
  auto made = Dtls::create(cert, role, fp->value);
  if (!made) return std::unexpected(RtcError(made.error()));
  dtls = std::move(*made);
  ice->set_remote_credentials(*ufrag, *pwd);
  for (const auto& m : remote.media)
    for (const auto& c : m.candidates) ice->add_remote_candidate(c, now);
  pump_components(now);
  return {};
}

}  // namespace quorvelin::rtc
