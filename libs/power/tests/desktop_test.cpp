// The desktop backend against real servers started here: a private session bus with a stand-in
// screensaver service, and an Xvfb server with the screensaver extension.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "glib_handles.h"
#include "quorvelin/base/unique_fd.h"
#include "quorvelin/power/keep_awake.h"

// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace quorvelin::power {
namespace {

using namespace std::chrono_literals;

using power_platform::MainContextPtr;
using power_platform::ThreadDefault;
using power_platform::VariantPtr;
template <class T>
using Owned = power_platform::ObjectPtr<T>;

// Owners for the GLib objects only the stand-in service and the bus probe make.
struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const noexcept { g_dbus_node_info_unref(info); }
};
struct MainLoopUnref {
  void operator()(GMainLoop* loop) const noexcept { g_main_loop_unref(loop); }
};
// Closes the connection before dropping the reference, so the bus sees the name go at once.
struct ConnectionClose {
  void operator()(GDBusConnection* connection) const noexcept {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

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
  // A silent service takes each Inhibit call and never answers it.
  explicit ScreenSaverService(const std::string& address, bool silent = false) : silent_(silent) {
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
      if (self->silent_) self->unanswered_.emplace_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      else g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
    } else {
      uint32_t cookie = 0;
      g_variant_get(params, "(u)", &cookie);
      self->calls_.push_back(fmt::format("UnInhibit {}", cookie));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void run(const std::string& address) {
    // Declared so that they go in the order connection, node info, loop, thread default, context.
    const MainContextPtr owned_context(g_main_context_new());
    GMainContext* context = owned_context.get();
    const ThreadDefault thread_default(context);
    const std::unique_ptr<GMainLoop, MainLoopUnref> owned_loop(g_main_loop_new(context, FALSE));
    GMainLoop* loop = owned_loop.get();
    // The node info is plain data read from the text; making it before connecting changes nothing.
    const std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> info(g_dbus_node_info_new_for_xml(kXml, nullptr));
    const std::unique_ptr<GDBusConnection, ConnectionClose> owned_connection(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    GDBusConnection* connection = owned_connection.get();
    static const GDBusInterfaceVTable vtable = {&ScreenSaverService::on_call, nullptr, nullptr, {}};
    if (connection != nullptr) {
      g_dbus_connection_register_object(connection, "/org/freedesktop/ScreenSaver", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      const VariantPtr reply(g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000,
          nullptr, nullptr));
      if (reply != nullptr) {
        uint32_t answer = 0;
        g_variant_get(reply.get(), "(u)", &answer);
        owned_ = answer == 1;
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
  }

  const bool silent_;
  std::vector<Owned<GDBusMethodInvocation>> unanswered_;  // dropped after the service thread has ended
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
    const Owned<GDBusConnection> owned(c);
    return c != nullptr;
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
  EXPECT_EQ(service.calls(),
            (std::vector<std::string>{"Inhibit org.quorvelin.client / Sharing the screen to a room", "UnInhibit 42"}));
}

struct CloseDisplay {
  void operator()(Display* dpy) const { XCloseDisplay(dpy); }
};
using OpenDisplay = std::unique_ptr<Display, CloseDisplay>;

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int saver_state(Display* dpy) {
  const std::unique_ptr<XScreenSaverInfo, XFreeDeleter> info(XScreenSaverAllocInfo());
  XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info.get());
  return info->state;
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
  // `extra`: more server options.
  explicit Xvfb(std::vector<std::string> extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    base::UniqueFd from_server(fds[0]), to_us(fds[1]);
    pid = fork();
    if (pid == 0) {
      from_server.reset();
      // The abstract socket only: a socket file would leave /tmp/.X11-unix behind.
      std::vector<std::string> argv{"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                    "-screen",   "0",          "320x240x24",
                                    "-nolisten", "tcp",        "-nolisten",
                                    "unix",      "-noreset"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    // Only the server may hold the writing end, so its exit ends the read below.
    to_us.reset();
    std::string digits;
    pollfd p{from_server.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 100) >= 0) {
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char c = 0;
      if (read(from_server.get(), &c, 1) != 1 || c == '\n') break;
      digits += c;
    }
    if (!digits.empty()) name = ":" + digits;
  }
  ~Xvfb() { stop(pid); }
  pid_t pid = -1;
  std::string name;
};

// A Unix socket that takes connections and never says a word.
struct MuteSocket {
  MuteSocket() {
    path = dir.path + "/mute";
    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.get(), 8) != 0) fd.reset();
  }
  TempDir dir;
  std::string path;
  // Closing the listener drops the connections it never accepted, which frees a client stuck on one.
  base::UniqueFd fd;
};

enum class Silence { MuteSocket, UnansweredInhibit };
void PrintTo(Silence s, std::ostream* os) { *os << (s == Silence::MuteSocket ? "MuteSocket" : "UnansweredInhibit"); }

// A bus that never answers, in either of two ways, with an X server beside it: the start gives the
// bus a bounded time and then holds the X11 screensaver instead.
class SilentBus : public ::testing::TestWithParam<Silence> {};

TEST_P(SilentBus, StartGivesUpOnTheBusInTimeAndFallsBackToX11) {
  Xvfb xvfb;
  if (xvfb.name.empty()) GTEST_SKIP() << "Xvfb could not start";
  const std::string name = xvfb.name;
  EnvGuard display("DISPLAY", name.c_str());

  std::optional<MuteSocket> mute;
  std::optional<SessionBus> bus;
  std::optional<ScreenSaverService> service;
  std::string address;
  if (GetParam() == Silence::MuteSocket) {
    mute.emplace();
    ASSERT_GE(mute->fd.get(), 0);
    address = "unix:path=" + mute->path;
  } else {
    bus.emplace();
    if (!bus->ready()) GTEST_SKIP() << "a private dbus-daemon could not start";
    service.emplace(bus->address, true);
    ASSERT_TRUE(service->owned());
    address = bus->address;
  }
  EnvGuard env("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  auto backend = power_platform::make_desktop_backend();

  // On its own thread, so that a start that never returns fails the test instead of hanging it.
  auto started = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto held = KeepAwake::start("Sharing the screen to a room", *backend);
    return std::pair(std::move(held), std::chrono::steady_clock::now() - t0);
  });
  if (started.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "KeepAwake::start still waits on the bus after 10 s";
    mute.reset();  // frees a start stuck on the mute socket
    service.reset();
    bus.reset();
  }
  auto [held, took] = started.get();
  ASSERT_TRUE(held.has_value()) << held.error();
  // Two seconds for the bus, then the X11 hold, with room for a loaded machine.
  EXPECT_LT(took, 2800ms) << "start took " << std::chrono::duration<double>(took).count() << " s";
  if (service) {
    EXPECT_EQ(service->calls().size(), 1u) << "the Inhibit call reached the service";
  }

  const OpenDisplay dpy(XOpenDisplay(name.c_str()));
  ASSERT_NE(dpy, nullptr);
  XSetScreenSaver(dpy.get(), 1, 0, DontPreferBlanking, AllowExposures);
  XResetScreenSaver(dpy.get());
  XSync(dpy.get(), False);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(saver_state(dpy.get()), ScreenSaverOff) << "the X11 screensaver is not held off";
}

INSTANTIATE_TEST_SUITE_P(Ways, SilentBus, ::testing::Values(Silence::MuteSocket, Silence::UnansweredInhibit),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// Releasing the X11 hold after its server died returns (Xlib would otherwise end the process).
// The hold lives in a child process, whose way of ending is the observation.
TEST(DesktopKeepAwake, ReleasingAfterTheXServerDiedReturns) {
  Xvfb xvfb;
  if (xvfb.name.empty()) GTEST_SKIP() << "Xvfb could not start";
  int held_pipe[2], go_pipe[2];
  ASSERT_EQ(pipe(held_pipe), 0);
  base::UniqueFd held_read(held_pipe[0]), held_write(held_pipe[1]);
  ASSERT_EQ(pipe(go_pipe), 0);
  base::UniqueFd go_read(go_pipe[0]), go_write(go_pipe[1]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    held_read.reset();
    go_write.reset();
    setenv("DISPLAY", xvfb.name.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto backend = power_platform::make_desktop_backend();
    auto held = KeepAwake::start("Sharing the screen to a room", *backend);
    const char state = held.has_value() ? 'h' : 'r';
    if (write(held_write.get(), &state, 1) != 1 || !held) _exit(3);
    char go = 0;
    if (read(go_read.get(), &go, 1) != 1) _exit(4);
    held = std::unexpected(std::string("released"));  // the release, with the server gone
    backend.reset();
    _exit(42);
  }
  held_write.reset();
  go_read.reset();
  char state = 0;
  pollfd p{held_read.get(), POLLIN, 0};
  const bool told = poll(&p, 1, 10000) == 1 && read(held_read.get(), &state, 1) == 1;
  EXPECT_TRUE(told && state == 'h') << "the child did not take the X11 hold";
  stop(xvfb.pid);
  xvfb.pid = -1;
  const char go = 'g';
  EXPECT_EQ(write(go_write.get(), &go, 1), 1);
  go_write.reset();
  held_read.reset();
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 100 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(100ms);
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the release hung";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 42) << "the release ended the process";
}

TEST(DesktopKeepAwake, AnXServerWithoutTheScreensaverExtensionRefusesWithAClearText) {
  Xvfb xvfb({"-extension", "MIT-SCREEN-SAVER"});
  if (xvfb.name.empty()) GTEST_SKIP() << "Xvfb could not start";
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  EnvGuard display("DISPLAY", xvfb.name.c_str());
  auto backend = power_platform::make_desktop_backend();
  const size_t fds = open_descriptors();
  auto held = KeepAwake::start("Sharing the screen to a room", *backend);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(),
            "power assertion: no screensaver inhibition (no session bus; X server has no screensaver suspension)");
  EXPECT_EQ(open_descriptors(), fds) << "the refused display was not closed";
}

TEST(DesktopKeepAwake, SuspendsTheX11ScreensaverWithoutABus) {
  Xvfb xvfb;
  const OpenDisplay dpy(xvfb.name.empty() ? nullptr : XOpenDisplay(xvfb.name.c_str()));
  if (dpy == nullptr) GTEST_SKIP() << "Xvfb could not start";
  const std::string name = xvfb.name;
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  EnvGuard display("DISPLAY", name.c_str());
  XSetScreenSaver(dpy.get(), 1, 0, DontPreferBlanking, AllowExposures);
  XResetScreenSaver(dpy.get());
  XSync(dpy.get(), False);
  auto backend = power_platform::make_desktop_backend();
  {
    auto held = KeepAwake::start("Sharing the screen to a room", *backend);
    ASSERT_TRUE(held.has_value()) << held.error();
    // Well past the one-second timeout the saver is still off.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(saver_state(dpy.get()), ScreenSaverOff);
  }
  EXPECT_TRUE(wait_for_state(dpy.get(), ScreenSaverOn, 5000ms)) << "the saver never came back after the release";
}

}  // namespace
}  // namespace quorvelin::power
