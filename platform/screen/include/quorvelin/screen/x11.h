#pragma once
// The X11 system: RandR monitors as displays, capture streams from the root window with XDamage
// telling what changed and XShm reading only those pixels.
//
// Displays are RandR monitors, identified by their name atom. The primary monitor is the main
// display; a monitor whose output shares a CRTC with an earlier monitor's output mirrors it;
// eDP/LVDS/DSI outputs are built-in panels. X11 has no capture permission and no content picker.
#include <memory>
#include <mutex>

#include "quorvelin/base/clock.h"
#include "quorvelin/screen/screen.h"

namespace quorvelin::screen {

// A monitor's outputs as the server describes them: name and CRTC (0 when the output is off).
struct MonitorOutput {
  std::string name;
  uint32_t crtc = 0;
};
struct MonitorRole {
  uint32_t mirrors = 0;  // the id of the earlier monitor it mirrors, 0 for none
  bool builtin = false;
  friend bool operator==(const MonitorRole&, const MonitorRole&) = default;
};
// The roles of monitors given in the server's order as (id, outputs).
std::vector<MonitorRole> monitor_roles(const std::vector<std::pair<uint32_t, std::vector<MonitorOutput>>>& monitors);

class X11System final : public System {
 public:
  // An empty name means $DISPLAY. Streams pace their samples by `clock`.
  explicit X11System(std::string display_name = {}, base::Clock& clock = base::SteadyClock::instance());
  ~X11System() override;

  std::string component() const override { return "X11"; }
  // A monitor's id is the X server's atom for its name: nothing a person chose or would recognise.
  bool numbers_displays_by_position() const override { return true; }
  std::string error_domain() const override { return "X11 error"; }
  std::expected<std::vector<uint32_t>, int64_t> active_displays(size_t room) override;
  uint32_t main_display() override;
  uint32_t mirrors_display(uint32_t display) override;
  bool is_builtin(uint32_t display) override;
  std::optional<ModeSize> display_mode(uint32_t display) override;
  PointRect display_bounds(uint32_t display) override;
  bool preflight_capture_access() override { return true; }
  void request_capture_access() override {}
  void shareable_content(dispatch::Completer<ContentAnswer> done) override;
  std::unique_ptr<Stream> create_stream(std::shared_ptr<const ContentFilter> filter,
                                        const StreamConfiguration& configuration,
                                        std::shared_ptr<StreamOutput> delegate) override;
  std::optional<Version> picker_version() override { return std::nullopt; }
  std::shared_ptr<Picker> shared_picker() override { return nullptr; }

  // Error codes of active_displays.
  static constexpr int64_t kNoConnection = 1;  // the X server cannot be reached
  static constexpr int64_t kNoRandr = 2;       // RandR 1.5 (monitors) is missing
  static constexpr int64_t kQueryFailed = 3;

  struct Impl;

 private:
  std::string display_name_;
  base::Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvelin::screen
