#include "quorvelin/transport/send.h"

#include "sender_state.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "quorvelin/transport/answer.h"
#include "quorvelin/transport/init.h"

namespace quorvelin::transport::send {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::string_view kH264Fmtp = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";

// The codec's name in the SDP (and in the stack's negotiated parameters).
std::string_view sdp_name(VideoCodec c) { return c == VideoCodec::H264 ? "H264" : "VP8"; }

// The codec names our offer lists, in order, each once.
std::vector<std::string> offered_names(std::span<const VideoCodec> codecs) {
  std::vector<std::string> names;
  for (auto c : codecs)
    if (std::find(names.begin(), names.end(), sdp_name(c)) == names.end()) names.emplace_back(sdp_name(c));
  return names;
}

}  // namespace

std::string SendEvent::debug() const {
  switch (kind_) {
    case Kind::Connected: return "Connected";
    case Kind::KeyframeRequest: return fmt::format("KeyframeRequest({})", track_);
    case Kind::Disconnected: return "Disconnected";
  }
  return "?";
}

bool drop_test(double drop_pct, std::uint64_t& state, std::span<const std::uint8_t> packet) {
  if (packet.size() < kDropMinSize || !(drop_pct > 0)) return false;
  // DTLS records pass: losing the handshake to the simulation would leave the media unconnected
  // for good, which is not the loss being simulated.
  if (packet[0] >= 20 && packet[0] <= 63) return false;
  std::uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  double r = static_cast<double>(x % 10000) / 100.0;
  return drop_pct > r;
}

Sender::Sender(std::unique_ptr<State> state) : s_(std::move(state)) {}
Sender::Sender(Sender&&) noexcept = default;
Sender& Sender::operator=(Sender&&) noexcept = default;
Sender::~Sender() = default;

const Counters& Sender::counters() const { return s_->counters; }
Counters Sender::take_counters() { return std::exchange(s_->counters, Counters{}); }
const std::string& Sender::offer() const { return s_->offer; }
const SocketAddr& Sender::local() const { return s_->local; }
bool Sender::connected() const { return s_->connected; }
std::optional<VideoCodec> Sender::codec() const { return s_->codec; }
bool Sender::audio_accepted() const { return s_->audio_accepted; }

std::expected<Sender, Error> Sender::with_media(const IpAddr& room, std::span<const VideoCodec> codecs,
                                                std::size_t tracks, bool audio, base::Clock& clock) {
  auto ip = local_ip_towards(room);
  if (!ip) return std::unexpected(Error::io(ip.error()));
  auto socket = media_socket(SocketAddr{*ip, 0});
  if (!socket) return std::unexpected(Error::io(socket.error()));
  auto local = socket->local_addr();
  if (!local) return std::unexpected(Error::io(local.error()));
  init();

  rtc::RtcConfig config = rtc::RtcConfig::standard();
  config.clear_codecs();
  config.enable_opus(audio);
  config.set_extension(5, rtc::kAbsCaptureTimeUri);
  config.reorder_audio = 2;
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    auto pt = static_cast<std::uint8_t>(96 + 2 * i);
    config.add_video_codec(pt, std::string(sdp_name(codecs[i])),
                           codecs[i] == VideoCodec::H264 ? std::string(kH264Fmtp) : std::string(),
                           static_cast<std::uint8_t>(pt + 1));
  }

  base::Instant now = clock.now();
  auto session = rtc::Rtc::create(std::move(config), now, std::chrono::system_clock::now());
  if (!session) return std::unexpected(Error::rtc(session.error()));
  if (auto r = (*session)->add_local_candidate(*local); !r) return std::unexpected(Error::rtc(r.error()));

  std::vector<std::string> mids;
  for (std::size_t i = 0; i < std::max<std::size_t>(tracks, 1); ++i)
    mids.push_back((*session)->add_media(rtc::MediaKind::Video, rtc::sdp::Direction::SendOnly));
  std::optional<std::string> audio_mid;
  if (audio) audio_mid = (*session)->add_media(rtc::MediaKind::Audio, rtc::sdp::Direction::SendOnly);
  auto offer = (*session)->apply_changes();
  if (!offer) return std::unexpected(Error::sdp("nothing to offer"));

  Sender s(std::make_unique<State>(clock, now));
  s.s_->local = *local;
  s.s_->socket = std::move(*socket);
  s.s_->rtc = std::move(*session);
  s.s_->offer = std::move(offer->first);
  s.s_->pending_offer.emplace(std::move(offer->second));
  s.s_->keyframe_mark.assign(mids.size(), std::nullopt);
  s.s_->mids = std::move(mids);
  s.s_->audio_mid = std::move(audio_mid);
  s.s_->codecs.assign(codecs.begin(), codecs.end());
  return s;
}

