#include "quorvelin/transport/send.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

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

Sender::Sender(base::Clock& clock, base::Instant now)
    : started_(now), timeout_(now), pacer_(now), buffer_(kReceiveBuffer), clock_(&clock) {}
Sender::Sender(Sender&&) noexcept = default;
Sender& Sender::operator=(Sender&&) noexcept = default;
Sender::~Sender() = default;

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

  Sender s(clock, now);
  s.local_ = *local;
  s.socket_ = std::move(*socket);
  s.rtc_ = std::move(*session);
  s.offer_ = std::move(offer->first);
  s.pending_offer_.emplace(std::move(offer->second));
  s.keyframe_mark_.assign(mids.size(), std::nullopt);
  s.mids_ = std::move(mids);
  s.audio_mid_ = std::move(audio_mid);
  s.codecs_.assign(codecs.begin(), codecs.end());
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
    if (c && std::find(codecs_.begin(), codecs_.end(), *c) != codecs_.end()) {
      chosen = *c;
      break;
    }
  }
  if (!chosen) {
    std::vector<VideoCodec> supported;
    for (const auto& n : names)
      if (auto c = VideoCodec::from_name(n); c && std::find(supported.begin(), supported.end(), *c) == supported.end())
        supported.push_back(*c);
    return std::unexpected(Error(Error::NoCommonCodec{offered_names(codecs_), std::move(supported)}));
  }
  if (!pending_offer_) return std::unexpected(Error(Error::NotStarted{}));
  rtc::PendingOffer pending = std::move(*pending_offer_);
  pending_offer_.reset();
  if (auto r = rtc_->accept_answer(std::move(pending), *parsed); !r) return std::unexpected(Error::rtc(r.error()));

  const auto& params = rtc_->payload_params();
  auto video = std::find_if(params.begin(), params.end(), [&](const rtc::PayloadParams& p) {
    return p.kind == rtc::MediaKind::Video && p.name == sdp_name(*chosen);
  });
  if (video == params.end())
    return std::unexpected(Error::sdp(fmt::format("no payload type for {}", chosen->to_string())));
  video_pt_ = video->pt;
  rtx_pt_ = video->rtx_pt;
  codec_ = chosen;

  if (audio_mid_ && transport::audio_accepted(*parsed)) {
    auto opus = std::find_if(params.begin(), params.end(), [](const rtc::PayloadParams& p) {
      return p.kind == rtc::MediaKind::Audio && p.name == "opus";
    });
    if (opus != params.end()) {
      audio_pt_ = opus->pt;
      audio_accepted_ = true;
    }
  }
  if (auto r = drain(); !r) return std::unexpected(r.error());
  return *chosen;
}

void Sender::simulate_loss(double pct) {
  drop_pct_ = pct;
  drop_state_ = kDropSeed;
  counters_.packets_dropped = 0;
}

