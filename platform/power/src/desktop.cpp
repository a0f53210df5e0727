// The desktop's ways of keeping the display awake. The D-Bus inhibition lives as long as the
// connection that asked for it, so each assertion keeps its own connection (or X display) open.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include <cstdlib>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "quorvelin/power_platform/inhibit.h"

namespace quorvelin::power_platform {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kApplication = "org.quorvelin.client";
constexpr int kCallTimeoutMs = 3000;

struct BusHold {
  GDBusConnection* connection;
  uint32_t cookie;
};

struct X11Hold {
  Display* display;
};

using Hold = std::variant<BusHold, X11Hold>;

std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::expected<BusHold, std::string> inhibit_on_bus(std::string_view reason) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return std::unexpected(std::string("no session bus"));
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return std::unexpected("session bus: " + take_message(error));
  const std::string why(reason);
  GVariant* reply = g_dbus_connection_call_sync(connection, kService, kPath, kService, "Inhibit",
                                                g_variant_new("(ss)", kApplication, why.c_str()),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &error);
  if (reply == nullptr) {
    g_object_unref(connection);
    return std::unexpected("session bus: " + take_message(error));
  }
  uint32_t cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  return BusHold{connection, cookie};
}

std::expected<X11Hold, std::string> suspend_on_x11() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::unexpected(std::string("no X display"));
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return std::unexpected(fmt::format("can't open X display {}", name));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base) ||
      !XScreenSaverQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 1)) {
    XCloseDisplay(display);
    return std::unexpected(std::string("X server has no screensaver suspension"));
  }
  XScreenSaverSuspend(display, True);
  XSync(display, False);
  return X11Hold{display};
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
      hold = *bus;
    } else {
      auto x11 = suspend_on_x11();
      if (x11) hold = *x11;
      else x11_error = x11.error();
    }
    if (!hold)
      return std::unexpected(fmt::format("no screensaver inhibition ({}; {})", bus.error(), x11_error));
    std::lock_guard lock(mutex_);
    const AssertionId id = next_++;
    holds_.emplace(id, *hold);
    return id;
  }

  void release(AssertionId id) override {
    std::optional<Hold> hold;
    {
      std::lock_guard lock(mutex_);
      auto it = holds_.find(id);
      if (it == holds_.end()) return;
      hold = it->second;
      holds_.erase(it);
    }
    drop(*hold);
  }

 private:
  static void drop(Hold& hold) {
    if (auto* bus = std::get_if<BusHold>(&hold)) {
      GVariant* reply = g_dbus_connection_call_sync(bus->connection, kService, kPath, kService, "UnInhibit",
                                                    g_variant_new("(u)", bus->cookie), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      g_dbus_connection_close_sync(bus->connection, nullptr, nullptr);
      g_object_unref(bus->connection);
    } else if (auto* x11 = std::get_if<X11Hold>(&hold)) {
      XScreenSaverSuspend(x11->display, False);
      XCloseDisplay(x11->display);
    }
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