std::expected<VideoCodec, Error> Sender::accept_answer(std::string_view answer) {
  // One reading of the answer serves the codec choice, the sound line and the stack.
  auto parsed = rtc::sdp::parse(answer);
  if (!parsed) return std::unexpected(Error::sdp(std::move(parsed.error())));
  std::vector<std::string> names = video_codecs_in(*parsed);
  std::optional<VideoCodec> chosen;
  for (const auto& n : names) {
    auto c = VideoCodec::from_name(n);
    if (c && std::find(s_->codecs.begin(), s_->codecs.end(), *c) != s_->codecs.end()) {
      chosen = *c;
      break;
    }
  }
  if (!chosen) {
    std::vector<VideoCodec> supported;
    for (const auto& n : names)
      if (auto c = VideoCodec::from_name(n); c && std::find(supported.begin(), supported.end(), *c) == supported.end())
        supported.push_back(*c);
    return std::unexpected(Error(Error::NoCommonCodec{offered_names(s_->codecs), std::move(supported)}));
  }
  if (!s_->pending_offer) return std::unexpected(Error(Error::NotStarted{}));
  rtc::PendingOffer pending = std::move(*s_->pending_offer);
  s_->pending_offer.reset();
  if (auto r = s_->rtc->accept_answer(std::move(pending), *parsed); !r) return std::unexpected(Error::rtc(r.error()));

  const auto& params = s_->rtc->payload_params();
  auto video = std::find_if(params.begin(), params.end(), [&](const rtc::PayloadParams& p) {
    return p.kind == rtc::MediaKind::Video && p.name == sdp_name(*chosen);
  });
  if (video == params.end())
    return std::unexpected(Error::sdp(fmt::format("no payload type for {}", chosen->to_string())));
  s_->video_pt = video->pt;
  s_->rtx_pt = video->rtx_pt;
  s_->codec = chosen;

  if (s_->audio_mid && transport::audio_accepted(*parsed)) {
    auto opus = std::find_if(params.begin(), params.end(), [](const rtc::PayloadParams& p) {
      return p.kind == rtc::MediaKind::Audio && p.name == "opus";
    });
    if (opus != params.end()) {
      s_->audio_pt = opus->pt;
      s_->audio_accepted = true;
    }
  }
  if (auto r = s_->drain(); !r) return std::unexpected(r.error());
  return *chosen;
}

void Sender::simulate_loss(double pct) {
  s_->drop_pct = pct;
  s_->drop_state = kDropSeed;
  s_->counters.packets_dropped = 0;
}

