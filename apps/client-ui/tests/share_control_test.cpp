// Share control over a scripted engine and a page that records what it is sent: validation, the
// engine's options, statuses and their JSON, the recent room written once per share, stopping with
// and without a share, and a process that exits while a share still runs.
#include "quorvelin/client_ui/share_control.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvelin/client_ui/saved.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kStopped =
    R"({"kind":"ended","reason":"stopped","error":false,"field":null,"settings":false})";

// Waits for a condition that another thread makes true; the bound only keeps a broken build from
// hanging the run.
template <typename F>
bool eventually(F&& holds) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The page: records every "share-status" payload. With `check_saved_on_sharing` it reads the
// recent-rooms file at each "sharing" and then deletes it, so a second write would show.
class FakePage final : public AppHandle {
 public:
  bool check_saved_on_sharing = false;

  bool emit(std::string_view event, std::string_view payload) const override {
    std::lock_guard lock(mutex_);
    if (event != kShareStatusEvent) wrong_events_.emplace_back(event);
    statuses_.emplace_back(payload);
    if (check_saved_on_sharing && payload == R"({"kind":"sharing"})") {
      saved_at_sharing_.push_back(load_saved().recent_rooms);
      if (auto path = saved_path()) fs::remove(*path);
    }
    return false;  // a failed emission must not matter
  }

  std::vector<std::string> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::vector<std::string>> saved_at_sharing() const {
    std::lock_guard lock(mutex_);
    return saved_at_sharing_;
  }
  bool wait_ended() const {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return std::ranges::any_of(statuses_, [](const std::string& s) { return s.starts_with(R"({"kind":"ended")"); });
    });
  }
  bool wait_for(std::string_view payload) const {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return std::ranges::find(statuses_, payload) != statuses_.end();
    });
  }

  // Exactly one "ended" status per share, always the last one, and nothing but "share-status".
  void expect_one_ended_last() const {
    const auto all = statuses();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().starts_with(R"({"kind":"ended")")) << all.back();
    EXPECT_EQ(std::ranges::count_if(all, [](const std::string& s) { return s.starts_with(R"({"kind":"ended")"); }), 1);
    std::lock_guard lock(mutex_);
    EXPECT_THAT(wrong_events_, IsEmpty());
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> statuses_;
  mutable std::vector<std::string> wrong_events_;
  mutable std::vector<std::vector<std::string>> saved_at_sharing_;
};

// What one scripted share does: emit its events, then end at once, answer commands until Stop (as
// the engine does: Pause gives Paused, Resume gives Sharing), or ignore everything until released.
struct Script {
  enum class Then { Return, UntilStop, Forever };
  std::vector<client::Event> events;
  Then then = Then::Return;
  EngineOutcome outcome = std::string("stopped");
  std::chrono::milliseconds linger{0};  // how long the share takes to wind down at its end
};

// Engine calls run the scripts in turn (the last one repeats) and are recorded.
class ScriptedEngine {
 public:
  explicit ScriptedEngine(std::vector<Script> scripts) : state_(std::make_shared<State>()) {
    state_->scripts = std::move(scripts);
  }

  Engine engine() const {
    return [state = state_](const client::Options& options, const base::Receiver<client::Command>& commands,
                            const client::EventCallback& events) { return state->run(options, commands, events); };
  }