void Sender::send_packet(std::span<const std::uint8_t> packet, const SocketAddr& destination) {
  if (drop_test(drop_pct_, drop_state_, packet)) {
    ++counters_.packets_dropped;
    return;
  }
  ++counters_.packets_sent;
  sockaddr_storage ss{};
  socklen_t len = destination.to_sockaddr(ss);
  // A lost send is a lost packet; the receiver's NACK or the next keyframe repairs it.
  (void)::sendto(socket_.fd(), packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
}

std::expected<void, Error> Sender::drain() {
  base::Instant now = clock_->now();
  for (;;) {
    rtc::Output out = rtc_->poll_output();
    if (auto* t = std::get_if<rtc::Transmit>(&out)) {
      if (t->kind == rtc::TransmitKind::Retransmission) ++counters_.retransmits;
      if (auto back = pacer_.offer(t->contents, t->kind, t->destination, now)) send_packet(*back, t->destination);
    } else if (auto* e = std::get_if<rtc::Event>(&out)) {
      events_.push_back(std::move(*e));
    } else {
      timeout_ = std::get<base::Instant>(out);
      return {};
    }
  }
}

void Sender::flush() {
  base::Instant now = clock_->now();
  while (auto q = pacer_.pop_due(now)) {
    send_packet(q->bytes, q->destination);
    pacer_.recycle(std::move(q->bytes));
  }
}

std::expected<bool, Error> Sender::write_track(std::size_t track, std::span<const std::uint8_t> data, bool keyframe,
                                               WallTime capture_time) {
  if (!connected_) return false;
  base::Instant now = clock_->now();
  auto elapsed = now > started_ ? now - started_ : base::Duration::zero();
  if (!codec_ || track >= mids_.size()) return false;
  auto us = static_cast<std::uint64_t>(duration_cast<microseconds>(elapsed).count());
  // The wire carries the low 32 bits of the 90 kHz time; it wraps after about 13 hours.
  auto rtp_time = static_cast<std::uint32_t>(us * 9 / 100);
  auto writer = rtc_->writer(mids_[track]);
  if (!writer || !rtc_->can_send(now)) return false;
  if (auto r = writer->write(video_pt_, now, rtp_time, data, rtc::ExtensionValues{capture_time, std::nullopt}); !r)
    return std::unexpected(Error::rtc(r.error()));
  if (auto r = rtc_->handle_timeout(now); !r) return std::unexpected(Error::rtc(r.error()));
  ++counters_.video_frames;
  counters_.video_bytes += data.size();
  if (auto r = drain(); !r) return std::unexpected(r.error());
  if (keyframe) {
    ++counters_.keyframes;
    keyframe_mark_[track] = pacer_.video_queued();
  }
  flush();
  return true;
}

std::expected<bool, Error> Sender::write_audio(std::span<const std::uint8_t> data, std::uint64_t rtp_time,
                                               WallTime capture_time) {
  if (!audio_mid_ || !audio_accepted_ || !connected_) return false;
  base::Instant now = clock_->now();
  auto writer = rtc_->writer(*audio_mid_);
  if (!writer || !rtc_->can_send(now)) return false;
  if (auto r = writer->write(audio_pt_, now, static_cast<std::uint32_t>(rtp_time), data,
                             rtc::ExtensionValues{capture_time, std::nullopt});
      !r)
    return std::unexpected(Error::rtc(r.error()));
  if (auto r = rtc_->handle_timeout(now); !r) return std::unexpected(Error::rtc(r.error()));
  ++counters_.audio_packets;
  counters_.audio_bytes += data.size();
  if (auto r = drain(); !r) return std::unexpected(r.error());
  flush();
  return true;
}

std::expected<void, Error> Sender::run_until(base::Instant deadline, std::vector<SendEvent>& out) {
  for (;;) {
    flush();
    base::Instant now = clock_->now();
    base::Instant wake = std::min(deadline, timeout_);
    if (!pacer_.empty()) wake = std::min(wake, pacer_.next());
    base::Duration wait = wake > now ? wake - now : base::Duration::zero();
    // At least 1 ms per turn, so that the loop never spins however much is due.
    if (wait <= milliseconds(1)) wait = milliseconds(1);

    // Sleep on the socket with the kernel's high-resolution timer. A receive time-out would be
    // rounded up to scheduler ticks (a 1 ms wait lasting 8 ms or more), which bunches paced
    // packets into bursts and starves the pacing rate.
    auto ns = duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd pfd{socket_.fd(), POLLIN, 0};
    int ready = ::ppoll(&pfd, 1, &ts, nullptr);
    if (ready < 0 && errno != EINTR) return std::unexpected(Error::io_errno(errno));

    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = -1;
    int err = EAGAIN;
    // Readable or in error: take what is there without blocking (a queued ICMP error shows up
    // here as a tolerated receive error).
    if (ready > 0) {
      n = ::recvfrom(socket_.fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                     &from_len);
      if (n < 0) err = errno;
    }
    if (n < 0) {
      if (err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT && err != EINTR && err != ECONNRESET &&
          err != ECONNREFUSED)
        return std::unexpected(Error::io_errno(err));
    } else if (auto source = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from))) {
      auto r = rtc_->handle_receive(clock_->now(), *source, local_,
                                    std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
      if (!r) {
        // What the stack still has to say (the alert telling the peer why) leaves before the error
        // ends the call.
        (void)drain();
        flush();
        return std::unexpected(Error::rtc(r.error()));
      }
    }

    now = clock_->now();
    if (!(now < timeout_)) {
      if (auto r = rtc_->handle_timeout(now); !r) return std::unexpected(Error::rtc(r.error()));
    }
    if (auto r = drain(); !r) return r;

    std::vector<rtc::Event> gathered = std::move(events_);
    events_.clear();
    for (auto& e : gathered) {
      if (std::holds_alternative<rtc::Connected>(e)) {
        connected_ = true;
        out.push_back(SendEvent::connected());
      } else if (auto* s = std::get_if<rtc::IceStateChange>(&e)) {
        if (s->state == rtc::IceConnectionState::Disconnected) {
          connected_ = false;
          out.push_back(SendEvent::disconnected());
        }
      } else if (auto* k = std::get_if<rtc::KeyframeRequest>(&e)) {
        auto it = std::find(mids_.begin(), mids_.end(), k->mid);
        if (it == mids_.end()) continue;
        auto track = static_cast<std::size_t>(it - mids_.begin());
        ++counters_.keyframe_requests;
        if (keyframe_in_flight(track)) {
          ++counters_.requests_ignored;
          continue;
        }
        out.push_back(SendEvent::keyframe_request(track));
      }
    }
    flush();
    if (!out.empty() || !(clock_->now() < deadline)) return {};
  }
}

}  // namespace quorvelin::transport::send