void Sender::State::send_packet(std::span<const std::uint8_t> packet, const SocketAddr& destination) {
  if (drop_test(drop_pct, drop_state, packet)) {
    ++counters.packets_dropped;
    return;
  }
  ++counters.packets_sent;
  sockaddr_storage ss{};
  socklen_t len = destination.to_sockaddr(ss);
  // A lost send is a lost packet; the receiver's NACK or the next keyframe repairs it.
  (void)::sendto(socket.fd(), packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
}

std::expected<void, Error> Sender::State::drain() {
  base::Instant now = clock->now();
  for (;;) {
    rtc::Output out = rtc->poll_output();
    if (auto* t = std::get_if<rtc::Transmit>(&out)) {
      if (t->kind == rtc::TransmitKind::Retransmission) ++counters.retransmits;
      if (auto back = pacer.enqueue(std::move(t->contents), t->kind, t->destination, now)) {
        send_packet(*back, t->destination);
        rtc->recycle(std::move(*back));
      }
    } else if (auto* e = std::get_if<rtc::Event>(&out)) {
      events.push_back(std::move(*e));
    } else {
      timeout = std::get<base::Instant>(out);
      return {};
    }
  }
}

void Sender::State::flush() {
  base::Instant now = clock->now();
  while (auto q = pacer.pop_due(now)) {
    send_packet(q->bytes, q->destination);
    rtc->recycle(std::move(q->bytes));
  }
}

std::expected<bool, Error> Sender::write_track(std::size_t track, std::span<const std::uint8_t> data, bool keyframe,
                                               WallTime capture_time) {
  if (!s_->connected) return false;
  base::Instant now = s_->clock->now();
  auto elapsed = now > s_->started ? now - s_->started : base::Duration::zero();
  if (!s_->codec || track >= s_->mids.size()) return false;
  auto us = static_cast<std::uint64_t>(duration_cast<microseconds>(elapsed).count());
  // The wire carries the low 32 bits of the 90 kHz time; it wraps after about 13 hours.
  auto rtp_time = static_cast<std::uint32_t>(us * 9 / 100);
  auto writer = s_->rtc->writer(s_->mids[track]);
  if (!writer || !s_->rtc->can_send(now)) return false;
  if (auto r = writer->write(s_->video_pt, now, rtp_time, data, rtc::ExtensionValues{capture_time, std::nullopt}); !r)
    return std::unexpected(Error::rtc(r.error()));
  if (auto r = s_->rtc->handle_timeout(now); !r) return std::unexpected(Error::rtc(r.error()));
  ++s_->counters.video_frames;
  s_->counters.video_bytes += data.size();
  if (auto r = s_->drain(); !r) return std::unexpected(r.error());
  if (keyframe) {
    ++s_->counters.keyframes;
    s_->keyframe_mark[track] = s_->pacer.video_queued();
  }
  s_->flush();
  return true;
}

std::expected<bool, Error> Sender::write_audio(std::span<const std::uint8_t> data, std::uint64_t rtp_time,
                                               WallTime capture_time) {
  if (!s_->audio_mid || !s_->audio_accepted || !s_->connected) return false;
  base::Instant now = s_->clock->now();
  auto writer = s_->rtc->writer(*s_->audio_mid);
  if (!writer || !s_->rtc->can_send(now)) return false;
  if (auto r = writer->write(s_->audio_pt, now, static_cast<std::uint32_t>(rtp_time), data,
                             rtc::ExtensionValues{capture_time, std::nullopt});
      !r)
    return std::unexpected(Error::rtc(r.error()));
  if (auto r = s_->rtc->handle_timeout(now); !r) return std::unexpected(Error::rtc(r.error()));
  ++s_->counters.audio_packets;
  s_->counters.audio_bytes += data.size();
  if (auto r = s_->drain(); !r) return std::unexpected(r.error());
  s_->flush();
  return true;
}

std::expected<void, Error> Sender::run_until(base::Instant deadline, std::vector<SendEvent>& out) {
  for (;;) {
    s_->flush();
    base::Instant now = s_->clock->now();
    base::Instant wake = std::min(deadline, s_->timeout);
    if (!s_->pacer.empty()) wake = std::min(wake, s_->pacer.next());
    base::Duration wait = wake > now ? wake - now : base::Duration::zero();
    // At least 1 ms per turn, so that the loop never spins however much is due.
    if (wait <= milliseconds(1)) wait = milliseconds(1);

    // Sleep on the socket with the kernel's high-resolution timer. A receive time-out would be
    // rounded up to scheduler ticks (a 1 ms wait lasting 8 ms or more), which bunches paced
    // packets into bursts and starves the pacing rate.
    auto ns = duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd pfd{s_->socket.fd(), POLLIN, 0};
    int ready = ::ppoll(&pfd, 1, &ts, nullptr);
    if (ready < 0 && errno != EINTR) return std::unexpected(Error::io_errno(errno));

    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = -1;
    int err = EAGAIN;
    // Readable or in error: take what is there without blocking (a queued ICMP error shows up
    // here as a tolerated receive error).
    if (ready > 0) {
      n = ::recvfrom(s_->socket.fd(), s_->buffer.data(), s_->buffer.size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) err = errno;
    }
    if (n < 0) {
      if (err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT && err != EINTR && err != ECONNRESET &&
          err != ECONNREFUSED)
        return std::unexpected(Error::io_errno(err));
    } else if (auto source = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from))) {
      auto r = s_->rtc->handle_receive(s_->clock->now(), *source, s_->local,
                                       std::span<const std::uint8_t>(s_->buffer.data(), static_cast<std::size_t>(n)));
      if (!r) {
        // What the stack still has to say (the alert telling the peer why) leaves before the error
        // ends the call.
        (void)s_->drain();
        s_->flush();
        return std::unexpected(Error::rtc(r.error()));
      }
    }

    now = s_->clock->now();
    if (!(now < s_->timeout)) {
      if (auto r = s_->rtc->handle_timeout(now); !r) return std::unexpected(Error::rtc(r.error()));
    }
    if (auto r = s_->drain(); !r) return r;

    std::vector<rtc::Event> gathered = std::move(s_->events);
    s_->events.clear();
    for (auto& e : gathered) {
      if (std::holds_alternative<rtc::Connected>(e)) {
        s_->connected = true;
        out.push_back(SendEvent::connected());
      } else if (auto* s = std::get_if<rtc::IceStateChange>(&e)) {
        if (s->state == rtc::IceConnectionState::Disconnected) {
          s_->connected = false;
          out.push_back(SendEvent::disconnected());
        }
      } else if (auto* k = std::get_if<rtc::KeyframeRequest>(&e)) {
        auto it = std::find(s_->mids.begin(), s_->mids.end(), k->mid);
        if (it == s_->mids.end()) continue;
        auto track = static_cast<std::size_t>(it - s_->mids.begin());
        ++s_->counters.keyframe_requests;
        if (s_->keyframe_in_flight(track)) {
          ++s_->counters.requests_ignored;
          continue;
        }
        out.push_back(SendEvent::keyframe_request(track));
      }
    }
    s_->flush();
    if (!out.empty() || !(s_->clock->now() < deadline)) return {};
  }
}

}  // namespace quorvelin::transport::send
