// The frame turn: poll the capture, feed the detector and the video mode, keep the second track's
// region, decide and run the main track's encode, drive the second track.
#include <algorithm>

#include <fmt/format.h>

#include "session.h"

namespace quorvelin::client::share {
namespace {

using adapt::budget::Ladder;

}  // namespace

void Session::note_backend() {
  if (!main_encoder_) return;
  auto backend = main_encoder_->backend();
  if (!backend || backend == noted_backend_) return;
  log(fmt::format("encoder: {} {}", main_encoder_->codec(), *backend));
  noted_backend_ = std::move(backend);
}

std::optional<End> Session::frame_turn() {
  const base::Instant now = turn_now_;
  // 1. The frame clock never bursts to catch up.
  next_frame_ += interval_;
  if (next_frame_ < now) next_frame_ = now + interval_;

  // 2. Poll.
  rects_.clear();
  auto polled = pipeline_->poll([this](const capture::Frame& frame) {
    rects_.assign(frame.dirty.begin(), frame.dirty.end());
    frame_width_ = frame.width;
    frame_height_ = frame.height;
  });
  if (!polled) return std::unexpected(Error::from(polled.error()));
  const bool frame_came = polled->has_value();
  std::optional<capture::Activity> activity;
  std::optional<convert::LumaView> luma;
  if (frame_came) {
    activity = pipeline_->source().activity();
    luma = pipeline_->luma();
    capture_width_ = activity->width;
    capture_height_ = activity->height;
  }

  // 3. Detector.
  if (auto decision = detector_->on_capture(now, activity, luma)) on_decision(*decision);

  // 4. The converter's output.
  const std::optional<media_types::I420Frame> output = pipeline_->converter().output();

  // 5. The second track's region.
  update_region(output);

  // 6. Change tracking, in output pixels.
  mapped_.clear();
  if (output) {
    for (const capture::Rect& r : rects_)
      mapped_.push_back(r.scaled(frame_width_, frame_height_, output->width, output->height));
    if (frame_came) {
      const uint64_t picture = uint64_t{output->width} * output->height;
      uint64_t outside = 0;
      for (const capture::Rect& r : mapped_)
        if (!region_ || !region_->contains(r)) outside += r.area();
      refresh_.note_change(now, std::min(outside, picture), picture);
      if (region_ && std::any_of(mapped_.begin(), mapped_.end(), [&](const auto& r) { return r.overlaps(*region_); }))
        region_dirty_ = true;
    }
  }

  // 7. Something new to encode.
  const bool masked_main = mode_ == EffectiveMode::B && !optimize_video_;
  if (masked_main && output) {
    if (!masked_) masked_.emplace();
    picture_changed_ = masked_->update(*output, mapped_, region_) || picture_changed_;
  } else {
    picture_changed_ = picture_changed_ || frame_came;
  }

  // 8. The wall-clock instant that travels with this turn's frames.
  capture_time_ = in_.services.wall_now();

  // 9, 10. The main track.
  if (sending_) {
    const Profile profile = current_profile();
    const uint32_t encode_fps = optimize_video_ || mode_ != EffectiveMode::B ? profile.fps
                                                                             : video_mode_->screen_profile().fps;
    const bool spacing_ok = !last_main_encode_ || now - *last_main_encode_ >= min_spacing(encode_fps);
    const bool due = refresh_.due(now);
    const EncodeInputs inputs{.sending = sending_,
                              .spacing_ok = spacing_ok,
                              .picture_changed = picture_changed_,
                              .size_changed = size_changed_,
                              .keyframe_requested = keyframe_requested_,
                              .refresh_due = due,
                              .has_encoder = main_encoder_ != nullptr};
    if (should_encode(inputs)) {
      if (auto end = encode_main(profile, due)) return end;
    } else {
      picture_changed_ = picture_changed_ || size_changed_;
    }
  }

  // 11. The second track.
  if (region_) {
    if (auto end = encode_track()) return end;
  } else {
    track_->idle(now);
  }

  // 12.
  size_changed_ = false;
  return std::nullopt;
}

void Session::on_decision(const capture::video::Decision& decision) {
  log(decision.to_string());
  const bool was_screen = video_mode_->profile().screen;
  const auto changed = video_mode_->on_event(decision);
  if (!changed) return;
  if (changed->screen != was_screen) {
    log(fmt::format("video mode {}: {}", changed->screen ? "off" : "on", Ladder::apply(ladder_->level(), *changed)));
    if (changed->screen) ladder_->restart();
  }
  recompute_converter_max();
  recompute_poll_rate();
  next_frame_ = turn_now_ + interval_;
}

void Session::update_region(const std::optional<media_types::I420Frame>& output) {
  std::optional<capture::Rect> region;
  if (mode_ == EffectiveMode::B && !optimize_video_ && video_mode_->box() && video_mode_->switch_on_detection() &&
      output && capture_width_ > 0 && capture_height_ > 0) {
    const capture::Rect g = video_mode_->box()
                                ->scaled(capture_width_, capture_height_, output->width, output->height)
                                .aligned_even(output->width & ~1u, output->height & ~1u);
    if (!g.empty()) region = g;
  }
  if (region && (!region_ || *region != region_sent_)) {
    in_.room.send(control::to_room::VideoRegion{control::to_room::Region::from_rect(*region)});
    log(fmt::format("video region {}x{} at ({}, {})", region->width(), region->height(), region->x0, region->y0));
    region_ = region;
    region_sent_ = region;
    region_dirty_ = true;
  } else if (!region && region_) {
    in_.room.send(control::to_room::VideoRegion{std::nullopt});
    log("video region off");
    region_.reset();
  }
}

std::optional<End> Session::encode_main(const Profile& profile, bool due) {
  const base::Instant now = turn_now_;
  const bool pending = picture_changed_ || size_changed_;
  std::optional<media_types::I420Frame> frame;
  if (mode_ == EffectiveMode::B && !optimize_video_) frame = masked_ ? masked_->view() : std::nullopt;
  else frame = pipeline_->converter().output();
  if (!frame) return std::nullopt;

  media_types::EncoderSettings settings{.vp8 = {.cpu_used = in_.options.cpu_used,
                                                .static_threshold = std::nullopt,
                                                .refresh_max_q = std::nullopt,
                                                .screen_content = profile.screen},
                                        .width = frame->width,
                                        .height = frame->height,
                                        .fps = profile.fps,
                                        .bitrate_kbps = profile.bitrate_kbps,
                                        .threads = profile.threads};
  bool fresh = false;
  if (!main_encoder_) {
    auto created = in_.services.encoder_factory()(in_.codec, settings);
    if (!created) return std::unexpected(Error::from(created.error()));
    main_encoder_ = std::move(*created);
    log(fmt::format("encode size now {}x{}", settings.width, settings.height));
    fresh = true;
    note_backend();
  } else if (!(main_encoder_->settings() == settings)) {
    if (auto configured = main_encoder_->configure(settings); !configured)
      return std::unexpected(Error::from(configured.error()));
    log(fmt::format("encode size now {}x{}", settings.width, settings.height));
    fresh = true;
    note_backend();
  }

  const base::Instant started = in_.services.clock().now();
  const media_types::Pts pts = std::chrono::duration_cast<media_types::Pts>(now - start_);
  media_types::EncodeResult result;
  std::optional<std::span<const uint8_t>> repeated;
  if (pending) {
    result = due || fresh ? main_encoder_->encode_refresh(*frame, pts)
                          : main_encoder_->encode(*frame, pts, keyframe_requested_);
  } else if (keyframe_requested_ || due) {
    repeated = main_encoder_->repeat_keyframe();
    if (!repeated)
      result = due || fresh ? main_encoder_->encode_refresh(*frame, pts)
                            : main_encoder_->encode(*frame, pts, keyframe_requested_);
  } else {
    result = main_encoder_->encode_refresh(*frame, pts);
  }

  std::span<const uint8_t> bytes;
  bool keyframe = false;
  if (repeated) {
    bytes = *repeated;
    keyframe = true;
    ++repeated_keyframes_;
  } else {
    if (!result) return std::unexpected(Error::from(result.error()));
    const base::Duration took = in_.services.clock().now() - started;
    main_encode_time_ += took;
    if (!*result) {
      // Nothing came out: the attempt counts for the spacing. A keyframe request stays set until a
      // keyframe leaves, so the next turn past the spacing asks again.
      last_main_encode_ = now;
      picture_changed_ = false;
      return std::nullopt;
    }
    bytes = (*result)->data;
    keyframe = (*result)->keyframe;
    if (!profile.screen && (optimize_video_ || mode_ == EffectiveMode::A)) {
      ++frames_this_second_;
      if (!keyframe) longest_encode_ = std::max(longest_encode_, took);
    }
  }

  if (auto written = link_->write_track(0, bytes, keyframe, capture_time_); !written)
    return std::unexpected(Error(written.error()));
  ++main_frames_;
  if (keyframe) {
    note_backend();
    ++main_keyframes_;
    refresh_.note_keyframe(now);
    keyframe_requested_ = false;
  }
  last_main_encode_ = now;
  picture_changed_ = false;
  return std::nullopt;
}

std::optional<End> Session::encode_track() {
  if (!sending_ || !region_dirty_) return std::nullopt;
  const auto output = pipeline_->converter().output();
  if (!output) return std::nullopt;
  region_dirty_ = false;
  const Profile profile = Ladder::apply(ladder_->level(), video_mode_->profile());
  const base::Instant started = in_.services.clock().now();
  const media_types::Pts pts = std::chrono::duration_cast<media_types::Pts>(turn_now_ - start_);
  auto result = track_->encode(*output, *region_, profile, pts);
  if (!result) return std::unexpected(Error::from(result.error()));
  const base::Duration took = in_.services.clock().now() - started;
  track_encode_time_ += took;
  if (!*result) return std::nullopt;
  if (!(*result)->keyframe) longest_encode_ = std::max(longest_encode_, took);
  if (auto written = link_->write_track(1, (*result)->data, (*result)->keyframe, capture_time_); !written)
    return std::unexpected(Error(written.error()));
  ++frames_this_second_;
  ++track_frames_;
  return std::nullopt;
}

}  // namespace quorvelin::client::share
