// Share session start-up: source, keep-awake, media sender, offer and answer, media connection,
// media thread, sound, adaptation state, then the loop.
#include <fmt/format.h>

#include "quorvelin/capture/sck.h"
#include "quorvelin/capture/synthetic.h"
#include "session.h"

namespace quorvelin::client::share {
namespace {

using namespace std::chrono_literals;
constexpr auto kAnswerWait = 10s;
constexpr auto kConnectWait = 10s;
constexpr auto kConnectSlice = 50ms;
constexpr std::string_view kMediaDidntConnect =
    "media didn't connect (is UDP 47802 allowed through the room's firewall?)";
constexpr std::string_view kKeepAwakeReason = "Sharing the screen to a room";

std::chrono::milliseconds remaining(base::Instant deadline, base::Instant now) {
  if (now >= deadline) return 0ms;
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

std::string_view mode_name(EffectiveMode m) { return m == EffectiveMode::SecondTrack ? "b" : "a"; }

}  // namespace

link::AudioDevice device_for(const std::optional<std::string>& choice) {
  return choice ? link::AudioDevice::named(*choice) : link::AudioDevice::system_default();
}

rtc::IpAddr media_address(const asio::ip::tcp::endpoint& room) {
  rtc::IpAddr ip;
  const auto a = room.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return rtc::IpAddr::v4(b[0], b[1], b[2], b[3]);
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return rtc::IpAddr::v4(b[0], b[1], b[2], b[3]);
  }
  ip.v6 = true;
  const auto b = v6.to_bytes();
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return ip;
}

std::expected<std::unique_ptr<capture::CaptureSource>, capture::Error> open_configured_source(
    const Options& options, const std::function<bool()>& cancel, base::Clock& clock) {
  if (options.source == Source::Synthetic) {
    const auto scenario = static_cast<capture::synthetic::Scenario>(options.scenario);
    auto source = capture::synthetic::Synthetic::create(scenario, 2880, 1800, clock);
    if (!source) return std::unexpected(source.error());
    (*source)->set_scale(2.0f);
    return std::unique_ptr<capture::CaptureSource>(std::move(*source));
  }
  return capture::native_or_cancel(options.display, cancel);
}

bool stop_requested(const base::Receiver<Command>& commands) {
  while (auto c = commands.try_recv())
    if (std::holds_alternative<command::Stop>(*c)) return true;
  return false;
}

Event audio_event(bool available, const std::optional<std::string>& device, bool waiting) {
  return event::Audio{.device = device, .available = available, .on = device.has_value(), .waiting = waiting};
}

Session::Session(const SessionInputs& in) : in_(in) {}

std::optional<End> Session::start(const asio::ip::tcp::endpoint& room_address) {
  const Options& o = in_.options;
  // Stop is taken between the steps as well as in the waits: a Stop that comes during a step ends
  // the share as soon as that step is over, not at the next wait, which may be seconds of steps
  // away on a busy machine.
  const auto stopped = [this]() -> std::optional<End> {
    if (stop_requested(in_.commands)) return End(std::string("stopped"));
    return std::nullopt;
  };
  if (auto end = stopped()) return end;
  // Video mode b needs a room that shows a second track; otherwise the whole stream switches.
  mode_ = o.video_mode == VideoModeArg::Off ? EffectiveMode::Off
          : o.video_mode == VideoModeArg::A ? EffectiveMode::WholeStream
                                            : EffectiveMode::SecondTrack;
  if (mode_ == EffectiveMode::SecondTrack && in_.video_tracks < 2) {
    log("the room shows one video track (an older server); video mode a instead of b");
    mode_ = EffectiveMode::WholeStream;
  }
  optimize_video_ = o.optimize_video;
  // Conversion always runs on the CPU here.
  if (o.convert == Convert::Gpu) log("GPU conversion is Windows-only; converting on the CPU");
  // The source inside the capture pipeline.
  if (auto end = open_source()) return end;
  if (auto end = stopped()) return end;
  // Keep-awake; a refusal is not worth ending the share for.
  if (auto held = power::KeepAwake::start(kKeepAwakeReason, in_.services.power()))
    keep_awake_.emplace(std::move(*held));
  else log(fmt::format("can't keep the computer awake while sharing: {}", held.error()));
  if (auto end = stopped()) return end;
  // The media sender, offering the agreed codec alone.
  MediaRequest request{.room = media_address(room_address),
                       .codecs = {in_.codec},
                       .tracks = mode_ == EffectiveMode::SecondTrack ? size_t{2} : size_t{1},
                       .audio = in_.room_audio,
                       .drop_pct = o.drop_pct};
  auto media = in_.services.create_media(request);
  if (!media) return std::unexpected(media.error());
  media_ = std::move(*media);
  log(fmt::format("media from udp {}", media_->local_address()));
  if (auto end = stopped()) return end;
  // The offer; a closed control channel shows up in the answer wait.
  in_.room.send(control::to_room::Offer{media_->offer()});
  if (auto end = wait_for_answer()) return end;
  if (auto end = wait_for_media()) return end;
  // The media thread takes the sender.
  log("media connected; sharing");
  auto started = media_->start_link();
  if (!started) return std::unexpected(started.error());
  link_ = std::move(*started);
  media_.reset();
  // The room and the app hear that the share is on.
  in_.room.send(control::to_room::State{protocol::ShareState::Sharing});
  in_.on_event(event::Sharing{});
  if (auto end = start_sound()) return end;
  build_adaptation();
  return std::nullopt;
}

std::optional<End> Session::open_source() {
  const auto cancel = [this] { return stop_requested(in_.commands); };
  auto source = in_.services.open_source(in_.options, cancel);
  if (!source) {
    if (source.error().kind() == capture::Error::Kind::Cancelled) return End(std::string("stopped"));
    return std::unexpected(Error::from(source.error()));
  }
  const std::string description = (*source)->description();
  pipeline_.emplace(std::move(*source), in_.services.clock());
  log(fmt::format("capturing {}", fmt::format("{} (CPU convert)", description)));
  return std::nullopt;
}

std::optional<End> Session::wait_for_answer() {
  const base::Instant deadline = now() + kAnswerWait;
  for (;;) {
    auto outcome = in_.room.next(in_.commands, remaining(deadline, now()));
    if (auto* failed = std::get_if<Room::Failed>(&outcome)) return std::unexpected(Error(failed->error));
    if (std::holds_alternative<Room::Stopped>(outcome)) return End(std::string("stopped"));
    auto& report = std::get<control::FromRoom>(outcome).value;
    if (auto* view = std::get_if<control::from_room::View>(&report)) {
      view_ = *view;
    } else if (auto* ended = std::get_if<control::from_room::Ended>(&report)) {
      return std::unexpected(Error(ended->reason));
    } else if (auto* answer = std::get_if<control::from_room::Answer>(&report)) {
      if (auto accepted = media_->accept_answer(answer->sdp); !accepted) return std::unexpected(accepted.error());
      return std::nullopt;
    }
    // A second Paired changes nothing.
  }
}

std::optional<End> Session::wait_for_media() {
  events_.clear();
  const base::Instant deadline = now() + kConnectWait;
  while (!media_->connected()) {
    const base::Instant t = now();
    if (t >= deadline) return std::unexpected(Error(std::string(kMediaDidntConnect)));
    if (stop_requested(in_.commands)) return End(std::string("stopped"));
    // The room may end the share or size its view while the media connects; an end here is the
    // room's answer to why the share cannot go on, so it is shown rather than a media time-out.
    while (auto report = in_.room.try_next()) {
      if (auto* ended = std::get_if<control::from_room::Ended>(&report->value))
        return std::unexpected(Error(ended->reason));
      if (auto* view = std::get_if<control::from_room::View>(&report->value)) view_ = *view;
    }
    if (auto ran = media_->run_until(t + kConnectSlice, events_); !ran) return std::unexpected(ran.error());
  }
  events_.clear();
  return std::nullopt;
}

std::optional<End> Session::start_sound() {
  const bool carries = link_->sound();
  device_choice_ = in_.options.audio_choice();
  if (!carries) {
    log("the room doesn't play audio (an older server); sharing video only");
  } else if (in_.options.audio == OnOff::Off) {
    in_.room.send(control::to_room::Audio{false});
    log("audio off");
  } else {
    auto reply = link_->set_audio(in_.options.source == Source::Synthetic, device_for(device_choice_));
    if (!reply) return std::unexpected(Error(reply.error()));
    sound_ = std::move(*reply);
  }
  in_.on_event(audio_event(carries, sound_, false));
  return std::nullopt;
}

void Session::build_adaptation() {
  const Options& o = in_.options;
  // Refresh (its defaults are the session's), video mode, budget and ladder, second track.
  refresh_ = adapt::refresh::KeyframeRefresh{};
  video_mode_.emplace(screen_profile(o), mode_ != EffectiveMode::Off);
  video_mode_->set_forced(optimize_video_);
  cores_ = in_.services.system_info()->physical_cores();
  budget_ = adapt::budget::cpu_budget(cores_, optimize_video_);
  ladder_.emplace(ladder_settings(budget_, optimize_video_));
  track_.emplace(in_.codec, media_types::Vp8Tuning{.cpu_used = o.cpu_used}, in_.services.encoder_factory());
  const uint32_t cores = std::max<uint32_t>(cores_.value_or(1), 1);
  // What the share starts with, for the log.
  if (optimize_video_)
    log(fmt::format("optimize for video on: {}; budget {:.0f}% of one core ({} physical cores)",
                    adapt::budget::Ladder::apply(1, video_mode_->profile()), budget_, cores));
  if (mode_ != EffectiveMode::Off)
    log(fmt::format("video mode {}: budget {:.0f}% of one core ({} physical cores){}", mode_name(mode_), budget_, cores,
                    o.no_ladder ? "; ladder off" : ""));
  // The converter maximum. It is set from the profile even before the room sends a view, so a
  // share that starts with optimize for video on never encodes above the video profile's size.
  const convert::Size max = converter_max(current_profile(), view_);
  if (max != converter_max_) {
    size_changed_ = pipeline_->converter().set_max(max.width, max.height);
    converter_max_ = max;
  }
  // Meters, detector, clocks.
  tick_meter_.emplace(in_.services.system_info(), in_.services.clock());
  stats_meter_.emplace(in_.services.system_info(), in_.services.clock());
  start_ = now();
  detector_.emplace(capture::video::VideoDetector::starting_at(start_));
  if (auto limit = o.time_limit()) limit_ = start_ + *limit;
  recompute_poll_rate();
  next_frame_ = start_;
  next_tick_ = start_ + std::chrono::seconds(1);
  next_stats_ = start_ + std::chrono::seconds(10);
}

Outcome share(const Options& options, const asio::ip::tcp::endpoint& room_address, media_types::VideoCodec codec,
              uint32_t video_tracks, bool room_audio, RoomPort& room, const base::Receiver<Command>& commands,
              const EventCallback& on_event, Services& services) {
  Session session(SessionInputs{.options = options,
                                .codec = codec,
                                .video_tracks = video_tracks,
                                .room_audio = room_audio,
                                .room = room,
                                .commands = commands,
                                .on_event = on_event,
                                .services = services});
  if (auto end = session.start(room_address)) return *end;
  return session.run();
}

}  // namespace quorvelin::client::share
