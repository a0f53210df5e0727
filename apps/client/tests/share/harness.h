#pragma once
// One share session over the fakes, driven turn by turn.
#include <gtest/gtest.h>

#include "fakes.h"

namespace quorvelin::client::share {

// Reads and sets the session's state between turns.
struct SessionProbe {
  static convert::Size converter_max(const Session& s) { return s.converter_max_; }
  static const adapt::refresh::KeyframeRefresh& refresh(const Session& s) { return s.refresh_; }
  static base::Instant next_frame(const Session& s) { return s.next_frame_; }
  static base::Instant next_tick(const Session& s) { return s.next_tick_; }
  static bool size_changed(const Session& s) { return s.size_changed_; }
  // A detector decision, taken as the frame turn takes it.
  static void decide(Session& s, const capture::video::Decision& d) { s.on_decision(d); }
  static base::Duration interval(const Session& s) { return s.interval_; }
  static uint32_t poll_rate(const Session& s) { return s.poll_rate_; }
  static size_t ladder_step(const Session& s) { return s.ladder_->level(); }
  static bool sending(const Session& s) { return s.sending_; }
  static bool video_profile_is_screen(const Session& s) { return s.video_mode_->profile().screen; }
  static bool optimize(const Session& s) { return s.optimize_video_; }
  static double budget(const Session& s) { return s.budget_; }
  // The detector saw video in `box` (capture pixels).
  static void enter_video(Session& s, capture::Rect box) {
    capture::video::Decision d;
    d.kind = capture::video::Decision::Kind::Enter;
    d.box = box;
    s.video_mode_->on_event(d);
  }
  static bool region_dirty(const Session& s) { return s.region_dirty_; }
  static void clear_region_dirty(Session& s) { s.region_dirty_ = false; }
};

namespace testing {

class SessionHarness {
 public:
  SessionHarness() : options(Options::create("room.local", "123456")) {
    room = std::make_unique<FakeRoom>(fx.journal, fx.clock_, fx.room_limits);
    room->script.push_back(control::FromRoom{control::from_room::Answer{"v=0 answer"}});
    auto [tx, rx] = base::channel<Command>();
    commands_tx = std::move(tx);
    commands = std::move(rx);
    on_event = [this](Event e) { fx.journal.add("event: " + describe(e)); };
    fx.prepare_media();
  }

  FakeServices fx;
  Options options;
  std::unique_ptr<FakeRoom> room;
  base::Sender<Command> commands_tx;
  base::Receiver<Command> commands;
  EventCallback on_event;
  uint32_t video_tracks = 1;
  bool room_audio = true;
  media_types::VideoCodec codec = media_types::VideoCodec::Vp8;
  std::unique_ptr<Session> session;

  // Start-up; the end when it ended the session.
  std::optional<End> start() {
    session = std::make_unique<Session>(SessionInputs{.options = options,
                                                      .codec = codec,
                                                      .video_tracks = video_tracks,
                                                      .room_audio = room_audio,
                                                      .room = *room,
                                                      .commands = commands,
                                                      .on_event = on_event,
                                                      .services = fx});
    return session->start(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 47800));
  }
  // Start-up that must succeed.
  void started() {
    auto end = start();
    ASSERT_FALSE(end.has_value()) << (end->has_value() ? **end : end->error().to_string());
  }
  std::optional<End> turn() { return session->turn(); }
  // Turns until an end or `n` turns.
  std::optional<End> turns(int n) {
    for (int i = 0; i < n; ++i)
      if (auto end = turn()) return end;
    return std::nullopt;
  }
  void command(Command c) { commands_tx.send(std::move(c)); }
  void frame(uint32_t w, uint32_t h, uint8_t shade, std::vector<capture::Rect> dirty = {}) {
    if (dirty.empty()) dirty.push_back(capture::Rect::whole(w, h));
    fx.shots.push_back({w, h, shade, std::move(dirty)});
  }
  // Turns until `done` holds; false when it never did within `n` turns or the session ended.
  bool until(const std::function<bool()>& done, int n = 100) {
    for (int i = 0; i < n && !done(); ++i)
      if (turn()) return false;
    return done();
  }
  // Lines of the journal from `from` on.
  std::vector<std::string> since(size_t from) const {
    return {fx.journal.lines.begin() + static_cast<long>(from), fx.journal.lines.end()};
  }
  size_t mark() const { return fx.journal.lines.size(); }
  std::vector<std::string> logs() const { return fx.journal.with("log: "); }
  std::vector<std::string> encoder_ops(size_t from = 0) const {
    std::vector<std::string> out;
    for (const auto& l : since(from))
      if (l.starts_with("encoder: ") && l != "encoder: repeat asked") out.push_back(l.substr(9));
    return out;
  }
};

}  // namespace testing
}  // namespace quorvelin::client::share
