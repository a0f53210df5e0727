#pragma once
// A desktop window showing one embedded web page, over WebKitGTK. The page reaches the native side
// only through the global bridge object (`window.__QUORVELIN__`): `invoke(name, args)` runs a named
// command with a JSON object of arguments and resolves to its JSON result or rejects with an error
// text; `listen(event, callback)` receives events pushed from any native thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelin::webshell {

// The scheme and origin the page is served from; nothing else is ever loaded in the window.
inline constexpr std::string_view kScheme = "quorvelin";
inline constexpr std::string_view kOrigin = "quorvelin://localhost";

// One page file as stored in the executable: its path ("/index.html"), its media type and its
// bytes compressed with Brotli.
struct PageFile {
  std::string_view path;
  std::string_view mime;
  std::span<const uint8_t> brotli;
};

// The file's original bytes; none when the stored data is not valid Brotli.
std::optional<std::string> decompress(const PageFile& file);

// An RGBA image, rows top to bottom, 4 bytes a pixel.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

struct Config {
  std::string identifier;  // reverse-DNS application id
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string start_path = "/index.html";
  // Sent with every page file as its Content-Security-Policy.
  std::string content_security_policy;
  std::vector<PageFile> files;
  Icon icon;
  // Lets WebKitWebDriver drive the window. Off in normal use: then no automation session can
  // attach, and the window loads its page itself.
  bool automation = false;
};

// A command's answer.
struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};
struct NotHandled {
  friend bool operator==(const NotHandled&, const NotHandled&) = default;
};
using Answer = std::variant<nlohmann::json, Error, NotHandled>;

// The page's side of one command: called once with the answer, now or later (on the main thread).
using Reply = std::function<void(Answer)>;

// Runs on the main thread for every command the page invokes. `args` is always a JSON object.
using CommandHandler = std::function<void(std::string_view name, const nlohmann::json& args, Reply reply)>;

// The answer the page gets for a command nobody handled.
Error not_handled_error(std::string_view name);

// Argument checks with the shell's own error texts: a missing key or one of the wrong JSON type
// is an Error naming the command and the key.
std::expected<std::string, Error> text_arg(const nlohmann::json& args, std::string_view command, std::string_view key);
std::expected<std::optional<std::string>, Error> optional_text_arg(const nlohmann::json& args, std::string_view command,
                                                                   std::string_view key);
std::expected<bool, Error> bool_arg(const nlohmann::json& args, std::string_view command, std::string_view key);
std::expected<size_t, Error> unsigned_arg(const nlohmann::json& args, std::string_view command, std::string_view key);

// Pushes events to the page. Usable from any thread and after the window has gone (then every
// emit fails); never waits for the main thread.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // False when the window is gone. `payload` is JSON text; the page's listeners get it parsed.
  virtual bool emit(std::string_view event, std::string_view payload) const = 0;
};

enum class WindowEvent { CloseRequested };
enum class RunEvent { Exit };

class App;

// Assembles the application: managed state, the command handler, the window and run handlers.
class Builder {
 public:
  // Keeps `state` for the application's whole life; handlers fetch it with App::state<T>().
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler) {
    commands_ = std::move(handler);
    return *this;
  }
  Builder& on_window_event(std::function<void(WindowEvent)> handler) {
    window_events_ = std::move(handler);
    return *this;
  }
  // Opens the display and the window. The error text says why there is no window.
  std::expected<std::unique_ptr<App>, std::string> build(Config config);

 private:
  std::map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler commands_;
  std::function<void(WindowEvent)> window_events_;
};

class App {
 public:
  virtual ~App() = default;
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // Shared, so a thread may keep it beyond the window's life.
  virtual std::shared_ptr<const Emitter> emitter() const = 0;
  // Runs the event loop on this (the main) thread until the window has closed, then calls
  // `handler` with RunEvent::Exit.
  virtual void run(const std::function<void(RunEvent)>& handler) = 0;

 protected:
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quorvelin::webshell
