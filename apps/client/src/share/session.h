#pragma once
// The state of one share session and the duties that work on it: start-up, the loop's turn, the
// frame turn, the load tick and the statistics line. Members are declared so that the destructor
// releases them in the clean-up order: the detector first, then the meters, the noted backend, the
// rect lists, the second track, the masked copy, the main encoder, the sound state; then the media
// thread (joined), the power assertion, the capture source and last the converter.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelin/adapt/budget.h"
#include "quorvelin/adapt/refresh.h"
#include "quorvelin/adapt/video_mode.h"
#include "quorvelin/adapt/video_track.h"
#include "quorvelin/capture/video.h"
#include "quorvelin/client/share.h"
#include "quorvelin/client/share/cpu_meter.h"
#include "quorvelin/client/share/ports.h"
#include "quorvelin/client/share/rules.h"
#include "quorvelin/convert/pipeline.h"
#include "quorvelin/convert/region.h"
#include "quorvelin/power/keep_awake.h"

namespace quorvelin::client::share {

// How a session ended: the success text, or the failure.
using End = std::expected<std::string, Error>;

struct SessionInputs {
  const Options& options;
  media_types::VideoCodec codec;
  uint32_t video_tracks = 1;
  bool room_audio = false;
  RoomPort& room;
  const base::Receiver<Command>& commands;
  const EventCallback& on_event;
  Services& services;
};

class Session {
 public:
  explicit Session(const SessionInputs& in);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Start-up up to the first turn of the loop; an end when the session is over before it began.
  std::optional<End> start(const asio::ip::tcp::endpoint& room_address);
  // Turns until the session ends.
  End run();

  // One turn of the loop; an end when the session is over.
  std::optional<End> turn();

 private:
  friend struct SessionProbe;  // tests look at the state between turns

  // Start-up steps.
  std::optional<End> open_source();
  std::optional<End> wait_for_answer();
  std::optional<End> wait_for_media();
  std::optional<End> start_sound();
  void build_adaptation();

  // The loop's parts.
  std::optional<End> read_room();
  std::optional<End> apply_commands();
  std::optional<End> apply(const Command& command);
  std::optional<End> set_optimize_video(bool on);
  std::optional<End> switch_audio(bool on);
  std::optional<End> wait();

  // The frame turn and its steps.
  std::optional<End> frame_turn();
  void advance_frame_clock(base::Instant now);
  // What one poll brought: the frame's activity and luma, both none when no frame came.
  struct CapturePoll {
    std::optional<capture::Activity> activity;
    std::optional<convert::LumaView> luma;
  };
  std::expected<CapturePoll, Error> poll_capture();
  void on_decision(const capture::video::Decision& decision);
  void update_region(const std::optional<media_types::I420Frame>& output);
  // The changed rectangles in output pixels; they feed the refresh and mark the second track dirty.
  void map_changes(base::Instant now, const std::optional<media_types::I420Frame>& output, bool frame_came);
  void note_picture_change(const std::optional<media_types::I420Frame>& output, bool frame_came);
  std::optional<End> drive_main_track(base::Instant now);
  std::optional<End> drive_second_track(base::Instant now);

  // The main track's encode.
  std::optional<End> encode_main(const Profile& profile, bool due);
  media_types::EncoderSettings main_settings(const Profile& profile, const media_types::I420Frame& frame) const;
  // Creates or reconfigures the main encoder for `settings`; true when it starts afresh.
  std::expected<bool, Error> prepare_main_encoder(const media_types::EncoderSettings& settings);
  // A stored keyframe sent again, or the encoder's result.
  struct MainEncode {
    std::optional<std::span<const uint8_t>> repeated;
    media_types::EncodeResult result;
  };
  MainEncode run_main_encoder(const media_types::I420Frame& frame, media_types::Pts pts, bool pending, bool due,
                              bool fresh);
  std::optional<End> send_main(std::span<const uint8_t> bytes, bool keyframe);
  std::optional<End> encode_track();

