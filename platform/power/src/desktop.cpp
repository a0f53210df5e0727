// The desktop's ways of keeping the display awake. The D-Bus inhibition lives as long as the
// connection that asked for it, so each assertion keeps its own connection (or X display) open.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "glib_handles.h"
#include "quorvelin/power_platform/inhibit.h"

namespace quorvelin::power_platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kApplication = "org.quorvelin.client";
// A session bus that takes the connection and never answers must not hold up the share: the whole
// exchange (connect, authenticate, register, Inhibit) gets this long, then X11 is tried.
constexpr auto kBusLimit = std::chrono::seconds(2);
// Releasing waits at most this long for UnInhibit's answer; the answer is not used.
constexpr auto kReleaseLimit = std::chrono::seconds(1);

// Xlib is used from the share thread here while the application may use it elsewhere; this runs
// before main, so before any connection.
[[maybe_unused]] const bool kXlibThreads = XInitThreads() != 0;

struct BusHold {
  ObjectPtr<GDBusConnection> connection;
  uint32_t cookie;
};

// Displays holding a suspension. When the server goes away, Xlib's default I/O error handler
// ends the process; for these displays the error is let pass, so a release returns.
std::mutex x11_mutex;
std::set<Display*> x11_displays;
XIOErrorHandler x11_previous_handler = nullptr;

// Closes one of those displays, and only then stops letting its errors pass.
struct CloseHeldDisplay {
  void operator()(Display* display) const {
    XCloseDisplay(display);
    std::lock_guard lock(x11_mutex);
    x11_displays.erase(display);
  }
};
using HeldDisplay = std::unique_ptr<Display, CloseHeldDisplay>;

struct X11Hold {
  HeldDisplay display;
};

using Hold = std::variant<BusHold, X11Hold>;

std::string message_of(const ErrorPtr& error) { return error ? error->message : "unknown error"; }

// What an operation in flight answers into. It lives on the heap, apart from the exchange: an
// operation that never completes (GLib could not start the worker it runs on) is abandoned with
// its slot, which its late completion may still write to.
struct Slot {
  GAsyncResult* result = nullptr;
};

// One D-Bus exchange after another on a private main context, all under one deadline: at the
// deadline the operation in flight is cancelled, which GIO normally ends promptly; if it has not
// ended a little later, it is abandoned and the exchange gives up. Nothing dispatches the private
// context after that, so an abandoned operation never calls back into freed memory.
class BoundedExchange {
 public:
  explicit BoundedExchange(Clock::time_point deadline)
      : deadline_(deadline),
        context_(g_main_context_new()),
        thread_default_(context_.get()),
        cancellable_(g_cancellable_new()),
        timer_(g_timeout_source_new(milliseconds_until(deadline_))),
        give_up_timer_(g_timeout_source_new(milliseconds_until(deadline_ + kCancelGrace))) {
    g_source_set_callback(timer_.get(), &BoundedExchange::on_deadline, this, nullptr);
    g_source_attach(timer_.get(), context_.get());
    g_source_set_callback(give_up_timer_.get(), &BoundedExchange::on_give_up, this, nullptr);
    g_source_attach(give_up_timer_.get(), context_.get());
  }
  ~BoundedExchange() {
    if (!abandoned_) delete slot_;
  }
  BoundedExchange(const BoundedExchange&) = delete;
  BoundedExchange& operator=(const BoundedExchange&) = delete;

  bool expired() const { return expired_; }
  // An operation was left unfinished: its connection may still be in use by GIO.
  bool abandoned() const { return abandoned_; }

