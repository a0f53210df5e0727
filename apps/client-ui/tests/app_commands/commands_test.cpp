// The page commands over a scripted engine: argument checks (nothing runs on a bad one), unknown
// names, the screen list's labels, the sound-device answers in every share state, the action
// commands reaching the share, the settings opener when it fails or cannot start, and the page
// files as stored in the program.
#include "quorvelin/client_ui/commands.h"

#include <gio/gio.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace quorvelin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An engine that records its options and every command, and runs until Stop (or `release`).
struct Script {
  std::mutex mutex;
  // changed is notified after every change to starts or commands, so wait_for can recheck its
  // predicate.
  std::condition_variable changed;
  // Holds the options of each engine run, in start order.
  std::vector<client::Options> starts;
  // Holds every command the engine received, including the Stop that ends it.
  std::vector<client::Command> commands;
  bool end_now = false;  // the share ends by itself at once
};

// The returned engine records its options and then, unless end_now is set, receives commands until
// Stop arrives or recv_until yields nothing, which happens at the 20-second deadline at the
// latest.
Engine scripted(std::shared_ptr<Script> script) {
  return [script](const client::Options& options, const base::Receiver<client::Command>& commands,
                  const client::EventCallback&) -> EngineOutcome {
    {
      std::lock_guard lock(script->mutex);
      script->starts.push_back(options);
      script->changed.notify_all();
      // end_now makes the engine return at once, so the share ends without taking any command.
      if (script->end_now) return std::string("done");
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (auto c = commands.recv_until(deadline)) {
      std::lock_guard lock(script->mutex);
      // Each command is stored and announced before Stop is checked, so Stop itself is recorded
      // too.
      script->commands.push_back(*c);
      script->changed.notify_all();
      if (std::holds_alternative<client::command::Stop>(*c)) break;
    }
    return std::string("stopped");
  };
}

struct NoPage final : AppHandle {
  // Every emit reports success, so the tests never see a failed page event.
  bool emit(std::string_view, std::string_view) const override { return true; }
};

struct Fixture : ::testing::Test {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Each share started in these tests runs Script's engine.
  std::shared_ptr<AppState> state = std::make_shared<AppState>(scripted(script));
  // These defaults turn the system picker off, list no displays and save two rooms for
  // recent_rooms.
  CommandServices services = [] {
    CommandServices s;
    s.picked_by_system = [] { return false; };
    s.displays = [] { return std::vector<capture::DisplayInfo>{}; };
    s.load_saved = [] { return Saved{{"room.example", "10.0.0.2"}}; };
    return s;
  }();

  // Sends Stop to any share a test left running and waits for it before the fixture goes away.
  ~Fixture() override { stop_and_wait(*state); }

  // Runs one command and returns its answer; waits (on a main loop) for one that answers later.
  webshell::Answer call(std::string_view name, const json& args = json::object()) {
    // A fresh Commands is built from the current services on every call, so a test can swap a
    // service between calls.
    Commands commands(state, std::make_shared<NoPage>(), services);
    std::optional<webshell::Answer> answer;
    commands(name, args, [&](webshell::Answer a) { answer = std::move(a); });
    // Some commands answer later through the main loop, so the default GLib context is iterated
    // without blocking until an answer arrives or 10 seconds pass.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!answer && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(answer) << name << " gave no answer";
    // A missing answer is reported once by the EXPECT above and then read as an error, so the test
    // goes on.
    return answer.value_or(webshell::Error{"no answer"});
  }

  bool wait_for(const std::function<bool()>& holds) {
    std::unique_lock lock(script->mutex);
    // The predicate runs with the script mutex held, so it may read starts and commands directly.
    return script->changed.wait_for(lock, 10s, holds);
  }
};

json start_args() {
  // The room and the code carry extra spaces so that the tests can check that start_share trims
  // them.
  return json{{"room", " room.example "}, {"code", " 123 456 "},    {"display", 1},
              {"audio", false},           {"audioDevice", nullptr}, {"optimizeVideo", true}};
}

bool is_null(const webshell::Answer& a) {
  auto* v = std::get_if<json>(&a);
  return v && v->is_null();
}

std::string error_of(const webshell::Answer& a) {
  auto* e = std::get_if<webshell::Error>(&a);
  return e ? e->text : "";
}

TEST_F(Fixture, BadArgumentsAreRefusedAndNothingRuns) {
  struct Case {
    const char* command;
    json args;
  };
  std::vector<Case> cases;
  // Each argument gives two cases: one leaves it out, and one gives it the wrong type, which is a
  // string for the two bool fields and true for the others.
  for (const char* key : {"room", "code", "display", "audio", "audioDevice", "optimizeVideo"}) {
    json missing = start_args();
    missing.erase(key);
    cases.push_back({"start_share", missing});
    json wrong = start_args();
    wrong[key] = std::string(key) == "audio" || std::string(key) == "optimizeVideo" ? json("yes") : json(true);
    cases.push_back({"start_share", wrong});
  }
  // display must be a whole number that is not negative, so both -1 and 0.5 are refused.
  json negative = start_args();
  negative["display"] = -1;
  cases.push_back({"start_share", negative});
  json fraction = start_args();
  fraction["display"] = 0.5;
  cases.push_back({"start_share", fraction});
  cases.push_back({"set_audio", json::object()});
  cases.push_back({"set_audio", json{{"on", 1}}});
  cases.push_back({"set_optimize_video", json{{"on", nullptr}}});
  cases.push_back({"set_audio_device", json::object()});
  cases.push_back({"set_audio_device", json{{"id", 7}}});

  for (const Case& c : cases) {
    const webshell::Answer a = call(c.command, c.args);
    EXPECT_FALSE(error_of(a).empty()) << c.command << " " << c.args.dump();
    // Every refusal text names the command it came from.
    EXPECT_NE(error_of(a).find(c.command), std::string::npos) << error_of(a);
  }
  // No bad case may reach the engine.
  EXPECT_FALSE(state->share_running());
  std::lock_guard lock(script->mutex);
  EXPECT_TRUE(script->starts.empty());
}

TEST_F(Fixture, UnknownCommandsAreNotHandled) {
  // Names must match exactly, so a change of case, a trailing space and unknown names all answer
  // NotHandled.
  for (const char* name : {"", "Start_share", "start_share ", "quit", "displays2"})
    EXPECT_TRUE(std::holds_alternative<webshell::NotHandled>(call(name))) << name;
}

TEST_F(Fixture, StartShareHandsTheValuesOnAndRefusesASecond) {
  ASSERT_TRUE(is_null(call("start_share", start_args())));
  ASSERT_TRUE(wait_for([&] { return script->starts.size() == 1; }));
  {
    std::lock_guard lock(script->mutex);
    const client::Options& o = script->starts[0];
    EXPECT_EQ(o.server, "room.example");
    // Trimming drops only the outer spaces, so the inner space of the code stays.
    EXPECT_EQ(o.code, "123 456");
    EXPECT_EQ(o.display, 1u);
    EXPECT_EQ(o.audio, client::OnOff::Off);
    EXPECT_EQ(o.audio_device, std::nullopt);
    EXPECT_TRUE(o.optimize_video);
  }
  // The first share is still waiting in its engine, so a second start is refused.
  EXPECT_EQ(error_of(call("start_share", start_args())), "already sharing");

  json bad_room = start_args();
  bad_room["room"] = "   ";
  // The share is stopped first; while it runs, the bad room would be refused as "already sharing"
  // instead.
  stop_and_wait(*state);
  EXPECT_EQ(error_of(call("start_share", bad_room)), "type the room's name or address");
  json letters = start_args();
  letters["code"] = "abc";
  EXPECT_EQ(error_of(call("start_share", letters)), "type the code shown on the room's screen");
  json device = start_args();
  device["audioDevice"] = "Headphones";
  device["audio"] = true;
  // A named device with audio on is passed through unchanged.
  ASSERT_TRUE(is_null(call("start_share", device)));
  ASSERT_TRUE(wait_for([&] { return script->starts.size() == 2; }));
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->starts[1].audio_device, "Headphones");
  EXPECT_EQ(script->starts[1].audio, client::OnOff::On);
}

