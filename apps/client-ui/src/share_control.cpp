/*
 * Starts, steers and stops a screen share that runs on its own thread, and reports its progress to
 * the page as JSON status events. start_share checks the room and code under the AppState mutex,
 * builds the engine options, opens a command channel and launches share_thread, then stores the
 * sender and the ShareThread handle as the running record. send and stop_and_wait reach the engine
 * only through that channel, and stop_and_wait takes the record out of the state before it waits,
 * so the lock is not held while the share winds down. On the share thread, engine events become
 * status events, and the engine's outcome becomes one final Ended status with the reason, blame
 * field and settings flag the page reacts to.
 */
#include "quorvelin/client_ui/share_control.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "quorvelin/base/json_string.h"
#include "quorvelin/base/overloaded.h"
#include "quorvelin/base/thread.h"
#include "quorvelin/base/unicode.h"
#include "quorvelin/client_ui/saved.h"

namespace quorvelin {

namespace {

// stop_and_wait checks ended() every kStopPoll until kStopWait has passed, so a stuck share delays
// its caller by about two seconds plus one poll before the thread is detached.
constexpr auto kStopWait = std::chrono::seconds(2);
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// The failure texts the page reacts to; they are fixed by the engine's own error texts.
constexpr std::string_view kWrongCode = "not paired: wrong code";
constexpr std::string_view kRoomUnreachable = "not paired: can't reach the room";
// ended_status looks for this text anywhere in the failure, while the two texts above must open
// it.
constexpr std::string_view kNoScreenPermission = "screen recording isn't allowed";

// Appends ,"key":value for the further fields of a status.
void field(std::string& out, std::string_view key, bool value) {
  // The bool is written as a bare JSON literal and the key is written unquoted by any escaping,
  // which holds only because every caller passes a fixed literal key.
  out += ",\"";
  out += key;
  out += value ? "\":true" : "\":false";
}

void field(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  out += ",\"";
  out += key;
  out += "\":";
  // A present value is written by append_json_string and an absent one becomes null, so the page
  // sees the key in either case.
  if (value) base::append_json_string(out, *value);
  else out += "null";
}

}  // namespace

// Each variant maps to an object whose "kind" names it, and the four bare states carry no other
// field. For example, Audio{available=true, on=false, device=nullopt, waiting=false} gives
// {"kind":"audio","available":true,"on":false,"device":null,"waiting":false}.
std::string to_json(const Status& status) {
  return std::visit(base::Overloaded{
                        [](const status::Pairing&) { return std::string(R"({"kind":"pairing"})"); },
                        [](const status::Connecting&) { return std::string(R"({"kind":"connecting"})"); },
                        [](const status::Sharing&) { return std::string(R"({"kind":"sharing"})"); },
                        [](const status::Paused&) { return std::string(R"({"kind":"paused"})"); },
                        [](const status::Audio& a) {
                          std::string out = R"({"kind":"audio")";
                          field(out, "available", a.available);
                          field(out, "on", a.on);
                          field(out, "device", a.device);
                          field(out, "waiting", a.waiting);
                          return out + "}";
                        },
                        [](const status::Ended& e) {
                          std::string out = R"({"kind":"ended")";
                          // The reason is always present, so it is wrapped only to reuse the
                          // optional overload and is never written as null.
                          field(out, "reason", std::optional<std::string>(e.reason));
                          field(out, "error", e.error);
                          field(out, "field", e.field);
                          field(out, "settings", e.settings);
                          return out + "}";
                        },
                    },
                    status);
}

void emit_status(const AppHandle& app, const Status& status) {
  (void)app.emit(kShareStatusEvent, to_json(status));  // the page may be gone; nothing to do then
}

// --- the share thread's handle ---

std::expected<ShareThread, std::string> ShareThread::start(std::move_only_function<void()> body) {
  // The flag is shared between the handle and the thread body and lives as long as either does, so
  // ended() can still be read after the std::thread has been detached.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread = base::start_thread([body = std::move(body), ended]() mutable {
      ::pthread_setname_np(::pthread_self(), "share");
      body();
      // Only now does the share count as ended: its body and everything it owned are gone.
      body = nullptr;
      // This release store pairs with the acquire load in ended(), so a caller that reads true
      // also sees every effect of the body and of the destruction of its captures.
      ended->store(true, std::memory_order_release);
    });
    return ShareThread(std::move(thread), std::move(ended));
  } catch (const std::exception& e) {
    // A failure to start the thread becomes an error text with no prefix, and start_share returns
    // that text as its own error.
    return std::unexpected(base::failure_text(e, ""));
  }
}

