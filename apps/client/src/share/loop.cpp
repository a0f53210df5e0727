// The share frame loop: time limit, the room's messages, the user's commands, the frame turn, the
// load tick and the statistics when due, then one wait in the media link.
#include <fmt/format.h>

#include "quorvelin/base/overloaded.h"
#include "session.h"

namespace quorvelin::client::share {
// Runs turns back to back; the session's result is whatever end a turn first returns, so every way
// out of a session passes through one of turn's returns.
End Session::run() {
  for (;;)
    if (auto end = turn()) return std::move(*end);
}

std::optional<End> Session::turn() {
  // The clock is read once per turn, so the limit check, the three due checks and
  // set_optimize_video's reset of next_frame_ all compare against the same instant.
  turn_now_ = now();
  // The time limit is checked first, so a session past its limit ends before it reads any message
  // or command queued during the last wait.
  if (limit_ && turn_now_ >= *limit_) {
    log("time's up");
    return End(std::string("time's up"));
  }
  // Room messages and then user commands are handled before the frame turn, so a Pause, a Stop or
  // a new view takes effect before this turn's encode.
  if (auto end = read_room()) return end;
  if (auto end = apply_commands()) return end;
  // Each duty runs only once its own deadline has passed; a turn that comes back from wait before
  // any deadline skips all three and goes straight back to wait.
  if (turn_now_ >= next_frame_)
    if (auto end = frame_turn()) return end;
  if (turn_now_ >= next_tick_) load_tick();
  if (turn_now_ >= next_stats_)
    if (auto end = statistics()) return end;
  // wait sleeps to the earliest deadline, so the next turn normally finds at least one duty due.
  return wait();
}

std::optional<End> Session::read_room() {
  // Drains every queued message without blocking. A View replaces the stored view; Ended returns
  // at once and leaves any later messages unread.
  while (auto report = in_.room.try_next()) {
    if (auto* view = std::get_if<control::from_room::View>(&report->value)) {
      log(fmt::format("room view {}x{}", view->width, view->height));
      view_ = *view;
      // The new view can change the converter's maximum; for example, a 1280x720 view under a
      // 1920x1080 profile clamps it to 1280x720.
      recompute_converter_max();
    } else if (auto* ended = std::get_if<control::from_room::Ended>(&report->value)) {
      log(ended->reason);
      return End(ended->reason);
    }
    // Paired and Answer have nothing left to say.
  }
  return std::nullopt;
}

std::optional<End> Session::apply_commands() {
  // Compares sound before and after each command, so the room and the app hear of audio turning on
  // or off only when it actually changed, whichever command caused the change.
  while (auto c = in_.commands.try_recv()) {
    const bool was_on = sound_.has_value();
    if (auto end = apply(*c)) return end;
    const bool is_on = sound_.has_value();
    if (was_on && !is_on) {
      log("audio off");
      in_.room.send(control::to_room::Audio{false});
      in_.on_event(audio_event(link_->sound(), std::nullopt, false));
      device_missing_shown_ = false;
    } else if (!was_on && is_on) {
      in_.room.send(control::to_room::Audio{true});
      in_.on_event(audio_event(link_->sound(), sound_, false));
      device_missing_shown_ = false;
    }
  }
  return std::nullopt;
}

std::optional<End> Session::apply(const Command& command) {
  // Commands that would change nothing return none with no side effects: Pause while paused,
  // Resume while sending, SetAudio to the current state, the same device, or the same optimize
  // setting. A link failure becomes an Error end.
  const auto failed = [](const std::string& text) -> std::optional<End> { return std::unexpected(Error(text)); };
  return std::visit(base::Overloaded{
                        [&](const command::Pause&) -> std::optional<End> {
                          if (!sending_) return std::nullopt;
                          // sending_ is flipped only after the link accepted the change, so if the
                          // send fails the session stays as it was and the room is not told.
                          if (auto sent = link_->send(link::to_link::SetSending{false}); !sent)
                            return failed(sent.error());
                          in_.room.send(control::to_room::State{protocol::ShareState::Paused});
                          log("paused");
                          in_.on_event(event::Paused{});
                          sending_ = false;
                          return std::nullopt;
                        },
                        [&](const command::Resume&) -> std::optional<End> {
                          if (sending_) return std::nullopt;
                          if (auto sent = link_->send(link::to_link::SetSending{true}); !sent)
                            return failed(sent.error());
                          in_.room.send(control::to_room::State{protocol::ShareState::Sharing});
                          log("sharing");
                          in_.on_event(event::Sharing{});
                          sending_ = true;
                          size_changed_ = true;  // the next frame turn encodes the current picture
                          return std::nullopt;
                        },
                        [&](const command::Stop&) -> std::optional<End> {
                          // Stop tells the room NotSharing and ends the session; it makes no call
                          // to the link.
                          in_.room.send(control::to_room::State{protocol::ShareState::NotSharing});
                          log("stopping");
                          return End(std::string("stopped"));
                        },
                        [&](const command::SetAudio& c) -> std::optional<End> {
                          if (!link_->sound()) {
                            log("the room doesn't play audio");
                            return std::nullopt;
                          }
                          // The test is against sound_, which is whether audio actually runs, so
                          // asking for on after a start that failed tries to start again.
                          if (c.on == sound_.has_value()) return std::nullopt;
                          return switch_audio(c.on);
                        },
                        [&](const command::ToggleAudio&) -> std::optional<End> {
                          if (!link_->sound()) {
                            log("the room doesn't play audio");
                            return std::nullopt;
                          }
                          return switch_audio(!sound_.has_value());
                        },
                        [&](const command::SetAudioDevice& c) -> std::optional<End> {
                          if (!link_->sound()) {
                            log("the room doesn't play audio");
                            // The choice is stored even without room audio, and the app gets no
                            // audio event.
                            device_choice_ = c.device;
                            return std::nullopt;
                          }
                          if (c.device == device_choice_) return std::nullopt;
                          device_choice_ = c.device;
                          // Only a running capture is moved to the new device; while sound is off
                          // the choice waits for the next switch_audio.
                          if (sound_) {
                            auto reply = link_->set_audio(in_.options.source == Source::Synthetic,
                                                          device_for(device_choice_));
                            if (!reply) return failed(reply.error());
                            sound_ = std::move(*reply);
                          }
                          in_.on_event(audio_event(true, sound_, false));
                          return std::nullopt;
                        },
                        [&](const command::SetOptimizeVideo& c) -> std::optional<End> {
                          if (c.on == optimize_video_) return std::nullopt;
                          return set_optimize_video(c.on);
                        },
                        [&](const command::ToggleOptimizeVideo&) -> std::optional<End> {
                          return set_optimize_video(!optimize_video_);
                        },
                    },
                    command);
}

std::optional<End> Session::switch_audio(bool on) {
  // Turning off passes AudioDevice::off(); turning on uses the stored choice, and no choice means
  // the system default.
  auto reply = link_->set_audio(in_.options.source == Source::Synthetic,
                                on ? device_for(device_choice_) : link::AudioDevice::off());
  if (!reply) return std::unexpected(Error(reply.error()));
  sound_ = std::move(*reply);
  // Sound that was asked for but could not start leaves sound off; the app, which may already show
  // it on, is told so.
  if (on && !sound_) in_.on_event(audio_event(true, std::nullopt, false));
  return std::nullopt;
}

std::optional<End> Session::set_optimize_video(bool on) {
  // The order matters. The forced mode and the budget come first because ladder_settings takes the
  // new budget. The converter maximum and the poll rate are then worked out from the new profile
  // and the fresh ladder.
  optimize_video_ = on;
  video_mode_->set_forced(on);
  recompute_budget();
  ladder_.emplace(ladder_settings(budget_, on));
  const Profile selected = video_mode_->profile();
  if (selected.screen) log(fmt::format("optimize for video {}: back to normal settings", on ? "on" : "off"));
  else
    log(fmt::format("optimize for video {}: {}; budget {:.0f}% of one core", on ? "on" : "off",
                    adapt::budget::Ladder::apply(1, selected), budget_));
  // With optimize off, second-track mode puts the masked copy back on the main track
  // (masks_main_track).
  if (!on && mode_ == EffectiveMode::SecondTrack) masked_.reset();  // rebuilt whole at its next update
  recompute_converter_max();
  recompute_poll_rate();
  // Makes the frame turn due in this same turn, and size_changed_ makes it encode the new
  // settings.
  next_frame_ = turn_now_;
  size_changed_ = true;
  return std::nullopt;
}

std::optional<End> Session::wait() {
  // For example, with the frame due in 16 ms, the tick in 200 ms and the statistics in 1 s, the
  // link is asked to wait until the frame deadline; a set limit can only bring that earlier.
  base::Instant until = std::min({next_frame_, next_tick_, next_stats_});
  if (limit_) until = std::min(until, *limit_);
  if (auto waited = link_->wait(until, events_); !waited) return std::unexpected(Error(waited.error()));
  for (const SendEvent& e : events_) {
    switch (e.kind()) {
      case SendEvent::Kind::Connected: break;
      case SendEvent::Kind::KeyframeRequest:
        // Track 0 sets a flag for the main track's encode; a request for any other track goes to
        // the second track.
        if (e.track() == 0) keyframe_requested_ = true;
        else track_->request_keyframe();
        break;
      case SendEvent::Kind::Disconnected:
        // Consent has expired and the stack has no way back (no ICE restart): going on would show
        // "Sharing" over a picture the room froze long ago.
        events_.clear();
        return std::unexpected(Error(fmt::format("media connection lost: the room stopped answering for {} s",
                                                 transport::send::kConsentLifetime.count())));
    }
  }
  // events_ is reused across waits; it is cleared on both exits, so each wait starts with an empty
  // list.
  events_.clear();
  return std::nullopt;
}

double Session::recompute_budget() {
  budget_ = adapt::budget::cpu_budget(cores_, optimize_video_);
  return budget_;
}

bool Session::whole_stream_video() const { return optimize_video_ || mode_ == EffectiveMode::WholeStream; }

bool Session::masks_main_track() const { return mode_ == EffectiveMode::SecondTrack && !optimize_video_; }

// Optimize for video polls as the whole-stream mode does.
EffectiveMode Session::polling_mode() const { return optimize_video_ ? EffectiveMode::WholeStream : mode_; }

Profile Session::current_profile() const {
  // video_mode_ and ladder_ are dereferenced here, so this needs both to be set.
  return pipeline_profile(whole_stream_video(), *video_mode_, ladder_->level(), in_.options.no_ladder);
}

void Session::recompute_converter_max() {
  const convert::Size max = converter_max(current_profile(), view_);
  // When the clamped size is unchanged the converter is not touched.
  if (max == converter_max_) return;
  converter_max_ = max;
  // The result of set_max is combined with any pending change, so this step can set size_changed_
  // but never clears it.
  size_changed_ = pipeline_->converter().set_max(max.width, max.height) || size_changed_;
}

void Session::recompute_poll_rate() {
  poll_rate_ = poll_fps(polling_mode(), *video_mode_, ladder_->level(), in_.options.no_ladder);
  // For example, 60 fps gives an interval of 1 s / 60, about 16.67 ms.
  interval_ = frame_interval(poll_rate_);
}

}  // namespace quorvelin::client::share