  // The load tick and the statistics line.
  void load_tick();
  std::optional<End> statistics();

  // Shared rules applied to the session's state.
  bool whole_stream_video() const;
  // Mode b while optimize for video is off: the main track carries the masked copy.
  bool masks_main_track() const;
  EffectiveMode polling_mode() const;
  Profile current_profile() const;
  void recompute_converter_max();
  void recompute_poll_rate();
  double recompute_budget();
  void note_backend();
  void log(std::string_view line) { in_.services.log(line); }
  base::Instant now() { return in_.services.clock().now(); }

  SessionInputs in_;

  // Released last, in reverse: the converter and the capture source, the power assertion, the
  // sender before the media thread takes it, the media thread.
  std::optional<convert::pipeline::Pipeline> pipeline_;
  std::optional<power::KeepAwake> keep_awake_;
  std::unique_ptr<MediaPort> media_;
  std::unique_ptr<LinkPort> link_;
  link::AudioState sound_;
  std::optional<std::string> device_choice_;
  std::unique_ptr<media_types::VideoEncoder> main_encoder_;
  std::optional<convert::region::MaskedFrame> masked_;
  std::optional<adapt::VideoTrack> track_;
  std::vector<capture::Rect> rects_;
  std::vector<capture::Rect> mapped_;
  std::optional<std::string> noted_backend_;
  std::optional<CpuMeter> tick_meter_;
  std::optional<CpuMeter> stats_meter_;
  std::optional<capture::video::VideoDetector> detector_;

  // Plain state.
  EffectiveMode mode_ = EffectiveMode::Off;
  bool optimize_video_ = false;
  std::optional<protocol::Message::View> view_;
  convert::Size converter_max_{1920, 1080};
  adapt::refresh::KeyframeRefresh refresh_;
  std::optional<VideoMode> video_mode_;
  std::optional<adapt::budget::Ladder> ladder_;
  double budget_ = 0;
  std::optional<uint32_t> cores_;

  base::Instant start_{};
  base::Instant next_frame_{};
  base::Instant next_tick_{};
  base::Instant next_stats_{};
  std::optional<base::Instant> limit_;
  base::Duration interval_{};
  uint32_t poll_rate_ = 1;

  bool sending_ = true;
  bool keyframe_requested_ = false;
  bool picture_changed_ = false;
  bool size_changed_ = false;

  // The frame turn's memory.
  uint32_t frame_width_ = 0, frame_height_ = 0;
  uint32_t capture_width_ = 0, capture_height_ = 0;
  std::optional<base::Instant> last_main_encode_;
  // The second track's region in output pixels (even edges): the active one, and the last sent.
  std::optional<capture::Rect> region_;
  std::optional<capture::Rect> region_sent_;
  bool region_dirty_ = false;
  base::Instant turn_now_{};
  WallTime capture_time_{};

  // Ladder inputs for this second.
  uint32_t frames_this_second_ = 0;
  base::Duration longest_encode_{};
  // Statistics for this period.
  uint64_t main_frames_ = 0, main_keyframes_ = 0, repeated_keyframes_ = 0, track_frames_ = 0;
  base::Duration main_encode_time_{}, track_encode_time_{};
  bool device_missing_shown_ = false;

  std::vector<SendEvent> events_;
};

// The device to capture for a choice: the named one, or the system default for none.
link::AudioDevice device_for(const std::optional<std::string>& choice);

// Maps the room's TCP address to the media sender's address type.
rtc::IpAddr media_address(const asio::ip::tcp::endpoint& room);

// The capture source the options name, on `clock`: the synthetic scenes at 2880 x 1800 reporting
// two pixels per point, or the native screen (display index or system picker).
std::expected<std::unique_ptr<capture::CaptureSource>, capture::Error> open_configured_source(
    const Options& options, const std::function<bool()>& cancel, base::Clock& clock);

}  // namespace quorvelin::client::share