  // An authenticated connection; no bus registration yet (GDBus's own Hello cannot be cancelled).
  std::expected<ObjectPtr<GDBusConnection>, std::string> connect(const char* address) {
    g_dbus_connection_new_for_address(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                      cancellable_.get(), &BoundedExchange::on_done, slot_);
    auto result = wait();
    if (!result) return std::unexpected(no_answer());
    GError* error = nullptr;
    ObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_finish(result.get(), &error));
    if (!connection) return std::unexpected(failure(ErrorPtr(error)));
    return connection;
  }

  // A method call and its reply body (null for an empty one), or why there is none.
  // The body, when given, is a floating reference the message takes.
  std::expected<VariantPtr, std::string> call(GDBusConnection* connection, const char* destination, const char* path,
                                              const char* interface, const char* method, GVariant* body) {
    ObjectPtr<GDBusMessage> message(g_dbus_message_new_method_call(destination, path, interface, method));
    if (body != nullptr) g_dbus_message_set_body(message.get(), body);
    g_dbus_connection_send_message_with_reply(connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              int(std::max<guint>(milliseconds_until(deadline_), 1)), nullptr,
                                              cancellable_.get(), &BoundedExchange::on_done, slot_);
    message.reset();
    auto result = wait();
    if (!result) return std::unexpected(no_answer());
    GError* error = nullptr;
    ObjectPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_finish(connection, result.get(), &error));
    if (!reply) return std::unexpected(failure(ErrorPtr(error)));
    if (g_dbus_message_to_gerror(reply.get(), &error)) return std::unexpected(failure(ErrorPtr(error)));
    GVariant* answer = g_dbus_message_get_body(reply.get());
    return VariantPtr(answer != nullptr ? g_variant_ref(answer) : nullptr);
  }

 private:
  // How long a cancelled operation gets to end before it is abandoned.
  static constexpr auto kCancelGrace = std::chrono::milliseconds(250);

  static guint milliseconds_until(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    return guint(std::max<int64_t>(left.count(), 0));
  }
  static gboolean on_deadline(gpointer self) {
    auto* exchange = static_cast<BoundedExchange*>(self);
    exchange->expired_ = true;
    g_cancellable_cancel(exchange->cancellable_.get());
    return G_SOURCE_REMOVE;
  }
  static gboolean on_give_up(gpointer self) {
    static_cast<BoundedExchange*>(self)->give_up_ = true;
    return G_SOURCE_REMOVE;
  }
  static void on_done(GObject*, GAsyncResult* result, gpointer slot) {
    static_cast<Slot*>(slot)->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  // The operation's result, or null when it was abandoned.
  ObjectPtr<GAsyncResult> wait() {
    while (slot_->result == nullptr && !give_up_) g_main_context_iteration(context_.get(), TRUE);
    if (slot_->result == nullptr) {
      abandoned_ = true;  // the slot now belongs to the operation in flight
      return nullptr;
    }
    return ObjectPtr<GAsyncResult>(std::exchange(slot_->result, nullptr));
  }
  static std::string no_answer() { return fmt::format("no answer within {} s", kBusLimit.count()); }
  std::string failure(const ErrorPtr& error) const { return expired_ ? no_answer() : message_of(error); }

  Clock::time_point deadline_;
  // In this order, so they go timers first and the context last, after it stops being the default.
  MainContextPtr context_;
  ThreadDefault thread_default_;
  ObjectPtr<GCancellable> cancellable_;
  SourcePtr timer_;
  SourcePtr give_up_timer_;
  Slot* slot_ = new Slot();
  bool expired_ = false;
  bool give_up_ = false;
  bool abandoned_ = false;
};

// GLib ends the process when it cannot get a descriptor for a main context's wake-up (it has no
// error value there), and the bus needs a few more: the connection's socket, GDBus's own worker
// context. So the exchange is only tried when that many can be had now.
constexpr int kBusDescriptors = 8;

std::optional<std::string> descriptors_short() {
  std::array<int, kBusDescriptors> taken{};
  int got = 0;
  int error = 0;
  for (; got < kBusDescriptors; ++got) {
    taken[std::size_t(got)] = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (taken[std::size_t(got)] < 0) {
      error = errno;
      if (error == EBADF) {  // no standard error to copy: any descriptor will do for the count
        taken[std::size_t(got)] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (taken[std::size_t(got)] >= 0) continue;
        error = errno;
      }
      break;
    }
  }
  for (int i = 0; i < got; ++i) ::close(taken[std::size_t(i)]);
  if (got == kBusDescriptors) return std::nullopt;
  return fmt::format("out of file descriptors ({})", std::strerror(error));
}

// GDBus runs its I/O on a worker thread that GLib starts on first use, and GLib ends the process
// when it cannot start it. A thread that can be started now says the worker can be too.
std::optional<std::string> thread_refused() {
  try {
    std::thread([] {}).join();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return fmt::format("can't start a thread: {}", e.code().message());
  }
}

std::expected<BusHold, std::string> inhibit_on_bus(std::string_view reason) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return std::unexpected(std::string("no session bus"));
  if (auto short_of = descriptors_short()) return std::unexpected("session bus: " + *short_of);
  if (auto refused = thread_refused()) return std::unexpected("session bus: " + *refused);
  BoundedExchange exchange(Clock::now() + kBusLimit);
  auto connection = exchange.connect(address);
  if (!connection) return std::unexpected("session bus: " + connection.error());
  GDBusConnection* bus = connection->get();
  auto fail = [&](const std::string& why) {
    // A call left in flight may keep GIO busy with the connection: closing it is then not waited for.
    if (exchange.abandoned()) g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    else g_dbus_connection_close_sync(bus, nullptr, nullptr);
    return std::unexpected("session bus: " + why);
  };
  auto hello = exchange.call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                             nullptr);
  if (!hello) return fail(hello.error());
  const std::string why(reason);
  auto reply = exchange.call(bus, kService, kPath, kService, "Inhibit",
                             g_variant_new("(ss)", kApplication, why.c_str()));
  if (!reply) return fail(reply.error());
  uint32_t cookie = 0;
  const bool typed = *reply && g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(u)"));
  if (!typed) return fail("Inhibit answered without a cookie");
  g_variant_get(reply->get(), "(u)", &cookie);
  return BusHold{std::move(*connection), cookie};
}