  size_t calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->options.size();
  }
  client::Options options(size_t call) const {
    std::lock_guard lock(state_->mutex);
    return state_->options.at(call);
  }
  std::vector<client::Command> commands(size_t call) const {
    std::lock_guard lock(state_->mutex);
    return call < state_->commands.size() ? state_->commands[call] : std::vector<client::Command>{};
  }
  std::vector<std::string> thread_names() const {
    std::lock_guard lock(state_->mutex);
    return state_->thread_names;
  }
  // Calls that have returned.
  size_t returned() const {
    std::lock_guard lock(state_->mutex);
    return state_->returned;
  }
  // Lets every Forever share end.
  void release() const {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Script> scripts;
    std::vector<client::Options> options;
    std::vector<std::vector<client::Command>> commands;
    std::vector<std::string> thread_names;
    size_t returned = 0;
    bool released = false;

    EngineOutcome run(const client::Options& opts, const base::Receiver<client::Command>& rx,
                      const client::EventCallback& events) {
      Script script;
      size_t call = 0;
      {
        std::lock_guard lock(mutex);
        call = options.size();
        script = scripts.at(std::min(call, scripts.size() - 1));
        options.push_back(opts);
        commands.emplace_back();
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_names.emplace_back(name);
      }
      for (auto& e : script.events) events(e);
      if (script.then == Script::Then::UntilStop) {
        for (;;) {
          auto command = rx.recv();
          if (!command) break;  // every sender gone
          {
            std::lock_guard lock(mutex);
            commands[call].push_back(*command);
          }
          if (std::holds_alternative<client::command::Stop>(*command)) break;
          if (std::holds_alternative<client::command::Pause>(*command)) events(client::event::Paused{});
          if (std::holds_alternative<client::command::Resume>(*command)) events(client::event::Sharing{});
        }
      } else if (script.then == Script::Then::Forever) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
      }
      std::this_thread::sleep_for(script.linger);
      std::lock_guard lock(mutex);
      ++returned;
      return script.outcome;
    }
  };
  std::shared_ptr<State> state_;
};

// A scratch HOME for the recent-rooms file, removed afterwards.
class ShareControl : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvelin-share.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static std::expected<void, std::string> start(AppState& state, const std::shared_ptr<FakePage>& page,
                                                std::string_view room = "room", std::string_view code = "123 456") {
    return start_share(page, state, room, code, 0, true, std::nullopt, false);
  }

  fs::path dir_;
};

TEST_F(ShareControl, RoomAndCodeAreCheckedAndTrimmed) {
  struct Case {
    std::string room, code;
    std::string error;  // empty: accepted
    std::string server = {}, trimmed_code = {};
  };
  const std::string room_error = "type the room's name or address";
  const std::string code_error = "type the code shown on the room's screen";
  const Case cases[] = {
      {"   ", "123", room_error},
      {"", "", room_error},  // the room is checked first
      {"\xe3\x80\x80\t\xc2\xa0", "abc", room_error},  // only Unicode white space
      {"room", "", code_error},
      {"room", "abc def", code_error},
      {"room", "\xd9\xa1\xd9\xa2\xd9\xa3", code_error},  // Arabic-Indic digits are not ASCII digits
      {"room", "\xef\xbc\x91\xef\xbc\x92", code_error},  // nor are full-width ones
      {"room", " 1 ", "", "room", "1"},
      {"\xe2\x80\x83host.example:47800\xe2\x80\xa9",
       "\xc2\xa0"
       "123 456\xe3\x80\x80",
       "", "host.example:47800", "123 456"},
      {"  a b  ", "x9y", "", "a b", "x9y"},  // letters and inner spaces are for the engine to judge
      {"\xe2\x80\x8b", "1", "", "\xe2\x80\x8b", "1"},  // a zero-width space is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("room=" + c.room + " code=" + c.code);
    ScriptedEngine engine({Script{}});
    AppState state(engine.engine());
    auto page = std::make_shared<FakePage>();
    const auto result = start(state, page, c.room, c.code);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_FALSE(state.share_running());
      EXPECT_EQ(engine.calls(), 0u);
      EXPECT_THAT(page->statuses(), IsEmpty());
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(page->wait_ended());
    ASSERT_EQ(engine.calls(), 1u);
    EXPECT_EQ(engine.options(0).server, c.server);
    EXPECT_EQ(engine.options(0).code, c.trimmed_code);
  }
}