TEST_F(Fixture, ActionCommandsAnswerNullAndReachTheShare) {
  // Without a share every action is dropped and still answered with null.
  const std::vector<std::pair<const char*, json>> actions{{"pause", json::object()},
                                                          {"resume", json::object()},
                                                          {"set_audio", json{{"on", true}}},
                                                          {"set_optimize_video", json{{"on", false}}},
                                                          {"set_audio_device", json{{"id", nullptr}}},
                                                          {"set_audio_device", json{{"id", "dev"}}},
                                                          {"stop", json::object()}};
  // With no share running, send drops each command, but the page still gets null.
  for (const auto& [name, args] : actions) EXPECT_TRUE(is_null(call(name, args))) << name;

  ASSERT_TRUE(is_null(call("start_share", start_args())));
  ASSERT_TRUE(wait_for([&] { return script->starts.size() == 1; }));
  for (const auto& [name, args] : actions) EXPECT_TRUE(is_null(call(name, args))) << name;
  // The commands reach the engine in the order they were sent, with Stop last, which also ends the
  // engine's loop.
  ASSERT_TRUE(wait_for([&] { return script->commands.size() == actions.size(); }));
  std::lock_guard lock(script->mutex);
  const std::vector<client::Command> want{client::command::Pause{},
                                          client::command::Resume{},
                                          client::command::SetAudio{true},
                                          client::command::SetOptimizeVideo{false},
                                          client::command::SetAudioDevice{std::nullopt},
                                          client::command::SetAudioDevice{"dev"},
                                          client::command::Stop{}};
  EXPECT_EQ(script->commands, want);
}

