#pragma once
// The app's one piece of mutable state, the running share, and the statuses the window page sees
// while it runs. The page's commands call start_share, send and stop_and_wait on the main thread;
// the share itself runs the engine on its own thread named "share".
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "quorvelin/base/channel.h"
#include "quorvelin/client/options.h"
#include "quorvelin/client/vocabulary.h"

namespace quorvelin {

namespace status {
struct Pairing {
  friend bool operator==(const Pairing&, const Pairing&) = default;
};
struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Sharing {
  friend bool operator==(const Sharing&, const Sharing&) = default;
};
struct Paused {
  friend bool operator==(const Paused&, const Paused&) = default;
};
struct Audio {
  bool available = false;  // the room can play sound
  bool on = false;
  std::optional<std::string> device;
  bool waiting = false;  // waiting for the sound device to come back
  friend bool operator==(const Audio&, const Audio&) = default;
};
struct Ended {
  std::string reason;
  bool error = false;
  std::optional<std::string> field;  // "code" or "room": the page field to blame
  bool settings = false;             // the page offers the system's permission settings
  friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace status

// The payload of the "share-status" event.
using Status =
    std::variant<status::Pairing, status::Connecting, status::Sharing, status::Paused, status::Audio, status::Ended>;

// Compact JSON, "kind" first, then the variant's fields in declaration order.
std::string to_json(const Status& status);

inline constexpr std::string_view kShareStatusEvent = "share-status";

// The window side of the app, as the share thread sees it. The share thread keeps its own
// reference and may outlive the window, so an implementation must accept emits after its window
// has gone (and simply fail them).
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Pushes one event with its JSON payload to the page; false when that failed. Called from the
  // share thread.
  virtual bool emit(std::string_view event, std::string_view payload) const = 0;
};

// Serialises the status and emits it as "share-status"; a failed emission is ignored.
void emit_status(const AppHandle& app, const Status& status);

// What a share ends with: the engine's end text after a normal end, or the failure's whole
// user-facing text.
using EngineOutcome = std::expected<std::string, std::string>;

// The share engine, behind one seam: the app binds the real one (real_engine.h), tests a scripted
// one. Called on the share thread; `events` is called on that thread only.
using Engine = std::function<EngineOutcome(const client::Options&, const base::Receiver<client::Command>&,
                                           const client::EventCallback&)>;

// The share thread's handle: whether its body has returned can be asked without waiting.
class ShareThread {
 public:
  // Starts the thread named "share"; the system's error text when it cannot be started.
  static std::expected<ShareThread, std::string> start(std::move_only_function<void()> body);

  ShareThread(ShareThread&&) noexcept = default;
  ShareThread& operator=(ShareThread&&) noexcept;
  // A share still running is detached and carries on by itself: it owns everything it uses, and a
  // joinable thread destroyed here would end the process.
  ~ShareThread();

  bool ended() const;
  void detach();

 private:
  ShareThread(std::thread thread, std::shared_ptr<std::atomic<bool>> ended)
      : thread_(std::move(thread)), ended_(std::move(ended)) {}

  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

// The record of the current share. It stays after its share has ended by itself, until the next
// start_share replaces it or stop_and_wait takes it out.
struct Running {
  base::Sender<client::Command> commands;  // the share thread owns the receiving end
  ShareThread thread;
};

// The app's state: one lock around an optional running share.
class AppState {
 public:
  explicit AppState(Engine engine) : engine_(std::move(engine)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // True while a stored share's thread has not ended (start_share would say "already sharing").
  bool share_running() const;

 private:
  friend std::expected<void, std::string> start_share(const std::shared_ptr<const AppHandle>&, AppState&,
                                                      std::string_view, std::string_view, size_t, bool,
                                                      std::optional<std::string>, bool);
  friend void send(AppState&, client::Command);
  friend void stop_and_wait(AppState&);

  const Engine engine_;
  mutable std::mutex mutex_;
  std::optional<Running> running_;
};

// Checks the room and the code (white space trimmed), builds the engine's options and starts the
// share thread. Errors: "already sharing", "type the room's name or address", "type the code shown
// on the room's screen", or the system's text when the thread cannot start.
std::expected<void, std::string> start_share(const std::shared_ptr<const AppHandle>& app, AppState& state,
                                             std::string_view room, std::string_view code, size_t display, bool audio,
                                             std::optional<std::string> audio_device, bool optimize_video);

// Hands a command to the running share without waiting; dropped when there is none or it has ended.
void send(AppState& state, client::Command command);

// Stops the running share, if any, and waits for its thread at most 2 s; a share that does not end
// in time is left to finish by itself.
void stop_and_wait(AppState& state);

// The engine's event callback: one status per event, emitted at once. The first Sharing of a share
// (`remembered` false) writes the room into the recent-rooms file before its status goes out.
void on_engine_event(const AppHandle& app, std::string_view room, bool& remembered, client::Event event);

// The "ended" status for what the engine returned.
status::Ended ended_status(const EngineOutcome& outcome);

// The share thread's body: runs the engine, then emits exactly one "ended" status, always last.
void share_thread(client::Options options, base::Receiver<client::Command> commands,
                  std::shared_ptr<const AppHandle> app, Engine engine);

}  // namespace quorvelin
