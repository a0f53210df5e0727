// Start-up: the window's configuration, its icon, and the run from the first command to exit.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "quorvelin/client_ui/commands.h"

namespace quorvelin {

std::string content_security_policy(std::string_view script_digest) {
  // The bridge talks through WebKit's message handlers, not a network scheme, so the page needs
  // no connection to anything.
  return fmt::format("default-src 'self'; script-src 'self' {}; style-src 'self'; connect-src 'none'", script_digest);
}

webshell::Icon app_icon() {
  // A blue rounded tile with a white screen on a stand.
  constexpr int kSize = 512;
  webshell::Icon icon{kSize, kSize, std::vector<uint8_t>(size_t{kSize} * kSize * 4, 0)};
  auto inside_rounded = [](int x, int y, int x0, int y0, int x1, int y1, int r) {
    if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
    const int cx = x < x0 + r ? x0 + r : (x >= x1 - r ? x1 - r - 1 : x);
    const int cy = y < y0 + r ? y0 + r : (y >= y1 - r ? y1 - r - 1 : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      uint8_t* p = &icon.rgba[(size_t(y) * kSize + size_t(x)) * 4];
      uint32_t colour = 0;
      bool set = false;
      if (inside_rounded(x, y, 16, 16, 496, 496, 96)) colour = 0x2563eb, set = true;
      if (inside_rounded(x, y, 96, 120, 416, 330, 18)) colour = 0xffffff;
      if (inside_rounded(x, y, 116, 140, 396, 310, 8)) colour = 0x14181e;
      if ((x >= 236 && x < 276 && y >= 330 && y < 380) || inside_rounded(x, y, 176, 376, 336, 400, 10))
        colour = 0xffffff;
      if (!set) continue;
      p[0] = uint8_t(colour >> 16);
      p[1] = uint8_t(colour >> 8);
      p[2] = uint8_t(colour);
      p[3] = 255;
    }
  }
  return icon;
}

webshell::Config window_config(bool automation) {
  webshell::Config c;
  c.identifier = "org.quorvelin.client";
  c.title = std::string(kWindowTitle);
  c.width = 420;
  c.height = 640;
  c.min_width = 380;
  c.min_height = 560;
  c.start_path = "/index.html";
  c.content_security_policy = content_security_policy(page::page_script_digest());
  c.files = page::page_files();
  c.icon = app_icon();
  c.automation = automation;
  return c;
}

int run_app(Engine engine, int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::string_view(argv[i]) == "--automation";

  // Counts engine runs still under way, so the exit knows whether a share outlived its stop.
  auto live = std::make_shared<std::atomic<int>>(0);
  auto state = std::make_shared<AppState>(
      [engine = std::move(engine), live](const client::Options& options,
                                         const base::Receiver<client::Command>& commands,
                                         const client::EventCallback& events) {
        struct Count {
          std::atomic<int>& n;
          explicit Count(std::atomic<int>& c) : n(c) { ++n; }
          ~Count() { --n; }
        } count(*live);
        return engine(options, commands, events);
      });
  // The commands need the window's event sender, which exists once the window does; no command can
  // arrive before the loop runs, by which time this is filled.
  auto commands = std::make_shared<std::unique_ptr<Commands>>();
  webshell::Builder builder;
  builder.manage(state)
      .invoke_handler([commands](std::string_view name, const nlohmann::json& args, webshell::Reply reply) {
        if (*commands) (**commands)(name, args, reply);
      })
      .on_window_event([state](webshell::WindowEvent e) {
        if (e == webshell::WindowEvent::CloseRequested) stop_and_wait(*state);
      });
  auto app = builder.build(window_config(automation));
  if (!app) {
    std::fputs(fmt::format("Quorvelin couldn't open its window: {}\n", app.error()).c_str(), stderr);
    return 0;
  }
  *commands = std::make_unique<Commands>(state, std::make_shared<WindowHandle>((*app)->emitter()), system_services());
  (*app)->run([state](webshell::RunEvent e) {
    if (e == webshell::RunEvent::Exit) stop_and_wait(*state);
  });
  app->reset();
  if (live->load() > 0) {
    // A share that did not stop in time still runs on its own thread. Tearing down the process's
    // static objects under it could crash it, so leave without them.
    std::fflush(nullptr);
    std::quick_exit(0);
  }
  return 0;
}

}  // namespace quorvelin