TEST_F(Fixture, SoundDeviceAnswersAreTheSameInEveryState) {
  // The same empty list and false are expected in each of the four moments below.
  auto check = [&](const char* when) {
    const webshell::Answer devices = call("audio_devices");
    const webshell::Answer choice = call("audio_device_choice");
    ASSERT_TRUE(std::holds_alternative<json>(devices)) << when;
    ASSERT_TRUE(std::holds_alternative<json>(choice)) << when;
    EXPECT_EQ(std::get<json>(devices), json::array()) << when;
    EXPECT_EQ(std::get<json>(choice), json(false)) << when;
  };
  check("idle");
  ASSERT_TRUE(is_null(call("start_share", start_args())));
  ASSERT_TRUE(wait_for([&] { return script->starts.size() == 1; }));
  check("sharing");
  call("stop");
  ASSERT_TRUE(wait_for([&] { return !script->commands.empty(); }));
  // This waits for up to about five seconds, at 1000 rounds of 5 ms, for the thread to end while
  // its record is still stored.
  for (int i = 0; i < 1000 && state->share_running(); ++i) std::this_thread::sleep_for(5ms);
  check("ended, record kept");
  stop_and_wait(*state);
  check("after stop_and_wait");
}

TEST_F(Fixture, RecentRoomsComeFromTheFile) {
  const webshell::Answer a = call("recent_rooms");
  ASSERT_TRUE(std::holds_alternative<json>(a));
  EXPECT_EQ(std::get<json>(a), json::parse(R"(["room.example","10.0.0.2"])"));
  // recent_rooms reads load_saved on every call, so an empty Saved gives an empty array.
  services.load_saved = [] { return Saved{}; };
  EXPECT_EQ(std::get<json>(call("recent_rooms")), json::array());
}

TEST(DisplayChoices, LabelsAndFallbacks) {
  using capture::DisplayInfo;
  // The given names do not appear in the labels; the screens are numbered from 1 and only the main
  // one is marked.
  const std::vector<DisplayInfo> two{{"Display 1", 0, 2560, 1440, true}, {"Display 2", 1, 1920, 1080, false}};
  const std::vector<DisplayChoice> want{{0,
                                         "Screen 1 (2560\xc3\x97"
                                         "1440), main"},
                                        {1,
                                         "Screen 2 (1920\xc3\x97"
                                         "1080)"}};
  EXPECT_EQ(display_choices(false, two), want);
  // When the system picks the screen, a single fixed choice at index 0 replaces the list.
  EXPECT_EQ(display_choices(true, two), (std::vector<DisplayChoice>{{0, "Chosen when you press Share"}}));
  // A failed display query yields no choices instead of an error.
  EXPECT_EQ(display_choices(false, std::unexpected(capture::Error::unavailable("no display"))),
            std::vector<DisplayChoice>{});
  EXPECT_EQ(to_json(want[0]).dump(), R"({"index":0,"label":"Screen 1 (2560×1440), main"})");
}