int on_x11_io_error(Display* display) {
  {
    std::lock_guard lock(x11_mutex);
    if (x11_displays.contains(display)) return 0;
  }
  return x11_previous_handler != nullptr ? x11_previous_handler(display) : 0;
}

void keep_running(Display*, void*) {}

std::expected<X11Hold, std::string> suspend_on_x11() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::unexpected(std::string("no X display"));
  static std::once_flag installed;
  std::call_once(installed, [] { x11_previous_handler = XSetIOErrorHandler(&on_x11_io_error); });
  Display* opened = XOpenDisplay(name);
  if (opened == nullptr) return std::unexpected(fmt::format("can't open X display {}", name));
  XSetIOErrorExitHandler(opened, &keep_running, nullptr);
  {
    std::lock_guard lock(x11_mutex);
    x11_displays.insert(opened);
  }
  HeldDisplay display(opened);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XScreenSaverQueryExtension(opened, &event_base, &error_base) ||
      !XScreenSaverQueryVersion(opened, &major, &minor) || major < 1 || (major == 1 && minor < 1))
    return std::unexpected(std::string("X server has no screensaver suspension"));
  XScreenSaverSuspend(opened, True);
  XSync(opened, False);
  return X11Hold{std::move(display)};
}

void release_x11(X11Hold& x11) {
  // A server that went away meanwhile makes both the call and the close fail quietly.
  XScreenSaverSuspend(x11.display.get(), False);
  x11.display.reset();
}

void release_bus(BusHold bus) {
  // Without the descriptors for a main context (which GLib cannot do without), the inhibition is
  // dropped by closing the connection alone: the service forgets what a departed client held.
  bool quick = descriptors_short().has_value();
  if (!quick) {
    BoundedExchange exchange(Clock::now() + kReleaseLimit);
    exchange.call(bus.connection.get(), kService, kPath, kService, "UnInhibit", g_variant_new("(u)", bus.cookie));
    quick = exchange.abandoned();
  }
  if (quick) g_dbus_connection_close(bus.connection.get(), nullptr, nullptr, nullptr);
  else g_dbus_connection_close_sync(bus.connection.get(), nullptr, nullptr);
}

class DesktopBackend final : public Backend {
 public:
  ~DesktopBackend() override {
    for (auto& [id, hold] : holds_) drop(hold);
  }

  std::expected<AssertionId, std::string> create_assertion(std::string_view, std::string_view reason) override {
    // Both ways prevent the display from idling, which is the only kind of assertion asked for.
    std::optional<Hold> hold;
    auto bus = inhibit_on_bus(reason);
    std::string x11_error;
    if (bus) {
      hold = std::move(*bus);
    } else {
      auto x11 = suspend_on_x11();
      if (x11) hold = std::move(*x11);
      else x11_error = x11.error();
    }
    if (!hold) return std::unexpected(fmt::format("no screensaver inhibition ({}; {})", bus.error(), x11_error));
    std::lock_guard lock(mutex_);
    const AssertionId id = next_++;
    holds_.emplace(id, std::move(*hold));
    return id;
  }

  void release(AssertionId id) override {
    std::optional<Hold> hold;
    {
      std::lock_guard lock(mutex_);
      auto it = holds_.find(id);
      if (it == holds_.end()) return;
      hold = std::move(it->second);
      holds_.erase(it);
    }
    drop(*hold);
  }

 private:
  static void drop(Hold& hold) {
    if (auto* bus = std::get_if<BusHold>(&hold)) release_bus(std::move(*bus));
    else if (auto* x11 = std::get_if<X11Hold>(&hold)) release_x11(*x11);
  }

  std::mutex mutex_;
  AssertionId next_ = 1;
  std::map<AssertionId, Hold> holds_;
};

}  // namespace

std::unique_ptr<Backend> make_desktop_backend() { return std::make_unique<DesktopBackend>(); }

Backend& system_backend() {
  static const std::unique_ptr<Backend> backend = make_desktop_backend();
  return *backend;
}

}  // namespace quorvelin::power_platform
