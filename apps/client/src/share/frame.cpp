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
  advance_frame_clock(now);
  auto polled = poll_capture();
  if (!polled) return std::unexpected(polled.error());
  const bool frame_came = polled->activity.has_value();
  if (auto decision = detector_->on_capture(now, polled->activity, polled->luma)) on_decision(*decision);
  const std::optional<media_types::I420Frame> output = pipeline_->converter().output();
  update_region(output);
  map_changes(now, output, frame_came);
  note_picture_change(output, frame_came);
  // The wall-clock instant that travels with this turn's frames.
  capture_time_ = in_.services.wall_now();
  if (auto end = drive_main_track(now)) return end;
  if (auto end = drive_second_track(now)) return end;
  size_changed_ = false;
  return std::nullopt;
}

void Session::advance_frame_clock(base::Instant now) {
  // The frame clock never bursts to catch up.
  next_frame_ += interval_;
  if (next_frame_ < now) next_frame_ = now + interval_;
}

std::expected<Session::CapturePoll, Error> Session::poll_capture() {
  rects_.clear();
  auto polled = pipeline_->poll([this](const capture::Frame& frame) {
    rects_.assign(frame.dirty.begin(), frame.dirty.end());
    frame_width_ = frame.width;
    frame_height_ = frame.height;
  });
  if (!polled) return std::unexpected(Error::from(polled.error()));
  CapturePoll result;
  if (polled->has_value()) {
    result.activity = pipeline_->source().activity();
    result.luma = pipeline_->luma();
    capture_width_ = result.activity->width;
    capture_height_ = result.activity->height;
  }
  return result;
}

void Session::map_changes(base::Instant now, const std::optional<media_types::I420Frame>& output, bool frame_came) {
  mapped_.clear();
  if (!output) return;
  for (const capture::Rect& r : rects_)
    mapped_.push_back(r.scaled(frame_width_, frame_height_, output->width, output->height));
  if (!frame_came) return;
  const uint64_t picture = uint64_t{output->width} * output->height;
  uint64_t outside = 0;
  for (const capture::Rect& r : mapped_)
    if (!region_ || !region_->contains(r)) outside += r.area();
  refresh_.note_change(now, std::min(outside, picture), picture);
  if (region_ && std::any_of(mapped_.begin(), mapped_.end(), [&](const auto& r) { return r.overlaps(*region_); }))
    region_dirty_ = true;
}

void Session::note_picture_change(const std::optional<media_types::I420Frame>& output, bool frame_came) {
  if (masks_main_track() && output) {
    if (!masked_) masked_.emplace();
    picture_changed_ = masked_->update(*output, mapped_, region_) || picture_changed_;
  } else {
    picture_changed_ = picture_changed_ || frame_came;
  }
}

std::optional<End> Session::drive_main_track(base::Instant now) {
  if (!sending_) return std::nullopt;
  const Profile profile = current_profile();
  const uint32_t encode_fps = masks_main_track() ? video_mode_->screen_profile().fps : profile.fps;
  const bool due = refresh_.due(now);
  const EncodeInputs inputs{.sending = sending_,
                            .spacing_ok = !last_main_encode_ || now - *last_main_encode_ >= min_spacing(encode_fps),
                            .picture_changed = picture_changed_,
                            .size_changed = size_changed_,
                            .keyframe_requested = keyframe_requested_,
                            .refresh_due = due,
                            .has_encoder = main_encoder_ != nullptr};
  if (should_encode(inputs)) return encode_main(profile, due);
  picture_changed_ = picture_changed_ || size_changed_;
  return std::nullopt;
}

std::optional<End> Session::drive_second_track(base::Instant now) {
  if (region_) return encode_track();
  track_->idle(now);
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
  if (masks_main_track() && video_mode_->box() && video_mode_->switch_on_detection() && output && capture_width_ > 0 &&
      capture_height_ > 0) {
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
  if (masks_main_track()) frame = masked_ ? masked_->view() : std::nullopt;
  else frame = pipeline_->converter().output();
  if (!frame) return std::nullopt;

  auto fresh = prepare_main_encoder(main_settings(profile, *frame));
  if (!fresh) return std::unexpected(fresh.error());

  const base::Instant started = in_.services.clock().now();
  const media_types::Pts pts = std::chrono::duration_cast<media_types::Pts>(now - start_);
  const MainEncode encoded = run_main_encoder(*frame, pts, pending, due, *fresh);
  if (encoded.repeated) {
    ++repeated_keyframes_;
    return send_main(*encoded.repeated, true);
  }
  const media_types::EncodeResult& result = encoded.result;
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
  if (!profile.screen && whole_stream_video()) {
    ++frames_this_second_;
    if (!(*result)->keyframe) longest_encode_ = std::max(longest_encode_, took);
  }
  return send_main((*result)->data, (*result)->keyframe);
}

media_types::EncoderSettings Session::main_settings(const Profile& profile, const media_types::I420Frame& frame) const {
  return {.vp8 = {.cpu_used = in_.options.cpu_used,
                  .static_threshold = std::nullopt,
                  .refresh_max_q = std::nullopt,
                  .screen_content = profile.screen},
          .width = frame.width,
          .height = frame.height,
          .fps = profile.fps,
          .bitrate_kbps = profile.bitrate_kbps,
          .threads = profile.threads};
}

std::expected<bool, Error> Session::prepare_main_encoder(const media_types::EncoderSettings& settings) {
  if (!main_encoder_) {
    auto created = in_.services.encoder_factory()(in_.codec, settings);
    if (!created) return std::unexpected(Error::from(created.error()));
    main_encoder_ = std::move(*created);
  } else if (main_encoder_->settings() == settings) {
    return false;
  } else if (auto configured = main_encoder_->configure(settings); !configured) {
    return std::unexpected(Error::from(configured.error()));
  }
  log(fmt::format("encode size now {}x{}", settings.width, settings.height));
  note_backend();
  return true;
}

Session::MainEncode Session::run_main_encoder(const media_types::I420Frame& frame, media_types::Pts pts, bool pending,
                                              bool due, bool fresh) {
  // Nothing new to show: a room that asked for a keyframe, or a due refresh, gets the stored one
  // again when the encoder keeps it; otherwise a refresh encode.
  if (!pending && !keyframe_requested_ && !due) return {std::nullopt, main_encoder_->encode_refresh(frame, pts)};
  if (!pending)
    if (auto repeated = main_encoder_->repeat_keyframe()) return {repeated, {}};
  return {std::nullopt, due || fresh ? main_encoder_->encode_refresh(frame, pts)
                                     : main_encoder_->encode(frame, pts, keyframe_requested_)};
}

std::optional<End> Session::send_main(std::span<const uint8_t> bytes, bool keyframe) {
  if (auto written = link_->write_track(0, bytes, keyframe, capture_time_); !written)
    return std::unexpected(Error(written.error()));
  ++main_frames_;
  if (keyframe) {
    note_backend();
    ++main_keyframes_;
    refresh_.note_keyframe(turn_now_);
    keyframe_requested_ = false;
  }
  last_main_encode_ = turn_now_;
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
