#pragma once
// What the window tests run the app under: a scratch folder, an X server of their own, and
// WebKitWebDriver driving the app's window. Every process started here is ended by its process
// group and reaped, and every file removed, when its owner goes out of scope, also after a failed
// assertion. Every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelin::window_test {

using nlohmann::json;
namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child process in a process group of its own, output to a file.
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // `env` entries replace or add to this process's environment.
  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& output, int keep_fd = -1);
  // Ends the group (TERM, then KILL after 3 s) and reaps it.
  void stop();
  // Waits for the child to exit; its exit status, or none (and the group ended) after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Xvfb on a display number of its own choosing.
class XServer {
 public:
  // Empty when the server could not start within 10 s.
  bool start(const fs::path& dir);
  const std::string& display() const { return display_; }

 private:
  Child child_;
  std::string display_;
};

// The environment the app runs in: scratch HOME, no session bus, no accessibility bus.
std::map<std::string, std::string> app_environment(const fs::path& dir, const std::string& display);

// One WebDriver session on the app's window.
class Driver {
 public:
  ~Driver();
  // Starts WebKitWebDriver and a session whose browser is `binary`. `why` says what failed.
  bool start(const fs::path& dir, const std::string& binary, const std::map<std::string, std::string>& env,
             std::string& why, const std::vector<std::string>& args = {"--automation"},
             std::chrono::seconds session_limit = std::chrono::seconds(30));
  // Ends the session and the driver.
  void stop();

  // A command; the "value" of the answer, or none (and the error in `last_error`).
  std::optional<json> command(const std::string& method, const std::string& path, const std::optional<json>& body = {});
  std::optional<json> run(const std::string& script, const json& args = json::array());
  std::optional<std::string> element(const std::string& css);
  bool click(const std::string& css);
  bool type(const std::string& css, const std::string& text);
  bool navigate(const std::string& url);
  // Saves a PNG of the window's page.
  bool screenshot(const fs::path& file);
  // Polls `script` (a boolean expression) until true; false after `limit`.
  bool wait_until(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::string last_error;

 private:
  Child driver_;
  uint16_t port_ = 0;
  std::string session_;
  fs::path log_;  // the driver's output, and the app's, which the driver starts
};

// Sends the window manager's close request (WM_DELETE_WINDOW) to the top-level window titled
// `title` on `display`, as the close button of a title bar would.
bool request_close(const std::string& display, const std::string& title, std::string& why);

// Real input and window facts through the X server, as a person and a window manager meet them.
struct Point {
  int x = 0;
  int y = 0;
};
// Runs a tool (xdotool, xclip, convert) to its end on `display`; its output in `output` when it
// succeeds, in `why` when it fails or takes longer than `limit`.
bool run_tool(const std::vector<std::string>& argv, const std::string& display, const fs::path& dir, std::string& why,
              std::string* output = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Where the top-left corner of the mapped top-level window titled `title` is on the screen.
std::optional<Point> window_origin(const std::string& display, const std::string& title);
// The images of the window's _NET_WM_ICON property, each as width, height and ARGB pixels.
struct WmIcon {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;
};
std::vector<WmIcon> window_icons(const std::string& display, const std::string& title, std::string& why);
// How many top-level pop-up windows (menus, suggestion lists: override-redirect) are mapped.
int popups_shown(const std::string& display);

// Waits until `pred` holds; false after `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

std::string read_text(const fs::path& file);

// Where tests keep their screenshots (created on demand).
fs::path output_dir();

}  // namespace quorvelin::window_test