TEST_F(ShareControl, UserChoicesReachTheEngineOnTheShareThread) {
  struct Case {
    size_t display;
    bool audio;
    std::optional<std::string> device;
    bool optimize;
  };
  const Case cases[] = {{2, false, "", true}, {0, true, std::nullopt, false}, {7, true, "Speakers (USB)", false}};
  for (const auto& c : cases) {
    ScriptedEngine engine({Script{}});
    AppState state(engine.engine());
    auto page = std::make_shared<FakePage>();
    ASSERT_TRUE(start_share(page, state, "room", "1", c.display, c.audio, c.device, c.optimize));
    ASSERT_TRUE(page->wait_ended());
    const auto o = engine.options(0);
    EXPECT_EQ(o.display, c.display);
    EXPECT_EQ(o.audio, c.audio ? client::OnOff::On : client::OnOff::Off);
    EXPECT_EQ(o.audio_device, c.device);  // as given: an empty name stays an empty name
    EXPECT_EQ(o.optimize_video, c.optimize);
    // Everything else at the engine's defaults.
    const auto d = client::Options::create("room", "1");
    EXPECT_EQ(o.name, d.name);
    EXPECT_EQ(o.source, d.source);
    EXPECT_EQ(o.fps, d.fps);
    EXPECT_EQ(o.bitrate_kbps, d.bitrate_kbps);
    EXPECT_EQ(o.seconds, d.seconds);
    EXPECT_EQ(o.video_mode, d.video_mode);
    EXPECT_EQ(o.hw_encode, d.hw_encode);
    EXPECT_EQ(o.codec, d.codec);
    EXPECT_EQ(o.mobile, d.mobile);
    EXPECT_THAT(engine.thread_names(), ElementsAre("share"));
  }
}

TEST_F(ShareControl, EngineEventsBecomeStatuses) {
  ScriptedEngine engine({Script{{client::event::Pairing{}, client::event::Connecting{}, client::event::Sharing{},
                                 client::event::Audio{"Speakers", true, true, false},
                                 client::event::Audio{std::nullopt, false, false, true},
                                 client::event::Audio{"\"Q\" \\ \x01 \xc3\xa9\xff", true, true, false},
                                 client::event::Finished{"ignored"}, client::event::Paused{}},
                                Script::Then::Return,
                                std::string("time's up")}});
  AppState state(engine.engine());
  auto page = std::make_shared<FakePage>();
  ASSERT_TRUE(start(state, page));
  ASSERT_TRUE(page->wait_ended());
  EXPECT_THAT(page->statuses(),
              ElementsAre(R"({"kind":"pairing"})", R"({"kind":"connecting"})", R"({"kind":"sharing"})",
                          R"({"kind":"audio","available":true,"on":true,"device":"Speakers","waiting":false})",
                          R"({"kind":"audio","available":false,"on":false,"device":null,"waiting":true})",
                          "{\"kind\":\"audio\",\"available\":true,\"on\":true,\"device\":\"\\\"Q\\\" \\\\ \\u0001 "
                          "\xc3\xa9\xef\xbf\xbd\",\"waiting\":false}",
                          R"({"kind":"paused"})", kStopped));  // a normal end reads "stopped" whatever the engine said
  // Every payload is JSON an independent reader accepts.
  for (const auto& s : page->statuses()) EXPECT_TRUE(nlohmann::json::accept(s)) << s;
  page->expect_one_ended_last();
}