TEST_F(Fixture, DisplaysCommandAsksForTheListOnlyWithoutThePicker) {
  int asked = 0;
  services.displays = [&] {
    ++asked;
    return std::vector<capture::DisplayInfo>{{"Display 7", 0, 1920, 1080, true}};
  };
  EXPECT_EQ(std::get<json>(call("displays")).dump(), R"([{"index":0,"label":"Screen 1 (1920×1080), main"}])");
  services.picked_by_system = [] { return true; };
  EXPECT_EQ(std::get<json>(call("displays")).dump(), R"([{"index":0,"label":"Chosen when you press Share"}])");
  // The list is asked for only once, because displays is not called while the picker is on.
  EXPECT_EQ(asked, 1);
  services.picked_by_system = [] { return false; };
  services.displays = [] { return std::unexpected(capture::Error::unavailable("gone")); };
  EXPECT_EQ(std::get<json>(call("displays")), json::array());
}

// A scratch folder removed at the end, also when the test fails.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "quorvelin-opener.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place. If it fails, path stays empty and the test stops at
    // its assert.
    if (mkdtemp(t.data())) path = t;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

TEST_F(Fixture, SettingsOpenerFailingOrMissing) {
  Scratch dir;
  ASSERT_FALSE(dir.path.empty());
  // An opener that records its arguments and then fails: the command still answers null, after
  // the program has run.
  const fs::path opener = dir.path / "opener";
  { std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nexit 3\n"; }
  // owner_all gives the owner read, write and execute rights, so the script can be run.
  fs::permissions(opener, fs::perms::owner_all);
  services.opener = opener.string();
  EXPECT_TRUE(is_null(call("open_permission_settings")));
  std::ifstream got(dir.path / "args");
  std::stringstream text;
  text << got.rdbuf();
  // The opener got exactly one argument, the settings link.
  EXPECT_EQ(text.str(), std::string(kPermissionSettingsLink) + "\n");

  services.opener = (dir.path / "no-such-program").string();
  const std::string error = error_of(call("open_permission_settings"));
  EXPECT_FALSE(error.empty());
  // When the program cannot be started, the error text carries the system's message, which names
  // the path.
  EXPECT_NE(error.find("no-such-program"), std::string::npos) << "the system's text names the program: " << error;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PageFiles, StoredFilesMatchTheSourcesAndThePolicyAdmitsTheScript) {
  const fs::path dir = QUORVELIN_PAGE_DIR;
  const auto files = page::page_files();
  std::vector<std::string> paths;
  for (const webshell::PageFile& f : files) {
    paths.emplace_back(f.path);
    const auto bytes = webshell::decompress(f);
    ASSERT_TRUE(bytes) << f.path;
    // Stored paths start with a slash, which is dropped here to find the source file under the
    // page folder.
    EXPECT_EQ(*bytes, read_file(dir / std::string(f.path).substr(1))) << f.path;
  }
  // The stored files and their order are fixed.
  EXPECT_EQ(paths, (std::vector<std::string>{"/index.html", "/app.js", "/style.css"}));

  const std::string script = read_file(dir / "app.js");
  unsigned char d[SHA256_DIGEST_LENGTH];
  // The digest is the base64 of the SHA-256 of app.js in the CSP hash-source form. The 32 digest
  // bytes encode to 44 characters plus a NUL, which fits in 64.
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), d);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, d, sizeof d);
  const std::string source = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
  EXPECT_EQ(page::page_script_digest(), source);
  // The policy admits only same-origin scripts plus this exact script, and allows no connections.
  EXPECT_EQ(window_config(false).content_security_policy,
            "default-src 'self'; script-src 'self' " + source + "; style-src 'self'; connect-src 'none'");
}

TEST(PageFiles, NoInlineScriptOrStyle) {
  const std::string html = read_file(fs::path(QUORVELIN_PAGE_DIR) / "index.html");
  EXPECT_EQ(html.find("style="), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  // An on-attribute such as onclick=, in any letter case, would be inline script.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase))) << "event attribute";
  size_t at = 0, scripts = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    ++scripts;
    // Each <script must be exactly the deferred app.js tag, and 35 is the length of the text
    // compared.
    EXPECT_EQ(html.compare(at, 35, "<script src=\"app.js\" defer></script"), 0) << html.substr(at, 60);
    at += 7;
  }
  EXPECT_EQ(scripts, 1u);
}

}  // namespace
}  // namespace quorvelin
