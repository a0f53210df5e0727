#pragma once
// The window's side of the app: the commands the page invokes, the screen list it shows, and the
// start-up that opens the window.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvelin/capture/capture.h"
#include "quorvelin/client_ui/saved.h"
#include "quorvelin/client_ui/share_control.h"
#include "quorvelin/webshell/webshell.h"

namespace quorvelin {

inline constexpr std::string_view kProductName = "Quorvelin";
inline constexpr std::string_view kVersion = "0.3.0";
inline constexpr std::string_view kWindowTitle = "Quorvelin";

// One entry of the page's screen list.
struct DisplayChoice {
  size_t index = 0;
  std::string label;
  friend bool operator==(const DisplayChoice&, const DisplayChoice&) = default;
};

// Written with "index" first.
nlohmann::json to_json(const DisplayChoice& choice);

// The screen list for the page: one entry for the system's picker when it chooses, none when the
// displays cannot be read (the page then offers its own), else one labelled entry per display.
std::vector<DisplayChoice> display_choices(
    bool picked_by_system, const std::expected<std::vector<capture::DisplayInfo>, capture::Error>& displays);

// Runs `program` with one argument without blocking the main loop; `done` gets nothing once it has
// ended (whatever its exit status) or the system's text when it could not be started. Needs the
// main loop running.
void run_and_wait(std::string program, std::string argument,
                  std::function<void(std::expected<void, std::string>)> done);

// The program and the link that open the system's settings where screen capture is allowed.
inline constexpr std::string_view kOpener = "xdg-open";
inline constexpr std::string_view kPermissionSettingsLink = "settings://privacy/screen-recording";

// What the commands reach outside the share state; tests replace each.
struct CommandServices {
  std::function<bool()> picked_by_system;
  std::function<std::expected<std::vector<capture::DisplayInfo>, capture::Error>()> displays;
  std::function<Saved()> load_saved;
  std::string opener{kOpener};
};

CommandServices system_services();

// The page's commands, by name, with their JSON arguments.
class Commands {
 public:
  Commands(std::shared_ptr<AppState> state, std::shared_ptr<const AppHandle> app, CommandServices services)
      : state_(std::move(state)), app_(std::move(app)), services_(std::move(services)) {}

  void operator()(std::string_view name, const nlohmann::json& args, const webshell::Reply& reply) const;

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const AppHandle> app_;
  CommandServices services_;
};

// The application handle the share thread emits through.
class WindowHandle final : public AppHandle {
 public:
  explicit WindowHandle(std::shared_ptr<const webshell::Emitter> emitter) : emitter_(std::move(emitter)) {}
  bool emit(std::string_view event, std::string_view payload) const override {
    return emitter_ && emitter_->emit(event, payload);
  }

 private:
  std::shared_ptr<const webshell::Emitter> emitter_;
};

// The page files stored in the program and the script-src source for app.js's digest (generated
// when the program is built).
namespace page {
std::vector<webshell::PageFile> page_files();
const char* page_script_digest();
}  // namespace page

// The page's Content-Security-Policy, admitting the page script by its digest.
std::string content_security_policy(std::string_view script_digest);

// The window's configuration: title, sizes, page, policy, icon. `automation` lets WebKitWebDriver
// attach (tests start the program with --automation for that).
webshell::Config window_config(bool automation);

// The 512 × 512 application icon.
webshell::Icon app_icon();

// Start-up: the window with the page and the commands over `engine`, then the event loop. Returns
// the process's exit status; writes the one failure line to standard error when there is no window.
int run_app(Engine engine, int argc, char** argv);

}  // namespace quorvelin
