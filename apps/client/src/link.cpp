#include "quorvelin/client/link.h"

#include <pthread.h>

#include <fmt/format.h>

#include "quorvelin/base/thread.h"
#include "quorvelin/client/audio.h"
#include "quorvelin/client/log.h"

namespace quorvelin::client::link {
namespace {

using namespace std::chrono_literals;
constexpr auto kPumpPeriod = 20ms;
constexpr auto kSlice = 5ms;
constexpr auto kReplyWait = 10s;
constexpr auto kWakeEarly = 16ms;
constexpr auto kEndReportWait = 1s;
constexpr const char* kThreadEnded = "the media thread ended";

}  // namespace

std::expected<void, transport::Error> run(transport::send::Sender& sender, const base::Receiver<ToLink>& requests,
                                          const base::Sender<FromLink>& events, std::atomic<bool>& device_missing,
                                          const audiocap::Env& audio_env, base::Clock& clock) {
  bool sending = true;
  std::optional<audio::AudioShare> share;
  // The sound stream's RTP clock, kept across sound off and on and device changes: one stream (one
  // SSRC) must not go back in time, or a receiver takes the new sound for late and drops it.
  std::optional<audio::StreamClock> stream_clock;
  auto next_pump = clock.now();
  std::vector<SendEvent> gathered;
  for (;;) {
    // 1. Every waiting request is served before the transport gets its next slice.
    for (;;) {
      auto request = requests.try_recv();
      if (!request) {
        if (request.error() == base::RecvError::Disconnected) return {};
        break;
      }
      if (auto* f = std::get_if<to_link::Frame>(&*request)) {
        // Frames go out whether sending is on or off: only the sound honours a pause.
        auto written = sender.write_track(f->track, f->data, f->keyframe, f->time);
        if (!written) return std::unexpected(written.error());
      } else if (auto* s = std::get_if<to_link::SetSending>(&*request)) {
        sending = s->on;
      } else if (auto* a = std::get_if<to_link::SetAudio>(&*request)) {
        if (share)
          if (auto c = share->clock()) stream_clock = *c;
        share.reset();  // its capture stops before anything new starts
        AudioState state;
        if (a->device.kind != AudioDevice::Kind::Off) {
          std::optional<std::string> device;
          if (a->device.kind == AudioDevice::Kind::Named) device = a->device.name;
          auto started = audio::AudioShare::start(a->synthetic, device, audio_env);
          if (started) {
            state = started->source_name();
            log(fmt::format("audio on: {}", *state));
            if (stream_clock) started->go_on_from(*stream_clock);
            share.emplace(std::move(*started));
          } else {
            log(fmt::format("no audio: {}", started.error()));
          }
        }
        device_missing.store(false, std::memory_order_relaxed);
        next_pump = clock.now();
        a->reply.send(std::move(state));
      } else if (auto* st = std::get_if<to_link::Stats>(&*request)) {
        LinkStats stats;
        stats.sender = sender.take_counters();
        if (share) {
          stats.sound = share->take_counters();
          stats.audio_source = share->system_sound() ? share->diagnostics() : std::nullopt;
        }
        st->reply.send(std::move(stats));
      }
    }

    // 2. The sound pump, every 20 ms counted from this turn's instant, so the pump's own run time
    // does not stretch the period.
    const auto now = clock.now();
    if (share && now >= next_pump) {
      next_pump = now + kPumpPeriod;
      auto pumped = share->pump(sender, sending);
      if (!pumped) return std::unexpected(pumped.error());
      device_missing.store(share->device_missing(), std::memory_order_relaxed);
    }

    // 3. One transport slice.
    auto slice_end = now + kSlice;
    if (share && next_pump < slice_end) slice_end = next_pump;
    auto ran = sender.run_until(slice_end, gathered);
    if (!ran) return std::unexpected(ran.error());

    // 4. Events to the share thread; nobody listening ends the thread.
    for (const auto& e : gathered)
      if (!events.send(from_link::Event{e})) return {};
    gathered.clear();
  }
}

std::expected<std::unique_ptr<MediaLink>, std::string> MediaLink::start(transport::send::Sender sender,
                                                                        audiocap::Env audio_env, base::Clock& clock) {
  std::unique_ptr<MediaLink> link(new MediaLink());
  auto [to_tx, to_rx] = base::channel<ToLink>();
  auto [from_tx, from_rx] = base::channel<FromLink>();
  link->clock_ = &clock;
  link->sound_ = sender.audio_accepted();
  link->device_missing_ = std::make_shared<std::atomic<bool>>(false);
  link->to_link_ = std::move(to_tx);
  link->from_link_ = std::move(from_rx);
  try {
    link->thread_ = base::start_thread([sender = std::move(sender), requests = std::move(to_rx),
                                        events = std::move(from_tx), flag = link->device_missing_,
                                        env = std::move(audio_env), &clock]() mutable {
      pthread_setname_np(pthread_self(), "media");
      // Whatever throws in here (a library that cannot get its resources) ends the share with a
      // text rather than the process.
      try {
        auto outcome = run(sender, requests, events, *flag, env, clock);
        if (!outcome) events.send(from_link::Failed{outcome.error().to_string()});
      } catch (...) {
        events.send(from_link::Failed{base::failure_text(std::current_exception(), "media error: ")});
      }
      requests.close();
      events.close();
    });
  } catch (const std::exception& e) {
    const auto* refused = dynamic_cast<const std::system_error*>(&e);
    return std::unexpected(fmt::format("can't start the media thread: {}",
                                       refused ? refused->code().message() : base::failure_text(e, "")));
  }
  return link;
}

MediaLink::~MediaLink() {
  to_link_.close();
  if (thread_.joinable()) thread_.join();
}

std::string MediaLink::ended_text() {
  // The thread may still be on its way out (a reply dropped while it unwinds): its last report
  // comes before it closes the channel, so wait for that close, briefly.
  const auto limit = base::os_deadline(*clock_, clock_->now() + kEndReportWait);
  for (;;) {
    auto m = from_link_.recv_until(limit);
    if (!m) return kThreadEnded;
    if (auto* f = std::get_if<from_link::Failed>(&*m)) return failed(f->text).error();
  }
}

std::unexpected<std::string> MediaLink::failed(std::string text) {
  // Nothing follows the report but the close; a caller that went on at once could otherwise find
  // the thread still there, with nothing to say.
  const auto limit = base::os_deadline(*clock_, clock_->now() + kEndReportWait);
  while (from_link_.recv_until(limit)) {
  }
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> MediaLink::send(ToLink request) {
  if (!to_link_.send(std::move(request))) return std::unexpected(ended_text());
  return {};
}

std::expected<void, std::string> MediaLink::write_track(size_t track, std::span<const uint8_t> bytes, bool keyframe,
                                                        WallTime time) {
  return send(to_link::Frame{std::vector<uint8_t>(bytes.begin(), bytes.end()), time, track, keyframe});
}

template <typename T>
std::expected<T, std::string> MediaLink::ask(ToLink request, base::Receiver<T>& reply) {
  if (auto sent = send(std::move(request)); !sent) return std::unexpected(sent.error());
  auto answer = reply.recv_for(kReplyWait);
  if (!answer) return std::unexpected(ended_text());
  return std::move(*answer);
}

std::expected<AudioState, std::string> MediaLink::set_audio(bool synthetic, AudioDevice device) {
  auto [tx, rx] = base::channel<AudioState>();
  return ask<AudioState>(to_link::SetAudio{synthetic, std::move(device), std::move(tx)}, rx);
}

std::expected<LinkStats, std::string> MediaLink::take_stats() {
  auto [tx, rx] = base::channel<LinkStats>();
  return ask<LinkStats>(to_link::Stats{std::move(tx)}, rx);
}

std::expected<void, std::string> MediaLink::wait(base::Instant until, std::vector<SendEvent>& events) {
  const auto now = clock_->now();
  const auto budget = until - now > kWakeEarly ? until - now - kWakeEarly : base::Duration::zero();
  auto first = from_link_.recv_until(base::os_deadline(*clock_, now + budget));
  if (first) {
    if (auto* f = std::get_if<from_link::Failed>(&*first)) return failed(f->text);
    events.push_back(std::get<from_link::Event>(*first).event);
    // Whatever else is queued comes along; the rest of the time is not slept.
    for (;;) {
      auto m = from_link_.try_recv();
      if (!m) {
        if (m.error() == base::RecvError::Disconnected) return std::unexpected(std::string(kThreadEnded));
        return {};
      }
      if (auto* f = std::get_if<from_link::Failed>(&*m)) return failed(f->text);
      events.push_back(std::get<from_link::Event>(*m).event);
    }
  }
  if (first.error() == base::RecvError::Disconnected) return std::unexpected(std::string(kThreadEnded));
  clock_->sleep_until(until);
  for (;;) {
    auto m = from_link_.try_recv();
    if (!m) return {};
    if (auto* f = std::get_if<from_link::Failed>(&*m)) return failed(f->text);
    events.push_back(std::get<from_link::Event>(*m).event);
  }
}

}  // namespace quorvelin::client::link