TEST_F(ShareControl, FailureTextsBlameAFieldOrTheSettings) {
  struct Case {
    EngineOutcome outcome;
    std::string ended;
  };
  const auto failed = [](std::string t) { return EngineOutcome(std::unexpect, std::move(t)); };
  const Case cases[] = {
      {failed("not paired: wrong code"),
       R"({"kind":"ended","reason":"not paired: wrong code","error":true,"field":"code","settings":false})"},
      {failed("not paired: wrong code, 2 tries left"),
       R"({"kind":"ended","reason":"not paired: wrong code, 2 tries left","error":true,"field":"code","settings":false})"},
      {failed("Not paired: wrong code"),
       R"({"kind":"ended","reason":"Not paired: wrong code","error":true,"field":null,"settings":false})"},
      {failed(" not paired: wrong code"),
       R"({"kind":"ended","reason":" not paired: wrong code","error":true,"field":null,"settings":false})"},
      {failed("not paired: can't reach the room"),
       R"({"kind":"ended","reason":"not paired: can't reach the room","error":true,"field":"room","settings":false})"},
      {failed("not paired: can't reach the room: connection refused"),
       R"({"kind":"ended","reason":"not paired: can't reach the room: connection refused","error":true,"field":"room","settings":false})"},
      {failed("not paired: Can't reach the room"),
       R"({"kind":"ended","reason":"not paired: Can't reach the room","error":true,"field":null,"settings":false})"},
      {failed("couldn't capture: screen recording isn't allowed for this app"),
       R"({"kind":"ended","reason":"couldn't capture: screen recording isn't allowed for this app","error":true,"field":null,"settings":true})"},
      {failed("Screen recording isn't allowed"),
       R"({"kind":"ended","reason":"Screen recording isn't allowed","error":true,"field":null,"settings":false})"},
      {failed("not paired: wrong code; screen recording isn't allowed"),
       R"({"kind":"ended","reason":"not paired: wrong code; screen recording isn't allowed","error":true,"field":"code","settings":true})"},
      {failed(""), R"({"kind":"ended","reason":"","error":true,"field":null,"settings":false})"},
      {failed("line\n\"host\"\t\\ \xc3"), R"({"kind":"ended","reason":"line\n\"host\"\t\\ )"
                                          "\xef\xbf\xbd"
                                          R"(","error":true,"field":null,"settings":false})"},
      {std::string("not paired: wrong code"), std::string(kStopped)},  // a normal end is never blamed on a field
      {std::string("the room ended the share"), std::string(kStopped)},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine({Script{{client::event::Pairing{}}, Script::Then::Return, c.outcome}});
    AppState state(engine.engine());
    auto page = std::make_shared<FakePage>();
    ASSERT_TRUE(start(state, page));
    ASSERT_TRUE(page->wait_ended());
    EXPECT_THAT(page->statuses(), ElementsAre(R"({"kind":"pairing"})", c.ended));
    page->expect_one_ended_last();
  }
}

TEST_F(ShareControl, OneShareAtATimeAndAnEndedOneIsReplaced) {
  ScriptedEngine engine({Script{{client::event::Pairing{}}, Script::Then::UntilStop},
                         Script{{}, Script::Then::Return, EngineOutcome(std::unexpect, "not paired: wrong code")},
                         Script{{}, Script::Then::UntilStop}});
  AppState state(engine.engine());
  auto first = std::make_shared<FakePage>();
  ASSERT_TRUE(start(state, first));
  ASSERT_TRUE(first->wait_for(R"({"kind":"pairing"})"));

  // While it runs, another start is refused and leaves it alone.
  auto refused = start(state, std::make_shared<FakePage>(), "other", "9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "already sharing");
  send(state, client::command::Pause{});
  send(state, client::command::SetAudio{false});
  send(state, client::command::SetAudioDevice{std::nullopt});
  send(state, client::command::SetAudioDevice{"Headphones"});
  send(state, client::command::SetOptimizeVideo{true});
  send(state, client::command::Resume{});
  send(state, client::command::Stop{});
  ASSERT_TRUE(first->wait_ended());
  EXPECT_EQ(engine.calls(), 1u);
  EXPECT_THAT(engine.commands(0),
              ElementsAre(client::Command{client::command::Pause{}}, client::Command{client::command::SetAudio{false}},
                          client::Command{client::command::SetAudioDevice{std::nullopt}},
                          client::Command{client::command::SetAudioDevice{"Headphones"}},
                          client::Command{client::command::SetOptimizeVideo{true}},
                          client::Command{client::command::Resume{}}, client::Command{client::command::Stop{}}));
  first->expect_one_ended_last();

  // Its record stays until replaced; a share that ended by itself no longer blocks the next one.
  ASSERT_TRUE(eventually([&] { return !state.share_running(); }));
  auto second = std::make_shared<FakePage>();
  ASSERT_TRUE(start(state, second));
  ASSERT_TRUE(second->wait_ended());
  ASSERT_TRUE(eventually([&] { return !state.share_running(); }));
  send(state, client::command::Pause{});  // to a share that has ended: dropped
  auto third = std::make_shared<FakePage>();
  ASSERT_TRUE(start(state, third));
  send(state, client::command::Stop{});
  ASSERT_TRUE(third->wait_ended());
  EXPECT_EQ(engine.calls(), 3u);
  EXPECT_THAT(engine.commands(2), ElementsAre(client::Command{client::command::Stop{}}));
  second->expect_one_ended_last();
  third->expect_one_ended_last();
}

TEST_F(ShareControl, RoomIsRememberedOncePerShareBeforeTheFirstSharing) {
  ScriptedEngine engine({Script{{client::event::Pairing{}, client::event::Connecting{}, client::event::Sharing{}},
                                Script::Then::UntilStop}});
  AppState state(engine.engine());
  const std::pair<std::string, std::string> rooms[] = {{"  First.Example\t", "First.Example"},
                                                       {"second.example", "second.example"}};
  for (const auto& [room, trimmed] : rooms) {
    auto page = std::make_shared<FakePage>();
    page->check_saved_on_sharing = true;
    ASSERT_TRUE(start(state, page, room));
    for (int i = 0; i < 2; ++i) {
      send(state, client::command::Pause{});
      send(state, client::command::Resume{});
    }
    send(state, client::command::Stop{});
    ASSERT_TRUE(page->wait_ended());
    ASSERT_TRUE(eventually([&] { return !state.share_running(); }));
    EXPECT_THAT(page->statuses(), ElementsAre(R"({"kind":"pairing"})", R"({"kind":"connecting"})",
                                              R"({"kind":"sharing"})", R"({"kind":"paused"})", R"({"kind":"sharing"})",
                                              R"({"kind":"paused"})", R"({"kind":"sharing"})", kStopped));
    // The file held the trimmed room when the first "sharing" went out; the page deleted it then,
    // and no later "sharing" of the same share wrote it again.
    EXPECT_THAT(page->saved_at_sharing(), ElementsAre(ElementsAre(trimmed), IsEmpty(), IsEmpty()));
    EXPECT_FALSE(fs::exists(*saved_path()));
  }
}

TEST_F(ShareControl, StopAndWaitWithoutAShareOrWithAQuickEnd) {
  ScriptedEngine engine({Script{{client::event::Pairing{}}, Script::Then::UntilStop, std::string("stopped"), 100ms}});
  AppState state(engine.engine());
  send(state, client::command::Pause{});  // nothing runs: dropped
  stop_and_wait(state);
  EXPECT_EQ(engine.calls(), 0u);

  auto page = std::make_shared<FakePage>();
  ASSERT_TRUE(start(state, page));
  ASSERT_TRUE(page->wait_for(R"({"kind":"pairing"})"));
  const auto begun = std::chrono::steady_clock::now();
  stop_and_wait(state);
  const auto waited = std::chrono::steady_clock::now() - begun;
  // The share wound down within 100 ms of Stop, and the wait ended with it rather than running out:
  // the thread is done, its "ended" already out.
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 1500ms);
  EXPECT_THAT(engine.commands(0), ElementsAre(client::Command{client::command::Stop{}}));
  EXPECT_THAT(page->statuses(), ElementsAre(R"({"kind":"pairing"})", kStopped));
  EXPECT_EQ(engine.returned(), 1u);
  // The record was taken out: the next share starts at once.
  EXPECT_FALSE(state.share_running());
  auto next = std::make_shared<FakePage>();
  ASSERT_TRUE(start(state, next));
  stop_and_wait(state);
  EXPECT_THAT(next->statuses(), ElementsAre(R"({"kind":"pairing"})", kStopped));
}

TEST_F(ShareControl, StopAndWaitGivesUpOnAShareThatDoesNotEnd) {
  ScriptedEngine engine({Script{{client::event::Pairing{}}, Script::Then::Forever}, Script{}});
  AppState state(engine.engine());
  auto stuck = std::make_shared<FakePage>();
  ASSERT_TRUE(start(state, stuck));
  ASSERT_TRUE(stuck->wait_for(R"({"kind":"pairing"})"));
  const auto begun = std::chrono::steady_clock::now();
  stop_and_wait(state);
  const auto waited = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 5s);
  // The share carries on, detached; the app is free to start another one.
  EXPECT_EQ(engine.returned(), 0u);
  EXPECT_THAT(stuck->statuses(), ElementsAre(R"({"kind":"pairing"})"));
  EXPECT_FALSE(state.share_running());
  auto next = std::make_shared<FakePage>();
  ASSERT_TRUE(start(state, next));
  ASSERT_TRUE(next->wait_ended());
  // When the stuck share finally ends, it still reports its one "ended", last.
  engine.release();
  ASSERT_TRUE(stuck->wait_ended());
  stuck->expect_one_ended_last();
  ASSERT_TRUE(eventually([&] { return engine.returned() == 2; }));
}

TEST_F(ShareControl, AThreadThatCannotStartIsAnErrorNotACrash) {
  ScriptedEngine engine({Script{}});
  AppState state(engine.engine());
  auto page = std::make_shared<FakePage>();
  // New threads ask for a stack far larger than any address space, so the system refuses them.
  struct AttrDestroy {
    void operator()(pthread_attr_t* attr) const noexcept { pthread_attr_destroy(attr); }
  };
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  const std::unique_ptr<pthread_attr_t, AttrDestroy> saved_owner(&saved);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  const std::unique_ptr<pthread_attr_t, AttrDestroy> huge_owner(&huge);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 50), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  const auto result = start(state, page);
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "can't start a thread: " + std::error_code(EAGAIN, std::generic_category()).message());
  EXPECT_FALSE(state.share_running());
  EXPECT_EQ(engine.calls(), 0u);
  EXPECT_THAT(page->statuses(), IsEmpty());
  // Nothing was left behind that would block the next share.
  ASSERT_TRUE(start(state, page));
  ASSERT_TRUE(page->wait_ended());
}

// The process exits while a share thread still runs and keeps working (statuses, the recent-rooms
// file): it must exit normally, whether stop_and_wait gave up on the share or never ran. The child
// removes its own scratch folder first and points HOME where nothing can be created, since the share
// would still be writing when the process goes.
void exit_during_share(const fs::path& scratch, bool stop_first) {
  fs::remove_all(scratch);
  ::setenv("HOME", "/dev/null", 1);
  auto page = std::make_shared<FakePage>();
  {
    AppState state([](const client::Options& options, const base::Receiver<client::Command>&,
                      const client::EventCallback& events) -> EngineOutcome {
      for (;;) {  // a share that never ends, busy all the time
        events(client::event::Sharing{});
        remember_room(options.server);
        std::this_thread::sleep_for(1ms);
      }
    });
    if (!start_share(page, state, "room", "1", 0, true, std::nullopt, false)) std::_Exit(3);
    if (!page->wait_for(R"({"kind":"sharing"})")) std::_Exit(4);
    if (stop_first) stop_and_wait(state);
  }
  std::exit(0);
}

TEST_F(ShareControl, ExitWhileAShareRunsIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_during_share(dir_, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_during_share(dir_, true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvelin
