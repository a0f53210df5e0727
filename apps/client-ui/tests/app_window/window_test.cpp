// The real app window under Xvfb, driven by WebKitWebDriver, over a scripted engine that the room
// text chooses and the test steps through its states. Each state is kept as a screenshot in the
// test output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "quorvelin/client_ui/commands.h"

namespace quorvelin::window_test {
namespace {

using namespace std::chrono_literals;

// How long a real click may take to reach the page before it counts as lost and is given again. A
// busy machine holds input back for seconds (the engine sends the page a mouse event only once it
// has handled the one before, while keys go on ahead of it): a click given again too early arrives
// as a second click, after whatever the test did next.
constexpr std::chrono::seconds kClickLost{20};

class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    if (!x_.start(scratch_.path())) GTEST_SKIP() << "Xvfb could not start: " << read_text(scratch_.path() / "xvfb.log");
    env_ = app_environment(scratch_.path(), x_.display());
    // The app is started through a small script that keeps its exit status, and finds a stand-in
    // for xdg-open first on its PATH.
    const fs::path bin = scratch_.path() / "bin";
    fs::create_directories(bin);
    write_script(bin / "xdg-open", "printf '%s\\n' \"$@\" > \"$QUORVELIN_TEST_ENGINE_DIR/opened\"\n");
    // The status appears in one step (rename), so a reader never sees a half-written file.
    write_script(bin / "app",
                 "\"$QUORVELIN_APP\" \"$@\"\necho $? > \"$QUORVELIN_TEST_ENGINE_DIR/app-exit.new\"\n"
                 "mv \"$QUORVELIN_TEST_ENGINE_DIR/app-exit.new\" \"$QUORVELIN_TEST_ENGINE_DIR/app-exit\"\n");
    env_["QUORVELIN_APP"] = QUORVELIN_SCRIPTED_APP;
    env_["PATH"] = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  }

  static void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }

  // Starts the app under the driver and waits for its page to have filled its lists.
  void open() {
    std::string why;
    ASSERT_TRUE(driver_.start(scratch_.path(), (scratch_.path() / "bin" / "app").string(), env_, why)) << why;
    ASSERT_TRUE(driver_.navigate("quorvelin://localhost/index.html")) << driver_.last_error;
    ASSERT_TRUE(driver_.wait_until(
        "document.readyState === 'complete' && document.getElementById('display').options.length > 0"))
        << driver_.last_error;
  }

  void go(const std::string& step) { std::ofstream(scratch_.path() / ("go-" + step)); }
  std::string engine_log() { return read_text(scratch_.path() / "engine.log"); }
  bool log_has(const std::string& line) {
    return eventually([&] { return engine_log().find(line + "\n") != std::string::npos; }, 10s);
  }

  void shot(const std::string& name) {
    EXPECT_TRUE(driver_.screenshot(output_dir() / ("window-" + name + ".png"))) << name << ": " << driver_.last_error;
  }

  json eval(const std::string& expression) {
    auto v = driver_.run("return " + expression + ";");
    EXPECT_TRUE(v) << expression << ": " << driver_.last_error;
    return v.value_or(json());
  }

  // The visible state of the page, in one read.
  json page() {
    return eval(R"(((d) => {
      const el = (id) => d.getElementById(id);
      const shown = (id) => !el(id).hidden;
      return { status: el('status').textContent, tone: el('status').className, focus: d.activeElement && d.activeElement.id,
               share: shown('share'), pause: shown('pause') ? el('pause').textContent : null,
               stop: shown('stop') ? el('stop').textContent : null, settings: shown('settings'),
               roomLocked: el('room').disabled, codeLocked: el('code').disabled,
               roomInvalid: el('room').getAttribute('aria-invalid'), codeInvalid: el('code').getAttribute('aria-invalid'),
               codeDescribedBy: el('code').getAttribute('aria-describedby') };
    })(document))");
  }

  bool page_is(const std::string& condition) {
    const bool ok = driver_.wait_until(condition);
    if (!ok) ADD_FAILURE() << "page never showed " << condition << "\nnow: " << page().dump();
    return ok;
  }

  bool app_exited() { return fs::exists(scratch_.path() / "app-exit"); }

  void set_field(const std::string& id, const std::string& text) {
    auto e = driver_.element("#" + id);
    ASSERT_TRUE(e);
    ASSERT_TRUE(driver_.command("POST", "/element/" + *e + "/clear", json::object())) << driver_.last_error;
    if (!text.empty()) {
      ASSERT_TRUE(driver_.type("#" + id, text)) << driver_.last_error;
    }
  }

  // Real input through the X server, as a person gives it: xdotool's keys and clicks (XTEST).
  bool xdo(std::vector<std::string> args) {
    std::string why;
    args.insert(args.begin(), "xdotool");
    const bool ok = run_tool(args, x_.display(), scratch_.path(), why);
    if (!ok) ADD_FAILURE() << why;
    return ok;
  }
  bool keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"key", "--clearmodifiers", "--delay", "30"};
    args.insert(args.end(), names.begin(), names.end());
    return xdo(args);
  }
  // Gives the app's window the keyboard focus, as a window manager does when it is activated. A
  // new app's window may not be mapped yet, and xdotool's search fails outright when a window it
  // walks past goes away meanwhile: both are waited out.
  bool activate_window(std::chrono::milliseconds limit = 60s) {
    std::string why;
    if (eventually(
            [&] {
              return run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Quorvelin$", "windowfocus", "--sync"},
                              x_.display(), scratch_.path(), why);
            },
            limit))
      return true;
    ADD_FAILURE() << "the window never took the focus: " << why;
    return false;
  }
  // Gives the window the keyboard focus and waits until a real click reaches the page: on a busy
  // machine the first click after start-up may be lost before the window is ready for input. The
  // click lands on the subtitle, which does nothing, and is kept out of the clicks a test records.
  bool focus_window() {
    if (!activate_window()) return false;
    record_clicks();
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!mouse_click(".sub")) return false;
      if (driver_.wait_until("window.__warm > 0", kClickLost)) return true;
    }
    ADD_FAILURE() << "no real click reached the page";
    return false;
  }
  // The screen point at the middle of the element.
  std::optional<Point> centre(const std::string& css) {
    const auto origin = window_origin(x_.display(), "Quorvelin");
    const auto r = driver_.run(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
        json::array({css}));
    if (!origin || !r || !r->is_array()) return std::nullopt;
    return Point{origin->x + (*r)[0].get<int>(), origin->y + (*r)[1].get<int>()};
  }
  // Clicks the element with the real mouse, `times` clicks in a row as fast as a double click.
  bool mouse_click(const std::string& css, int times = 1) {
    const auto at = centre(css);
    if (!at) {
      ADD_FAILURE() << "no place for " << css << ": " << driver_.last_error;
      return false;
    }
    return xdo({"mousemove", std::to_string(at->x), std::to_string(at->y)}) &&
           xdo({"click", "--repeat", std::to_string(times), "--delay", "60", "1"});
  }
  // One real click on the element, waited for until the page saw a click on it; again when none
  // came (a click that never arrives, as a person would click again).
  bool click_seen(const std::string& css) {
    record_clicks();
    const std::string seen = "window.__clickedOn.some((e) => e.closest(" + json(css).dump() + "))";
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!mouse_click(css)) return false;
      if (driver_.wait_until(seen, kClickLost)) return true;
    }
    ADD_FAILURE() << "no click on " << css << " reached the page";
    return false;
  }
  // Puts `text` on the clipboard, owned by xclip until the next copy or the end of the test.
  bool copy(const std::string& text) {
    clipboard_.stop();
    const fs::path file = scratch_.path() / "clipboard.txt";
    std::ofstream(file, std::ios::binary) << text;
    if (!clipboard_.start({"xclip", "-quiet", "-selection", "clipboard", "-in", file.string()},
                          {{"DISPLAY", x_.display()}}, scratch_.path() / "xclip.log"))
      return false;
    return eventually(
        [&] {
          std::string why, out;
          return run_tool({"xclip", "-o", "-selection", "clipboard"}, x_.display(), scratch_.path(), why, &out) &&
                 out == text;
        },
        10s);
  }
  // Makes `text` the primary selection (what a person has selected somewhere), owned by xclip.
  bool select_text(const std::string& text) {
    primary_.stop();
    const fs::path file = scratch_.path() / "primary.txt";
    std::ofstream(file, std::ios::binary) << text;
    if (!primary_.start({"xclip", "-quiet", "-selection", "primary", "-in", file.string()}, {{"DISPLAY", x_.display()}},
                        scratch_.path() / "xclip-primary.log"))
      return false;
    return eventually(
        [&] {
          std::string why, out;
          return run_tool({"xclip", "-o", "-selection", "primary"}, x_.display(), scratch_.path(), why, &out) &&
                 out == text;
        },
        10s);
  }
  // The page records every click it sees (target and click count), so a test can wait for real
  // input to have arrived before it looks at what it did.
  void record_clicks() {
    ASSERT_TRUE(
        driver_.run("if (!window.__clicks) document.addEventListener('click', (e) => {"
                    "  if (e.target.classList.contains('sub')) window.__warm = (window.__warm || 0) + 1;"
                    "  else { window.__clicks.push((e.target.id || e.target.tagName) + ':' + e.detail);"
                    "         window.__clickedOn.push(e.target); }"
                    "}, true);"
                    "window.__clicks = []; window.__clickedOn = []; return true;"))
        << driver_.last_error;
  }

  // The colour of one pixel of a screenshot, as ImageMagick reads it ("srgb(20,24,30)").
  std::string pixel(const fs::path& png, int x, int y) {
    std::string why, out;
    if (!run_tool({"convert", png.string(), "-format",
                   "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"},
                  x_.display(), scratch_.path(), why, &out))
      ADD_FAILURE() << why;
    return out;
  }
  // The element's box in the page: left, top, width, height.
  json box(const std::string& css) {
    return eval("((r) => [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)])(" +
                std::string("document.querySelector('") + css + "').getBoundingClientRect())");
  }
  // The desktop's GTK settings, as a settings daemon or the user's settings file gives them.
  void gtk_settings(const std::string& lines) {
    const fs::path dir = scratch_.path() / "home" / ".config" / "gtk-3.0";
    fs::create_directories(dir);
    std::ofstream(dir / "settings.ini") << "[Settings]\n" << lines;
  }
  // Makes the window the minimum size, as a person dragging its corner as far as it goes.
  void smallest_window() {
    ASSERT_TRUE(xdo({"search", "--sync", "--name", "^Quorvelin$", "windowsize", "--sync", "380", "560"}));
    ASSERT_TRUE(driver_.wait_until("window.innerWidth === 380 && window.innerHeight === 560"))
        << eval("[window.innerWidth, window.innerHeight]").dump();
  }
  // Nothing sticks out of the window or makes it scroll; the buttons row sits inside it.
  void fits(const std::string& name) {
    const json f = eval(
        "((d) => [d.scrollWidth, d.scrollHeight, window.innerWidth, window.innerHeight,"
        " Math.round(document.querySelector('.buttons').getBoundingClientRect().bottom)])"
        "(document.scrollingElement)");
    EXPECT_LE(f[0].get<int>(), f[2].get<int>()) << name << ": " << f.dump();
    EXPECT_LE(f[1].get<int>(), f[3].get<int>()) << name << ": " << f.dump();
    EXPECT_LE(f[4].get<int>(), f[3].get<int>()) << name << ": " << f.dump();
    RecordProperty(name + "_scroll_height", f[1].get<int>());
    shot("smallest-" + name);
  }

  Scratch scratch_;  // declared first, so it goes last, after every process using it has ended
  XServer x_;
  Driver driver_;
  Child clipboard_;  // after the X server, so it ends first
  Child primary_;    // owns the primary selection, likewise
  std::map<std::string, std::string> env_;
};

const std::string kStatus = "document.getElementById('status')";

