// The two periodic duties of the loop: the load tick every second (sound device, CPU, the ladder)
// and the statistics line every ten seconds.
#include <fmt/format.h>

#include "session.h"

namespace quorvelin::client::share {
namespace {

using adapt::budget::Ladder;

// Fractional conversions, so the busy share and the average encode times keep sub-millisecond
// detail that integer duration counts would cut off.
double ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double secs(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void Session::load_tick() {
  // Stepped from the previous due instant rather than from now, so a late tick does not push every
  // later tick back.
  next_tick_ += std::chrono::seconds(1);
  // The sound device.
  if (sound_) {
    const bool missing = link_->device_missing();
    // Only a change is logged and sent, so a device that stays missing is reported once, not every
    // second.
    if (missing != device_missing_shown_) {
      log(missing ? "audio device not connected; waiting for it" : "audio device back");
      in_.on_event(audio_event(true, sound_, missing));
      device_missing_shown_ = missing;
    }
  } else if (device_missing_shown_) {
    log("audio device back");
    in_.on_event(audio_event(true, std::nullopt, false));
    device_missing_shown_ = false;
  }
  // The load.
  const double cpu = tick_meter_->core_pct();
  const double machine = tick_meter_->machine_pct();
  const Profile profile = video_mode_->profile();
  if (!profile.screen && !in_.options.no_ladder) {
    const Profile lp = Ladder::apply(ladder_->level(), profile);
    const double nominal = 1.0 / std::max<uint32_t>(lp.fps, 1);
    const double measured = frames_this_second_ < 2 ? 1.0 : 1.0 / frames_this_second_;
    // The frame period is the longer of the nominal and the measured one; fewer than 2 frames
    // counts as one second. At 30 fps with 10 frames this second, the period is 0.1 s, and a
    // longest encode of 50 ms gives busy 0.5.
    const double period = std::max(nominal, measured);
    const double busy = secs(longest_encode_) / period;
    if (auto step = ladder_->on_load(turn_now_, {.cpu = cpu, .machine = machine, .busy = busy})) {
      const Profile stepped = Ladder::apply(step->level, profile);
      log(fmt::format("ladder step {} ({}: {:.0f}% of one core, machine {:.0f}%): video now {}x{} at most, {} fps",
                      step->level, step->reason, cpu, machine, stepped.max_width, stepped.max_height, stepped.fps));
      recompute_converter_max();
      recompute_poll_rate();  // the frame clock keeps its next instant
    }
  }
  // Cleared after the ladder check, so each tick weighs only the last second's frames and longest
  // encode.
  frames_this_second_ = 0;
  longest_encode_ = base::Duration::zero();
}

std::optional<End> Session::statistics() {
  next_stats_ += std::chrono::seconds(10);
  auto stats = link_->take_stats();
  // A failure to take the statistics ends the share with the sender's error.
  if (!stats) return std::unexpected(Error(stats.error()));

  std::string size = "-";
  if (main_encoder_) {
    const auto [w, h] = main_encoder_->size();
    size = fmt::format("{}x{}", w, h);
  }
  std::string track;
  const media_types::VideoEncoder* track_encoder = track_->encoder();
  // A track with frames counted but no encoder any more still gets a line, with size 0x0.
  if (track_frames_ > 0 || track_encoder) {
    const auto [w, h] = track_encoder ? track_encoder->size() : std::pair<uint32_t, uint32_t>{0, 0};
    // Counts cover ten seconds, hence the division by 10; dividing by at least one frame gives 0
    // ms for an empty window.
    track = fmt::format(" video-track {}x{} fps={:.1f} encode avg={:.1f}ms", w, h, track_frames_ / 10.0,
                        ms(track_encode_time_) / static_cast<double>(std::max<uint64_t>(track_frames_, 1)));
  }
  const std::string step = video_mode_->profile().screen ? "" : fmt::format(" ladder step {}", ladder_->level());
  std::string audio;
  if (stats->audio_source) {
    std::string diagnostics;
    // The source's diagnostics are shown only when it has some and nothing was captured.
    if (*stats->audio_source && stats->sound.captured == 0) diagnostics = fmt::format(" [{}]", **stats->audio_source);
    // Bytes over ten seconds to kbps: 125000 bytes x 8 / 1000 / 10 = 100 kbps.
    audio = fmt::format("; audio {} frames captured, {} sent, {:.0f} kbps{}", stats->sound.captured, stats->sound.sent,
                        static_cast<double>(stats->sender.audio_bytes) * 8 / 1000 / 10, diagnostics);
  }
  log(fmt::format(
      "stats: {} fps={:.1f}{} kbps={:.0f} keyframes={} (repeated {}) requests={} (ignored {}) encode avg={:.1f}ms "
      "retransmits={} dropped={} cpu={:.1f}% of one core{}{}",
      size, main_frames_ / 10.0, track, static_cast<double>(stats->sender.video_bytes) * 8 / 1000 / 10, main_keyframes_,
      repeated_keyframes_, stats->sender.keyframe_requests, stats->sender.requests_ignored,
      ms(main_encode_time_) / static_cast<double>(std::max<uint64_t>(main_frames_, 1)), stats->sender.retransmits,
      stats->sender.packets_dropped, stats_meter_->core_pct(), step, audio));
  // Reset so that the next line covers only its own ten seconds.
  main_frames_ = main_keyframes_ = repeated_keyframes_ = track_frames_ = 0;
  main_encode_time_ = track_encode_time_ = base::Duration::zero();
  return std::nullopt;
}

}  // namespace quorvelin::client::share