// Any thread this handle still owns is detached before the other one is taken, because assigning
// onto a joinable std::thread calls std::terminate.
ShareThread& ShareThread::operator=(ShareThread&& other) noexcept {
  if (this != &other) {
    detach();
    thread_ = std::move(other.thread_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

// The destructor detaches instead of joining, so destroying a handle never blocks on a share that
// is still running.
ShareThread::~ShareThread() { detach(); }

// A handle without a flag, such as a moved-from one, counts as ended, so it never blocks a new
// share.
bool ShareThread::ended() const { return !ended_ || ended_->load(std::memory_order_acquire); }

void ShareThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

// --- the app's state ---

bool AppState::share_running() const {
  std::lock_guard lock(mutex_);
  // A stored record whose thread has finished does not count as running.
  return running_ && !running_->thread.ended();
}

std::expected<void, std::string> start_share(const std::shared_ptr<const AppHandle>& app, AppState& state,
                                             std::string_view room, std::string_view code, size_t display, bool audio,
                                             std::optional<std::string> audio_device, bool optimize_video) {
  std::lock_guard lock(state.mutex_);
  // A finished share's record stays stored until it is replaced here or taken by stop_and_wait, so
  // only a thread that is still live causes the refusal.
  if (state.running_ && !state.running_->thread.ended()) return std::unexpected("already sharing");

  // Only outer white space is dropped, so " room.example " reaches the engine as "room.example"
  // and " 123 456 " as "123 456".
  const std::string_view room_trimmed = base::trim_white_space(room);
  const std::string_view code_trimmed = base::trim_white_space(code);
  if (room_trimmed.empty()) return std::unexpected("type the room's name or address");
  // The code passes if it holds at least one digit anywhere. "abc" is refused, but "12a" passes
  // this check.
  if (std::ranges::none_of(code_trimmed, [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected("type the code shown on the room's screen");

  auto options = client::Options::create(std::string(room_trimmed), std::string(code_trimmed));
  options.display = display;
  options.audio = audio ? client::OnOff::On : client::OnOff::Off;
  options.audio_device = std::move(audio_device);
  options.optimize_video = optimize_video;

  // channel.first is the sender that is kept in the state, and channel.second, the receiver, is
  // moved to the share thread.
  auto channel = base::channel<client::Command>();
  auto thread = ShareThread::start(
      [options = std::move(options), commands = std::move(channel.second), app, engine = state.engine_]() mutable {
        share_thread(std::move(options), std::move(commands), std::move(app), std::move(engine));
      });
  // Nothing is stored when the thread cannot start, so an earlier ended record stays in place.
  if (!thread) return std::unexpected(std::move(thread.error()));

  // A stored record here belongs to a share that has already ended.
  state.running_.reset();
  state.running_.emplace(Running{std::move(channel.first), std::move(*thread)});
  return {};
}

void send(AppState& state, client::Command command) {
  std::lock_guard lock(state.mutex_);
  if (state.running_) (void)state.running_->commands.send(std::move(command));  // fails once the share has ended
}

void stop_and_wait(AppState& state) {
  std::optional<Running> running;
  {
    std::lock_guard lock(state.mutex_);
    // Swapping under the lock empties the state at once, so a new start_share may begin while this
    // share is still winding down.
    running.swap(state.running_);
  }
  if (!running) return;
  (void)running->commands.send(client::command::Stop{});
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (!running->thread.ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kStopPoll);
  // The sender is closed only after the wait, and the thread is then detached, never joined, so
  // this call returns within about kStopWait.
  running->commands.close();
  running->thread.detach();
}

// --- on the share thread ---

void on_engine_event(const AppHandle& app, std::string_view room, bool& remembered, client::Event event) {
  // Each engine event maps to the matching page status, except Finished, which emits nothing here;
  // the final Ended status is sent by share_thread after the engine returns.
  std::visit(base::Overloaded{
                 [&](const client::event::Pairing&) { emit_status(app, status::Pairing{}); },
                 [&](const client::event::Connecting&) { emit_status(app, status::Connecting{}); },
                 [&](const client::event::Sharing&) {
                   // Once per share, and before the page hears of it, so its refreshed suggestions
                   // already hold this room.
                   if (!remembered) {
                     remembered = true;
                     remember_room(room);
                   }
                   emit_status(app, status::Sharing{});
                 },
                 [&](const client::event::Paused&) { emit_status(app, status::Paused{}); },
                 [&](client::event::Audio& a) {
                   // The device string is moved out of the event, which is why the event is taken
                   // by value.
                   emit_status(app, status::Audio{a.available, a.on, std::move(a.device), a.waiting});
                 },
                 [](const client::event::Finished&) {},
             },
             event);
}

// Success always reads as reason "stopped" with no error. A failure keeps the engine's text as the
// reason: for example, "not paired: wrong code (expired)" gives error true, field "code" and
// settings false.
status::Ended ended_status(const EngineOutcome& outcome) {
  if (outcome) return status::Ended{"stopped", false, std::nullopt, false};
  const std::string& text = outcome.error();
  std::optional<std::string> blame;
  if (text.starts_with(kWrongCode)) blame = "code";
  else if (text.starts_with(kRoomUnreachable)) blame = "room";
  // settings is true whenever the no-permission text appears anywhere in the failure, whatever the
  // blame.
  return status::Ended{text, true, std::move(blame), text.find(kNoScreenPermission) != std::string::npos};
}

void share_thread(client::Options options, base::Receiver<client::Command> commands,
                  std::shared_ptr<const AppHandle> app, Engine engine) {
  bool remembered = false;
  // The callback captures remembered by reference, so the room is saved only on the first Sharing
  // event of this share.
  const client::EventCallback events = [&](client::Event event) {
    on_engine_event(*app, options.server, remembered, std::move(event));
  };
  // The engine turns its own failures into its outcome; this catches what escapes around it (the
  // event callback runs here too), so the page always hears how the share ended.
  std::optional<EngineOutcome> outcome;
  try {
    outcome = engine(options, commands, events);
  } catch (const std::exception& e) {
    // An exception from the engine or from the event callback becomes a failure text with the
    // prefix "internal error: ".
    outcome = std::unexpected(base::failure_text(e, "internal error: "));
  }
  // Closing the receiver makes further sends from send and stop_and_wait fail before the final
  // status goes out.
  commands.close();
  try {
    // When control reaches this line, outcome has been set either by the engine or by the catch
    // above.
    emit_status(*app, ended_status(*outcome));
  } catch (const std::exception&) {
    // Nothing more can be told: the share has ended either way, and the thread must end quietly.
  }
}

}  // namespace quorvelin