TEST_F(AppWindow, ShareRunsThroughItsStatesToStop) {
  ASSERT_NO_FATAL_FAILURE(open());
  json p = page();
  EXPECT_EQ(p["status"], "Ready");
  EXPECT_EQ(p["focus"], "room");
  EXPECT_EQ(p["share"], true);
  EXPECT_EQ(p["stop"], nullptr);
  EXPECT_EQ(eval("document.getElementById('display').options[0].textContent"),
            "Screen 1 (1280\xc3\x97"
            "900), main");
  shot("1-idle");

  ASSERT_TRUE(driver_.type("#room", "scripted-ok"));
  ASSERT_TRUE(driver_.type("#code", "12a3 45-6789"));
  EXPECT_EQ(eval("document.getElementById('code').value"), "123 456 789");
  ASSERT_TRUE(driver_.click("#share"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Connecting\u2026'"));
  p = page();
  EXPECT_EQ(p["stop"], "Cancel");
  EXPECT_EQ(p["share"], false);
  EXPECT_EQ(p["roomLocked"], true);
  EXPECT_EQ(p["focus"], "stop") << "the focus follows the hidden Share button to Cancel";
  shot("2-starting");

  go("pairing");
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Checking the code\u2026'"));
  shot("3-pairing");
  go("connecting");
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Connecting to the room\u2026'"));
  shot("4-connecting");
  go("sharing");
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Sharing' && " + kStatus + ".className === 'ok'"));
  p = page();
  EXPECT_EQ(p["pause"], "Pause");
  EXPECT_EQ(p["stop"], "Stop");
  shot("5-sharing");
  EXPECT_NE(engine_log().find(" room=scripted-ok code=123 456 789 display=0 audio=on optimize=false\n"),
            std::string::npos)
      << engine_log();

  ASSERT_TRUE(driver_.click("#pause"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Paused: the room shows your last picture' && " + kStatus +
                      ".className === 'warn'"));
  EXPECT_EQ(page()["pause"], "Resume");
  shot("6-paused");
  ASSERT_TRUE(driver_.click("#pause"));
  ASSERT_TRUE(
      page_is(kStatus + ".textContent === 'Sharing' && document.getElementById('pause').textContent === 'Pause'"));
  shot("7-resumed");
  ASSERT_TRUE(driver_.click("#optimize"));
  ASSERT_TRUE(driver_.click("#stop"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Stopped' && " + kStatus + ".className === ''"));
  p = page();
  EXPECT_EQ(p["share"], true);
  EXPECT_EQ(p["focus"], "share");
  EXPECT_EQ(p["roomLocked"], false);
  shot("8-stopped");
  EXPECT_TRUE(log_has("command stop")) << engine_log();
  const std::string log = engine_log();
  const size_t pause = log.find("command pause\n"), resume = log.find("command resume\n"),
               optimize = log.find("command set_optimize_video on\n"), stop = log.find("command stop\n");
  EXPECT_TRUE(pause < resume && resume < optimize && optimize < stop) << log;
  // The room was remembered when it first reached sharing and the list was refreshed at the end.
  EXPECT_TRUE(driver_.wait_until(
      "[...document.querySelectorAll('#recent option')].map((o) => o.value).join() === 'scripted-ok'"));
  EXPECT_FALSE(app_exited());
}

TEST_F(AppWindow, FailuresPointAtTheirFieldAndStayText) {
  go("pairing");
  ASSERT_NO_FATAL_FAILURE(open());
  // Wrong code: the code field is marked, described by the status and focused.
  ASSERT_TRUE(driver_.type("#room", "scripted-wrong-code"));
  ASSERT_TRUE(driver_.type("#code", "111111"));
  ASSERT_TRUE(driver_.click("#share"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Not paired: wrong code' && " + kStatus + ".className === 'error'"));
  json p = page();
  EXPECT_EQ(p["codeInvalid"], "true");
  EXPECT_EQ(p["codeDescribedBy"], "status");
  EXPECT_EQ(p["focus"], "code");
  EXPECT_EQ(p["settings"], false);
  shot("wrong-code");

  // Permission: the settings button shows and takes the focus; pressing it runs the opener.
  set_field("room", "scripted-permission");
  EXPECT_EQ(eval("document.getElementById('code').getAttribute('aria-invalid')"), "true")
      << "typing in the room field clears only the room field's mark; Share clears both";
  ASSERT_TRUE(driver_.click("#share"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === \"Can't capture the screen: screen recording isn't allowed\""));
  p = page();
  EXPECT_EQ(p["settings"], true);
  EXPECT_EQ(p["focus"], "settings");
  EXPECT_EQ(p["codeInvalid"], nullptr);
  shot("permission");
  ASSERT_TRUE(driver_.click("#settings"));
  EXPECT_TRUE(eventually(
      [&] { return read_text(scratch_.path() / "opened") == std::string(kPermissionSettingsLink) + "\n"; }, 10s))
      << read_text(scratch_.path() / "opened");

  // A room's text with markup in it is shown as the text it is.
  set_field("room", "scripted-html");
  ASSERT_TRUE(driver_.click("#share"));
  ASSERT_TRUE(page_is(kStatus + ".className === 'error'"));
  EXPECT_EQ(eval(kStatus + ".textContent"),
            "The room said: <img src=x onerror=\"document.title='owned'\"><b>busy</b> &amp;");
  EXPECT_EQ(eval(kStatus + ".childElementCount"), 0);
  EXPECT_EQ(eval("document.images.length"), 0);
  EXPECT_EQ(eval("document.title"), "Quorvelin");
  EXPECT_EQ(page()["settings"], false) << "the next Share hides the settings button";
  shot("markup-as-text");

  // An empty room is refused by the app before any share starts.
  set_field("room", "");
  ASSERT_TRUE(driver_.click("#share"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === \"Type the room's name or address\""));
  p = page();
  EXPECT_EQ(p["roomInvalid"], "true");
  EXPECT_EQ(p["focus"], "room");
  EXPECT_EQ(p["share"], true);
  shot("empty-room");
}

TEST_F(AppWindow, RecentRoomsFillTheList) {
  const fs::path dir = scratch_.path() / "home" / ".config" / "Quorvelin";
  fs::create_directories(dir);
  std::ofstream(dir / "client.json") << R"({"recent_rooms": ["first.example", "<b>10.0.0.9</b>"]})";
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(driver_.wait_until("document.getElementById('room').value === 'first.example'"));
  EXPECT_EQ(eval("[...document.querySelectorAll('#recent option')].map((o) => o.value)"),
            json::parse(R"(["first.example", "<b>10.0.0.9</b>"])"));
  EXPECT_EQ(eval("document.querySelectorAll('#recent b').length"), 0);
  EXPECT_TRUE(driver_.wait_until("document.activeElement.id === 'code'"));
  shot("recent-rooms");
}

// Window close while sharing: the share gets Stop before the window goes, and the app ends
// normally once the share has stopped.
TEST_F(AppWindow, ClosingTheWindowStopsTheShareFirst) {
  go("pairing");
  go("connecting");
  go("sharing");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(driver_.type("#room", "scripted-slow-stop"));
  ASSERT_TRUE(driver_.type("#code", "1"));
  ASSERT_TRUE(driver_.click("#share"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Sharing'"));
  shot("before-close");
  std::string why;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(request_close(x_.display(), "Quorvelin", why)) << why;
  ASSERT_TRUE(eventually([&] { return app_exited(); }, 10s)) << "the app did not end";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(read_text(scratch_.path() / "app-exit"), "0\n");
  const std::string log = engine_log();
  EXPECT_NE(log.find("command stop\nend\n"), std::string::npos) << log;
  EXPECT_LT(took, 2500ms) << "a share that stops in 300 ms lets the window close at once";
  RecordProperty("close_ms", std::to_string(took.count()));
}

// A share that does not stop: the close waits about 2 s, then the app ends cleanly anyway.
TEST_F(AppWindow, ExitWhileAShareStillRunsDoesNotCrash) {
  go("pairing");
  go("connecting");
  go("sharing");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(driver_.type("#room", "scripted-stubborn"));
  ASSERT_TRUE(driver_.type("#code", "1"));
  ASSERT_TRUE(driver_.click("#share"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Sharing'"));
  std::string why;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(request_close(x_.display(), "Quorvelin", why)) << why;
  ASSERT_TRUE(eventually([&] { return app_exited(); }, 15s)) << "the app did not end";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(read_text(scratch_.path() / "app-exit"), "0\n");
  const std::string log = engine_log();
  EXPECT_NE(log.find("command stop\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("end\n"), std::string::npos) << "the stubborn share was still running at exit";
  EXPECT_GE(took, 1900ms) << "the close waits for the share";
  RecordProperty("close_ms", std::to_string(took.count()));
}

}  // namespace
}  // namespace quorvelin::window_test

namespace quorvelin::window_test {
namespace {

// The shell's guard rails, seen from the page: its policy is enforced, it cannot leave its origin
// or open windows, and the bridge answers bad commands with the shell's own errors.
TEST_F(AppWindow, ThePageIsConfinedAndTheBridgeChecksCommands) {
  ASSERT_NO_FATAL_FAILURE(open());
  // An inline script is refused by the policy, a same-origin one would run.
  EXPECT_TRUE(
      driver_.run("const s = document.createElement('script'); s.textContent = 'window.__inline = 1;';"
                  "document.head.appendChild(s); return true;"));
  EXPECT_EQ(eval("window.__inline === undefined"), true) << "inline script ran";
  EXPECT_EQ(eval("window.open('quorvelin://localhost/index.html')"), nullptr);

  auto invoke = [&](const std::string& call) {
    auto v = driver_.command("POST", "/execute/async",
                             json{{"script",
                                   "const done = arguments[arguments.length - 1];"
                                   "window.__QUORVELIN__.invoke(" +
                                       call + ").then((v) => done({ok: v}), (e) => done({error: e}));"},
                                  {"args", json::array()}});
    EXPECT_TRUE(v) << call << ": " << driver_.last_error;
    return v.value_or(json());
  };
  EXPECT_EQ(invoke("'no_such_command', {}"), json::parse(R"({"error":"unknown command: no_such_command"})"));
  const json missing = invoke(
      "'start_share', {room: 'scripted-ok', display: 0, audio: true, audioDevice: null, optimizeVideo: false}");
  ASSERT_TRUE(missing.contains("error")) << missing.dump();
  EXPECT_NE(missing["error"].get<std::string>().find("\"code\""), std::string::npos) << missing.dump();
  EXPECT_EQ(invoke("'set_audio', {on: 'yes'}").contains("error"), true);
  EXPECT_EQ(invoke("'audio_device_choice'"), json::parse(R"({"ok":false})"));
  EXPECT_EQ(invoke("'displays'")["ok"][0]["label"],
            "Screen 1 (1280\xc3\x97"
            "900), main");
  EXPECT_EQ(engine_log(), "") << "no share was started";

  // Leaving the origin is refused: the document stays, with its state.
  ASSERT_TRUE(driver_.run("window.__marker = 7; location.href = 'https://example.invalid/'; return true;"));
  ASSERT_TRUE(driver_.run("window.__marker2 = 8; return true;"));
  auto stayed = driver_.command("POST", "/execute/async",
                                json{{"script",
                                      "const done = arguments[arguments.length - 1];"
                                      "setTimeout(() => done([document.URL, window.__marker]), 1000);"},
                                     {"args", json::array()}});
  ASSERT_TRUE(stayed) << driver_.last_error;
  EXPECT_EQ(*stayed, json::parse(R"(["quorvelin://localhost/index.html", 7])"));
  EXPECT_FALSE(app_exited());
}

// Started normally, the app lets no automation session attach; it shows its page by itself.
TEST_F(AppWindow, NoAutomationUnlessStartedForIt) {
  std::string why;
  EXPECT_FALSE(driver_.start(scratch_.path(), (scratch_.path() / "bin" / "app").string(), env_, why, {}, 5s))
      << "a session attached to an app started without --automation";
  std::string close_why;
  EXPECT_TRUE(eventually([&] { return request_close(x_.display(), "Quorvelin", close_why); }, 10s)) << close_why;
  EXPECT_TRUE(eventually([&] { return app_exited(); }, 10s));
  EXPECT_EQ(read_text(scratch_.path() / "app-exit"), "0\n");
}

}  // namespace
}  // namespace quorvelin::window_test

namespace quorvelin::window_test {
namespace {

const std::string kCode = "document.getElementById('code')";

// The code field under real keys and the real clipboard: WebKitGTK applies the field's 12-character
// limit to pasted text before the page's script sees it.
TEST_F(AppWindow, PastedCodesStayWholeAndTheCaretStaysPut) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(focus_window());
  ASSERT_TRUE(click_seen("#code"));
  ASSERT_TRUE(driver_.wait_until("document.activeElement.id === 'code'"));
  const std::vector<std::pair<std::string, std::string>> pastes{
      {"1 2 3 4 5 6 7 8 9", "123 456 789"},
      {"Code: 123 456 789", "123 456 789"},
      {"  1 2 3 - 4 5 6  ", "123 456"},
      {"98765432101234", "987 654 321"},
  };
  for (const auto& [text, shown] : pastes) {
    ASSERT_TRUE(copy(text)) << read_text(scratch_.path() / "xclip.log");
    ASSERT_TRUE(keys({"ctrl+a", "ctrl+v"}));
    EXPECT_TRUE(driver_.wait_until(kCode + ".value === '" + shown + "'"))
        << "pasted \"" << text << "\" shows \"" << eval(kCode + ".value").get<std::string>() << "\"";
    EXPECT_EQ(eval(kCode + ".selectionStart"), shown.size()) << "the caret follows the pasted text";
  }

  // Edits in the middle: the caret stays after the same digit.
  ASSERT_TRUE(keys({"ctrl+a", "BackSpace"}));
  ASSERT_TRUE(xdo({"type", "--delay", "30", "123456789"}));
  ASSERT_TRUE(driver_.wait_until(kCode + ".value === '123 456 789'"));
  auto at = [&] { return eval("[" + kCode + ".value, " + kCode + ".selectionStart, " + kCode + ".selectionEnd]"); };
  // The caret after "4", Backspace, then "4" again: the code is as before, the caret after the 4.
  ASSERT_TRUE(keys({"Home", "Right", "Right", "Right", "Right", "Right", "BackSpace"}));
  ASSERT_TRUE(driver_.wait_until(kCode + ".value === '123 567 89'"));
  EXPECT_EQ(at(), json::parse(R"(["123 567 89", 3, 3])"));
  ASSERT_TRUE(keys({"4"}));
  ASSERT_TRUE(driver_.wait_until(kCode + ".value === '123 456 789'"));
  EXPECT_EQ(at(), json::parse(R"(["123 456 789", 5, 5])"));
  // Backspace just after a group space takes the digit before it; Delete just before one, the digit
  // after it.
  ASSERT_TRUE(keys({"Left", "BackSpace"}));
  ASSERT_TRUE(driver_.wait_until(kCode + ".value !== '123 456 789'"));
  EXPECT_EQ(at(), json::parse(R"(["124 567 89", 2, 2])"));
  ASSERT_TRUE(keys({"End", "Left", "Left", "Left", "Delete"}));
  ASSERT_TRUE(driver_.wait_until(kCode + ".value !== '124 567 89'"));
  EXPECT_EQ(at(), json::parse(R"(["124 567 9", 7, 7])"));
  // A paste in the middle goes in at the caret, and the caret ends after it.
  ASSERT_TRUE(copy("0 0"));
  ASSERT_TRUE(keys({"Home", "Right", "ctrl+v"}));
  ASSERT_TRUE(driver_.wait_until(kCode + ".value !== '124 567 9'"));
  EXPECT_EQ(at(), json::parse(R"(["100 245 679", 3, 3])"));
  shot("code-edited");
}

// A double click on Share: the second click lands on Cancel, which took Share's place; it must not
// cancel the share it just started.
TEST_F(AppWindow, ADoubleClickOnShareStartsTheShareOnce) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(focus_window());
  ASSERT_TRUE(driver_.type("#room", "scripted-ok"));
  ASSERT_TRUE(driver_.type("#code", "123"));
  ASSERT_NO_FATAL_FAILURE(record_clicks());
  const auto share_at = centre("#share");
  ASSERT_TRUE(share_at);
  ASSERT_TRUE(mouse_click("#share", 2));
  ASSERT_TRUE(driver_.wait_until("window.__clicks.length > 0"));
  driver_.wait_until("window.__clicks.length === 2", 5s);  // a busy machine may lose one of them
  // On a quiet machine the second click lands on Cancel, which took Share's place; on a busy one
  // the page may not have changed yet, and it lands on Share again, which ignores it.
  const json clicks = eval("window.__clicks");
  EXPECT_TRUE(clicks == json::parse(R"(["share:1", "stop:2"])") || clicks == json::parse(R"(["share:1", "share:2"])") ||
              clicks == json::parse(R"(["share:1"])"))
      << clicks.dump();
  RecordProperty("second_click", clicks.dump());
  const auto stop_at = centre("#stop");
  ASSERT_TRUE(stop_at);
  EXPECT_EQ(stop_at->x, share_at->x) << "Cancel sits where Share was";
  EXPECT_EQ(page()["stop"], "Cancel");
  go("pairing");
  go("connecting");
  go("sharing");
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Sharing'"));
  EXPECT_EQ(engine_log().find("command stop"), std::string::npos) << engine_log();

  // A double click on Resume: the share pauses once and resumes once; the second click does not
  // pause it again from the Pause button that took Resume's place.
  ASSERT_TRUE(driver_.click("#pause"));
  ASSERT_TRUE(page_is(kStatus + ".className === 'warn'"));
  ASSERT_NO_FATAL_FAILURE(record_clicks());
  ASSERT_TRUE(mouse_click("#pause", 2));
  ASSERT_TRUE(driver_.wait_until("window.__clicks.length > 0"));
  driver_.wait_until("window.__clicks.length === 2", 5s);
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Sharing'"));
  EXPECT_TRUE(log_has("command resume"));
  // A single click still acts at once.
  ASSERT_TRUE(click_seen("#stop"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Stopped'"));
  // Paused once; the second click acted only if it still found Resume (the page had not changed yet).
  const std::string log = engine_log();
  EXPECT_EQ(log.find("command pause"), log.rfind("command pause")) << log;
  EXPECT_NE(log.find("command resume\ncommand stop\nend\n"), std::string::npos) << log;
}

// After the mouse was used, every focus move the page makes still shows the focus ring.
TEST_F(AppWindow, FocusMovesByThePageShowTheRingAfterAClick) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(focus_window());
  const std::string ring =
      "((e) => { const s = getComputedStyle(e); return [e.id, e.matches(':focus-visible'), s.outlineStyle,"
      " s.outlineWidth]; })(document.activeElement)";
  // A click on Share with an empty room: the page marks the room field and focuses it.
  ASSERT_TRUE(driver_.type("#code", "1"));
  ASSERT_TRUE(click_seen("#share"));
  ASSERT_TRUE(page_is("document.getElementById('room').getAttribute('aria-invalid') === 'true'"));
  EXPECT_EQ(eval(ring), json::parse(R"(["room", true, "solid", "2px"])"));
  // Typed in with keys, a click into the code field, then Enter: the page moves the focus to Cancel.
  ASSERT_TRUE(xdo({"type", "--delay", "30", "scripted-ok"}));
  ASSERT_TRUE(click_seen("#code"));
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(page_is("document.activeElement.id === 'stop'"));
  EXPECT_EQ(eval(ring), json::parse(R"(["stop", true, "solid", "2px"])"));
  shot("focus-cancel-after-click");
  // Space acts on the button that shows the ring.
  ASSERT_TRUE(keys({"space"}));
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Stopped'"));
  EXPECT_EQ(eval(ring), json::parse(R"(["share", true, "solid", "2px"])"));
  // A click with the mouse on a button shows no ring on it: the ring is for focus the person cannot
  // see coming.
  ASSERT_TRUE(click_seen("#optimize"));
  ASSERT_TRUE(driver_.wait_until("document.getElementById('optimize').checked"));
  EXPECT_EQ(eval(ring)[2], "none");
}

// The recent-rooms suggestion opens when the person asks for it, never on a focus the page made or a
// mouse focus.
TEST_F(AppWindow, TheSuggestionOpensOnlyWhenAsked) {
  const fs::path dir = scratch_.path() / "home" / ".config" / "Quorvelin";
  fs::create_directories(dir);
  std::ofstream(dir / "client.json") << R"({"recent_rooms": ["first.example", "second.example"]})";
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(driver_.wait_until("document.activeElement.id === 'code'"));
  ASSERT_TRUE(focus_window());
  ASSERT_NO_FATAL_FAILURE(record_clicks());
  const int before = popups_shown(x_.display());
  // Each look waits for the page to have handled the input and painted twice.
  auto settled = [&] {
    return driver_
        .command("POST", "/execute/async",
                 json{{"script",
                       "const done = arguments[arguments.length - 1];"
                       "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));"},
                      {"args", json::array()}})
        .has_value();
  };
  ASSERT_TRUE(click_seen("#room"));
  ASSERT_TRUE(driver_.wait_until("document.activeElement.id === 'room'"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(popups_shown(x_.display()), before) << "a mouse focus opened the suggestion";
  // An empty room refused at Share: the page focuses the marked field.
  ASSERT_TRUE(keys({"ctrl+a", "BackSpace", "Tab", "1", "Return"}));
  ASSERT_TRUE(page_is("document.getElementById('room').getAttribute('aria-invalid') === 'true'"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(eval("document.activeElement.id"), "room");
  EXPECT_EQ(popups_shown(x_.display()), before) << "the page's focus on a marked field opened the suggestion";
  shot("marked-room-no-suggestion");
  // Typing asks for it.
  ASSERT_TRUE(xdo({"type", "--delay", "30", "f"}));
  EXPECT_TRUE(eventually([&] { return popups_shown(x_.display()) > before; }, 10s)) << "typing did not open it";
  shot("suggestion-typing");
  ASSERT_TRUE(keys({"Escape"}));
  EXPECT_TRUE(eventually([&] { return popups_shown(x_.display()) == before; }, 10s));
  // So does the arrow key.
  ASSERT_TRUE(keys({"Down"}));
  EXPECT_TRUE(eventually([&] { return popups_shown(x_.display()) > before; }, 10s)) << "Down did not open it";
  ASSERT_TRUE(keys({"Escape"}));
  EXPECT_TRUE(eventually([&] { return popups_shown(x_.display()) == before; }, 10s));
}

// The window's icon reaches window managers and task switchers in the sizes they use.
TEST_F(AppWindow, TheWindowCarriesItsIconInTheUsualSizes) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::string why;
  const auto icons = window_icons(x_.display(), "Quorvelin", why);
  ASSERT_FALSE(icons.empty()) << why;
  std::vector<int> sizes;
  for (const auto& i : icons) {
    EXPECT_EQ(i.width, i.height);
    sizes.push_back(i.width);
    // Each size is the same picture: transparent corners, the blue tile near the top, the dark
    // screen in the middle.
    auto px = [&](double fx, double fy) {
      return i.argb[size_t(fy * i.height) * size_t(i.width) + size_t(fx * i.width)];
    };
    auto near = [](uint32_t a, uint32_t b) {
      for (int shift = 0; shift < 32; shift += 8) {
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 8) return false;
      }
      return true;
    };
    EXPECT_EQ(px(0, 0) >> 24, 0u) << i.width;
    EXPECT_TRUE(near(px(0.5, 0.08), 0xff2563ebu)) << i.width << ": " << std::hex << px(0.5, 0.08);
    EXPECT_TRUE(near(px(0.5, 0.44), 0xff14181eu)) << i.width << ": " << std::hex << px(0.5, 0.44);
  }
  for (const int wanted : {16, 32, 48, 64, 128, 256})
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), wanted), sizes.end()) << wanted;
}

}  // namespace
}  // namespace quorvelin::window_test

namespace quorvelin::window_test {
namespace {

// The dark appearance in the real window: the lists and check boxes are drawn in the page's
// colours, not WebKitGTK's light grey box and white squares. Checked on the screenshot's pixels.
// The desktop's double-click time comes from the same settings.
TEST_F(AppWindow, DarkAppearanceDrawsEveryControlInThePageColours) {
  gtk_settings("gtk-application-prefer-dark-theme=true\ngtk-double-click-time=10\n");
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(eval("window.matchMedia('(prefers-color-scheme: dark)').matches"), true);
  // Two clicks 60 ms apart are two single clicks when the desktop's double-click time is 10 ms: the
  // page's guard against double clicks goes by the desktop's setting.
  ASSERT_TRUE(focus_window());
  ASSERT_NO_FATAL_FAILURE(record_clicks());
  ASSERT_TRUE(mouse_click("#status", 2));
  ASSERT_TRUE(driver_.wait_until("window.__clicks.length === 2"));
  EXPECT_EQ(eval("window.__clicks"), json::parse(R"(["status:1", "status:1"])"));
  const fs::path png = output_dir() / "window-dark.png";
  ASSERT_TRUE(driver_.screenshot(png)) << driver_.last_error;
  const std::string bg = "srgb(20,24,30)", accent = "srgb(37,99,235)";
  // Inside the screen list, clear of its text and arrow; inside the unchecked and checked boxes.
  const json list = box("#display"), unchecked = box("#optimize"), checked = box("#audio");
  EXPECT_EQ(pixel(png, list[0].get<int>() + 4, list[1].get<int>() + 4), bg) << list.dump();
  EXPECT_EQ(pixel(png, list[0].get<int>() + list[2].get<int>() - 40, list[1].get<int>() + 4), bg);
  EXPECT_EQ(pixel(png, unchecked[0].get<int>() + 4, unchecked[1].get<int>() + 4), bg) << unchecked.dump();
  EXPECT_EQ(pixel(png, unchecked[0].get<int>() + 9, unchecked[1].get<int>() + 9), bg);
  EXPECT_EQ(pixel(png, checked[0].get<int>() + 3, checked[1].get<int>() + 3), accent) << checked.dump();
  // The page behind them, for comparison: the card.
  EXPECT_EQ(pixel(png, 30, list[1].get<int>() + list[3].get<int>() + 2), "srgb(29,35,43)");
  ASSERT_NO_FATAL_FAILURE(smallest_window());
  ASSERT_NO_FATAL_FAILURE(fits("dark-idle"));
}

// At the minimum size (380 x 560) every state fits the window: no scrolling, nothing cut off.
TEST_F(AppWindow, EveryStateFitsTheSmallestWindow) {
  go("pairing");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(smallest_window());
  ASSERT_NO_FATAL_FAILURE(fits("idle"));
  // The tallest states: a two-line error with the settings button, and a marked field.
  ASSERT_TRUE(driver_.type("#room", "scripted-permission"));
  ASSERT_TRUE(driver_.type("#code", "123456789"));
  ASSERT_TRUE(driver_.click("#share"));
  ASSERT_TRUE(page_is("!document.getElementById('settings').hidden"));
  ASSERT_NO_FATAL_FAILURE(fits("settings"));
  set_field("room", "scripted-wrong-code");
  ASSERT_TRUE(driver_.click("#share"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Not paired: wrong code'"));
  ASSERT_NO_FATAL_FAILURE(fits("wrong-code"));
  go("connecting");
  go("sharing");
  set_field("room", "scripted-ok");
  ASSERT_TRUE(driver_.click("#share"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Sharing'"));
  ASSERT_NO_FATAL_FAILURE(fits("sharing"));
  ASSERT_TRUE(driver_.click("#stop"));
  ASSERT_TRUE(page_is(kStatus + ".textContent === 'Stopped'"));
}

}  // namespace
}  // namespace quorvelin::window_test

namespace quorvelin::window_test {
namespace {

// The middle button pastes X11's primary selection. WebKitGTK first fires a paste event that carries
// the clipboard, then inserts the selection, cut to the field's 12 characters.
TEST_F(AppWindow, TheMiddleButtonPastesTheSelectedCodeWhole) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(focus_window());
  ASSERT_TRUE(
      driver_.run("window.__middle = 0; document.addEventListener('auxclick', (e) => {"
                  "  if (e.button === 1) window.__middle += 1; }, true); return true;"));
  const std::vector<std::pair<std::string, std::string>> pastes{
      {"1 2 3 4 5 6 7 8 9", "123 456 789"},
      {"Code: 123 456 789", "123 456 789"},
      {"  1 2 3 - 4 5 6  ", "123 456"},
      {"777888", "777 888"},
  };
  // First with nothing on the clipboard, then with another code there; each text pasted into the
  // field after a click into it, and straight into it while the focus is in the room field (the
  // middle click then both focuses the field and pastes).
  for (const std::string clipboard : {"", "555 666"}) {
    if (!clipboard.empty()) {
      ASSERT_TRUE(copy(clipboard)) << read_text(scratch_.path() / "xclip.log");
    }
    for (const auto& [text, shown] : pastes) {
      for (const bool focused : {true, false}) {
        const std::string what = "\"" + text + "\" with \"" + clipboard + "\" on the clipboard into the " +
                                 (focused ? "focused" : "unfocused") + " field";
        // Emptied by script (WebDriver's clear selects the text, which takes the primary selection).
        ASSERT_TRUE(driver_.run(kCode + ".value = ''; return true;"));
        ASSERT_TRUE(click_seen(focused ? "#code" : "#room"));
        ASSERT_TRUE(
            driver_.wait_until(std::string("document.activeElement.id === '") + (focused ? "code" : "room") + "'"));
        ASSERT_TRUE(select_text(text)) << read_text(scratch_.path() / "xclip-primary.log");
        const auto at = centre("#code");
        ASSERT_TRUE(at);
        ASSERT_TRUE(xdo({"mousemove", std::to_string(at->x), std::to_string(at->y)}));
        // Clicked again only when the page never saw the click (see kClickLost).
        const int seen = eval("window.__middle").get<int>();
        bool clicked = false;
        for (int attempt = 0; attempt < 3 && !clicked; ++attempt) {
          ASSERT_TRUE(xdo({"click", "2"}));
          clicked = driver_.wait_until("window.__middle > " + std::to_string(seen), kClickLost);
        }
        ASSERT_TRUE(clicked) << "no middle click reached the page";
        EXPECT_TRUE(driver_.wait_until(kCode + ".value === '" + shown + "'"))
            << what << " shows \"" << eval(kCode + ".value").get<std::string>() << "\"";
        EXPECT_EQ(eval("[document.activeElement.id, " + kCode + ".selectionStart, " + kCode + ".selectionEnd]"),
                  json::array({"code", shown.size(), shown.size()}))
            << what << ": the caret follows the pasted code";
      }
    }
  }
  // The code goes to the app as shown.
  set_field("room", "scripted-ok");
  ASSERT_TRUE(driver_.click("#share"));
  EXPECT_TRUE(log_has(" room=scripted-ok code=777 888 display=0 audio=on optimize=false")) << engine_log();
}

// Tab goes round the page's visible stops and back to the first, never to a stop that shows no
// focus (the window itself). Looked at in a window without automation, which changes how the
// engine hands the focus on at the page's end; the focus ring is read from the screen.
TEST_F(AppWindow, TabGoesRoundTheVisibleStopsOnly) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Each visible stop, in the page's order, with a point of its focus ring: on the border of a field
  // (the ring lies over it), just outside a button or a check box.
  const json stops = eval(R"([...document.querySelectorAll('input, select, button')]
      .filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0)
      .map((e) => { const r = e.getBoundingClientRect(); const inside = e.matches('input[type=text], select');
                    return [e.id, Math.round(r.left) + (inside ? 0 : -3), Math.round(r.top + r.height / 2)]; }))");
  ASSERT_EQ(stops.size(), 6u) << stops.dump();
  // Ending the session ends the app; its window goes with it.
  driver_.stop();
  ASSERT_TRUE(eventually([&] { return !window_origin(x_.display(), "Quorvelin"); }, 10s));

  Child app;
  ASSERT_TRUE(app.start({(scratch_.path() / "bin" / "app").string()}, env_, scratch_.path() / "plain-app.log"));
  ASSERT_TRUE(activate_window());
  const auto origin = window_origin(x_.display(), "Quorvelin");
  ASSERT_TRUE(origin);
  // The stops that show the focus ring on the screen now.
  const fs::path png = scratch_.path() / "screen.png";
  std::string format;
  for (const auto& s : stops)
    format += "%[pixel:p{" + std::to_string(origin->x + s[1].get<int>()) + "," +
              std::to_string(origin->y + s[2].get<int>()) + "}]\n";
  auto ringed = [&] {
    std::string why, out;
    std::vector<std::string> ids;
    if (!run_tool({"import", "-window", "root", png.string()}, x_.display(), scratch_.path(), why) ||
        !run_tool({"convert", png.string(), "-format", format, "info:"}, x_.display(), scratch_.path(), why, &out))
      return ids;
    std::istringstream lines(out);
    std::string colour;
    for (size_t i = 0; i < stops.size() && std::getline(lines, colour); ++i)
      if (colour == "srgb(37,99,235)") ids.push_back(stops[i][0].get<std::string>());
    return ids;
  };
  auto shows = [&](const std::string& id, const std::string& after, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> now;
    if (eventually([&] { return (now = ringed()) == std::vector<std::string>{id}; }, limit)) return true;
    std::string seen;
    for (const auto& n : now) seen += " " + n;
    ADD_FAILURE() << after << ": the ring should be on " << id << ", it is on:" << (seen.empty() ? " nothing" : seen);
    fs::copy_file(png, output_dir() / "window-tab-failed.png", fs::copy_options::overwrite_existing);
    return false;
  };
  // At load the page focuses the room field (a new window takes a while on a busy machine).
  ASSERT_TRUE(shows("room", "load", 60s));
  // Round once and on to the second stop; then back over the start.
  for (size_t i = 1; i <= stops.size() + 1; ++i) {
    ASSERT_TRUE(keys({"Tab"}));
    ASSERT_TRUE(shows(stops[i % stops.size()][0].get<std::string>(), "Tab " + std::to_string(i)));
  }
  for (const size_t i : {0u, 5u, 4u}) {
    ASSERT_TRUE(keys({"shift+Tab"}));
    ASSERT_TRUE(shows(stops[i][0].get<std::string>(), "Shift+Tab to " + stops[i][0].get<std::string>()));
  }
}

// The recent-rooms list has a control people can see at the room field's end, in light and dark,
// and a click on it opens the list; without recent rooms there is none.
TEST_F(AppWindow, TheRecentRoomsControlIsSeenAndOpensTheList) {
  const fs::path dir = scratch_.path() / "home" / ".config" / "Quorvelin";
  fs::create_directories(dir);
  struct Look {
    std::string name;
    bool dark;
    bool rooms;
  };
  for (const Look& look : {Look{"light", false, true}, Look{"dark", true, true}, Look{"no-rooms", false, false}}) {
    SCOPED_TRACE(look.name);
    gtk_settings(look.dark ? "gtk-application-prefer-dark-theme=true\n" : "");
    std::ofstream(dir / "client.json") << (look.rooms ? R"({"recent_rooms": ["first.example", "second.example"]})"
                                                      : R"({"recent_rooms": []})");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(driver_.wait_until(std::string("document.querySelectorAll('#recent option').length === ") +
                                   (look.rooms ? "2" : "0")));
    const fs::path png = output_dir() / ("window-recent-control-" + look.name + ".png");
    ASSERT_TRUE(driver_.screenshot(png)) << driver_.last_error;
    // The darkest and lightest grey where the control's arrow goes, 8 to 18 px from the field's
    // right edge, around its middle line.
    const json room = box("#room");
    const int x = room[0].get<int>() + room[2].get<int>() - 18, y = room[1].get<int>() + room[3].get<int>() / 2 - 3;
    std::string why, out;
    ASSERT_TRUE(
        run_tool({"convert", png.string(), "-crop", "10x7+" + std::to_string(x) + "+" + std::to_string(y), "+repage",
                  "-colorspace", "Gray", "-format", "%[fx:int(255*minima)] %[fx:int(255*maxima)]", "info:"},
                 x_.display(), scratch_.path(), why, &out))
        << why;
    int darkest = 0, lightest = 0;
    std::istringstream(out) >> darkest >> lightest;
    RecordProperty(look.name + "_arrow_grey", out);
    // The field's own colour is #f6f7f9 (light) or #14181e (dark); the arrow is the text colour.
    if (!look.rooms) {
      EXPECT_GT(darkest, 230) << "a list control with no list: " << out;
    } else if (look.dark) {
      EXPECT_GT(lightest, 180) << "no arrow to be seen: " << out;
    } else {
      EXPECT_LT(darkest, 90) << "no arrow to be seen: " << out;
    }
    if (look.rooms) {
      // A real click on the arrow opens the list.
      ASSERT_TRUE(focus_window());
      const int before = popups_shown(x_.display());
      const auto origin = window_origin(x_.display(), "Quorvelin");
      ASSERT_TRUE(origin);
      ASSERT_TRUE(xdo({"mousemove", std::to_string(origin->x + x + 5), std::to_string(origin->y + y + 3)}));
      ASSERT_TRUE(xdo({"click", "1"}));
      EXPECT_TRUE(eventually([&] { return popups_shown(x_.display()) > before; }, 10s)) << "the click opened nothing";
      shot("recent-control-open-" + look.name);
      ASSERT_TRUE(keys({"Escape"}));
      EXPECT_TRUE(eventually([&] { return popups_shown(x_.display()) == before; }, 10s));
    }
    driver_.stop();
    ASSERT_TRUE(eventually([&] { return !window_origin(x_.display(), "Quorvelin"); }, 10s));
  }
}

}  // namespace
}  // namespace quorvelin::window_test
