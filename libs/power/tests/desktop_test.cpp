// The desktop backend against real servers started here: a private session bus with a stand-in
// screensaver service, and an Xvfb server with the screensaver extension.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quorvelin/power/keep_awake.h"

// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace quorvelin::power {
namespace {

using namespace std::chrono_literals;

pid_t spawn(std::vector<std::string> argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvelin-power-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A stand-in org.freedesktop.ScreenSaver on its own thread and main context.
class ScreenSaverService {
 public:
  explicit ScreenSaverService(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [&] { return ready_; });
  }
  ~ScreenSaverService() {
    {
      std::lock_guard lock(mutex_);
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.ScreenSaver'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<ScreenSaverService*>(self_ptr);
    std::lock_guard lock(self->mutex_);
    if (std::string(method) == "Inhibit") {
      const char* app = nullptr;
      const char* reason = nullptr;
      g_variant_get(params, "(&s&s)", &app, &reason);
      self->calls_.push_back(fmt::format("Inhibit {} / {}", app, reason));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
    } else {
      uint32_t cookie = 0;
      g_variant_get(params, "(u)", &cookie);
      self->calls_.push_back(fmt::format("UnInhibit {}", cookie));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&ScreenSaverService::on_call, nullptr, nullptr, {}};
    if (connection != nullptr) {
      g_dbus_connection_register_object(connection, "/org/freedesktop/ScreenSaver", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          3000, nullptr, nullptr);
      if (reply != nullptr) {
        uint32_t answer = 0;
        g_variant_get(reply, "(u)", &answer);
        owned_ = answer == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (owned_) g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<std::string> calls_;
};

// A private session bus; skips the test when it cannot start.
struct SessionBus {
  SessionBus() {
    const std::string socket = dir.path + "/bus";
    address = "unix:path=" + socket;
    pid = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~SessionBus() { stop(pid); }
  bool ready() const {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c == nullptr) return false;
    g_object_unref(c);
    return true;
  }
  TempDir dir;
  std::string address;
  pid_t pid = -1;
};

TEST(DesktopKeepAwake, NeitherBusNorDisplayRefusesWithAClearText) {
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  EnvGuard display("DISPLAY", nullptr);
  auto backend = power_platform::make_desktop_backend();
  auto held = KeepAwake::start("Sharing the screen to a room", *backend);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), "power assertion: no screensaver inhibition (no session bus; no X display)");
}

TEST(DesktopKeepAwake, InhibitsOverTheSessionBusAndUninhibitsOnce) {
  SessionBus bus;
  if (!bus.ready()) GTEST_SKIP() << "a private dbus-daemon could not start";
  EnvGuard env("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());
  EnvGuard display("DISPLAY", nullptr);
  auto backend = power_platform::make_desktop_backend();

  // Nobody serves the screensaver name yet: the bus's refusal is passed on.
  auto refused = KeepAwake::start("Sharing the screen to a room", *backend);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("power assertion: no screensaver inhibition (session bus: "));
  EXPECT_NE(refused.error().find("ServiceUnknown"), std::string::npos) << refused.error();

  ScreenSaverService service(bus.address);
  ASSERT_TRUE(service.owned());
  {
    auto held = KeepAwake::start("Sharing the screen to a room", *backend);
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_EQ(service.calls(), std::vector<std::string>{"Inhibit org.quorvelin.client / Sharing the screen to a room"});
  }
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"Inhibit org.quorvelin.client / Sharing the screen to a room",
                                                       "UnInhibit 42"}));
}

int saver_state(Display* dpy) {
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info);
  const int state = info->state;
  XFree(info);
  return state;
}

// Waits (bounded) for the screensaver to reach `state`.
bool wait_for_state(Display* dpy, int state, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 100ms) {
    if (saver_state(dpy) == state) return true;
    std::this_thread::sleep_for(100ms);
  }
  return saver_state(dpy) == state;
}

// Starts Xvfb on a display number of its own choosing (-displayfd), so parallel tests never meet.
struct Xvfb {
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string digits;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 100) >= 0) {
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      digits += c;
    }
    close(fds[0]);
    if (!digits.empty()) name = ":" + digits;
  }
  ~Xvfb() { stop(pid); }
  pid_t pid = -1;
  std::string name;
};

TEST(DesktopKeepAwake, SuspendsTheX11ScreensaverWithoutABus) {
  Xvfb xvfb;
  Display* dpy = xvfb.name.empty() ? nullptr : XOpenDisplay(xvfb.name.c_str());
  if (dpy == nullptr) GTEST_SKIP() << "Xvfb could not start";
  const std::string name = xvfb.name;
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  EnvGuard display("DISPLAY", name.c_str());
  XSetScreenSaver(dpy, 1, 0, DontPreferBlanking, AllowExposures);
  XResetScreenSaver(dpy);
  XSync(dpy, False);
  auto backend = power_platform::make_desktop_backend();
  {
    auto held = KeepAwake::start("Sharing the screen to a room", *backend);
    ASSERT_TRUE(held.has_value()) << held.error();
    // Well past the one-second timeout the saver is still off.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(saver_state(dpy), ScreenSaverOff);
  }
  EXPECT_TRUE(wait_for_state(dpy, ScreenSaverOn, 5000ms)) << "the saver never came back after the release";
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace quorvelin::power
