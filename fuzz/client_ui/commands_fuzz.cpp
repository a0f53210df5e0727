// The page's commands: JSON arguments from the page, taken the way the window hands them over (an
// object, else refused before any command runs), through the command dispatcher onto the share
// state. Each answer is compared with what the documented arguments call for, and the share engine
// must get exactly the options and commands the page asked for. Input: records of
// [command][2-byte length][arguments as JSON text]; the first byte says whether the system picks
// the screen.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "../protocol/check.h"
#include "../white_space.h"
#include "quorvelin/client_ui/commands.h"

namespace {

using namespace quorvelin;
using nlohmann::json;

struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<client::Options> starts;
  std::vector<std::vector<client::Command>> commands;  // per start
  int active = 0;
};

// Records its options and commands until Stop or the end of the command channel.
Engine recording(std::shared_ptr<Script> script) {
  return [script](const client::Options& options, const base::Receiver<client::Command>& commands,
                  const client::EventCallback&) -> EngineOutcome {
    std::size_t mine = 0;
    {
      std::lock_guard lock(script->mutex);
      mine = script->starts.size();
      script->starts.push_back(options);
      script->commands.emplace_back();
      ++script->active;
    }
    while (auto c = commands.recv()) {
      std::lock_guard lock(script->mutex);
      script->commands[mine].push_back(*c);
      if (std::holds_alternative<client::command::Stop>(*c)) break;
    }
    std::lock_guard lock(script->mutex);
    --script->active;
    script->changed.notify_all();
    return std::string("stopped");
  };
}

// The page: every status payload must be JSON.
struct Page final : AppHandle {
  bool emit(std::string_view event, std::string_view payload) const override {
    FUZZ_CHECK(event == kShareStatusEvent);
    FUZZ_CHECK(json::accept(payload));
    return true;
  }
};

enum class Kind { Text, OptionalText, Bool, Unsigned };
struct Arg {
  const char* key;
  Kind kind;
};
struct CommandShape {
  const char* name;
  std::vector<Arg> args;
};
const std::vector<CommandShape>& shapes() {
  static const std::vector<CommandShape> all = {
      {"start_share",
       {{"room", Kind::Text},
        {"code", Kind::Text},
        {"display", Kind::Unsigned},
        {"audio", Kind::Bool},
        {"audioDevice", Kind::OptionalText},
        {"optimizeVideo", Kind::Bool}}},
      {"stop", {}},
      {"pause", {}},
      {"resume", {}},
      {"set_audio", {{"on", Kind::Bool}}},
      {"set_optimize_video", {{"on", Kind::Bool}}},
      {"set_audio_device", {{"id", Kind::OptionalText}}},
      {"displays", {}},
      {"recent_rooms", {}},
      {"audio_devices", {}},
      {"audio_device_choice", {}},
      {"open_permission_settings", {}},
      {"no_such_command", {}},
      {"", {}},
  };
  return all;
}

bool fits(const json& v, Kind k) {
  switch (k) {
    case Kind::Text: return v.is_string();
    case Kind::OptionalText: return v.is_string() || v.is_null();
    case Kind::Bool: return v.is_boolean();
    case Kind::Unsigned: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  }
  return false;
}

std::optional<std::string> optional_text(const json& v) {
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

const std::vector<std::string> kRooms = {"room.example", "10.0.0.2:5000", "caf\xC3\xA9", "bad \xFF byte"};
const std::vector<capture::DisplayInfo> kDisplays = {{"a", 0, 1920, 1080, true}, {"b", 1, 800, 600, false}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool picked = data[0] & 1;
  auto script = std::make_shared<Script>();
  auto state = std::make_shared<AppState>(recording(script));
  CommandServices services;
  services.picked_by_system = [picked] { return picked; };
  services.displays = [] { return kDisplays; };
  services.load_saved = [] { return Saved{kRooms}; };
  services.opener = "/nonexistent/quorvelin-fuzz-opener";  // cannot start: answered at once
  const Commands commands(state, std::make_shared<Page>(), services);

  enum class Running { No, Yes, Unknown } running = Running::No;
  std::vector<client::Options> starts;                 // expected options, one per started share
  std::vector<std::vector<client::Command>> expected;  // the commands each must see

  std::size_t at = 1;
  while (size - at >= 3) {
    const CommandShape& shape = shapes()[data[at] % shapes().size()];
    const std::size_t len = std::min<std::size_t>(std::size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    const std::string text(reinterpret_cast<const char*>(data + at + 3), len);
    at += 3 + len;
    const json args = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!args.is_object()) continue;  // the window refuses it before any command runs

    int replies = 0;
    webshell::Answer answer;
    commands(shape.name, args, [&](webshell::Answer a) {
      ++replies;
      answer = std::move(a);
    });
    FUZZ_CHECK(replies == 1);
    const json* value = std::get_if<json>(&answer);
    const webshell::Error* error = std::get_if<webshell::Error>(&answer);
    if (value) {
      // What the window sends back to the page.
      try {
        (void)value->dump(-1, ' ', false, json::error_handler_t::replace);
      } catch (const json::exception&) {
        FUZZ_CHECK(false);
      }
    }

    const std::string name = shape.name;
    if (name == "no_such_command" || name.empty()) {
      FUZZ_CHECK(std::holds_alternative<webshell::NotHandled>(answer));
      continue;
    }
    // The first argument that is missing or of the wrong type answers for the command.
    const Arg* bad = nullptr;
    for (const Arg& a : shape.args)
      if (!bad && (!args.contains(a.key) || !fits(args[a.key], a.kind))) bad = &a;
    if (bad) {
      FUZZ_CHECK(error != nullptr);
      FUZZ_CHECK(error->text.starts_with("command " + name + ": "));
      FUZZ_CHECK(error->text.find(std::string("\"") + bad->key + "\"") != std::string::npos);
      continue;
    }

    if (name == "start_share") {
      if (error && error->text == "already sharing") {
        FUZZ_CHECK(running != Running::No);
        continue;
      }
      FUZZ_CHECK(running != Running::Yes);
      const std::string room = fuzz::trimmed(args["room"].get<std::string>());
      const std::string code = fuzz::trimmed(args["code"].get<std::string>());
      if (room.empty()) {
        FUZZ_CHECK(error && error->text == "type the room's name or address");
      } else if (code.find_first_of("0123456789") == std::string::npos) {
        FUZZ_CHECK(error && error->text == "type the code shown on the room's screen");
      } else {
        FUZZ_CHECK(value && value->is_null());
        auto o = client::Options::create(room, code);
        o.display = args["display"].get<std::size_t>();
        o.audio = args["audio"].get<bool>() ? client::OnOff::On : client::OnOff::Off;
        o.audio_device = optional_text(args["audioDevice"]);
        o.optimize_video = args["optimizeVideo"].get<bool>();
        starts.push_back(std::move(o));
        expected.emplace_back();
        running = Running::Yes;
      }
      continue;
    }
    if (name == "displays") {
      FUZZ_CHECK(value && value->is_array());
      if (picked) {
        json want = json::array();
        want.push_back(json::object({{"index", 0}, {"label", "Chosen when you press Share"}}));
        FUZZ_CHECK(*value == want);
      } else {
        json want = json::array();
        for (const auto& d : kDisplays)
          want.push_back(
              json::object({{"index", d.index},
                            {"label", "Screen " + std::to_string(d.index + 1) + " (" + std::to_string(d.width) +
                                          "\xC3\x97" + std::to_string(d.height) + ")" + (d.main ? ", main" : "")}}));
        FUZZ_CHECK(*value == want);
      }
      continue;
    }
    if (name == "recent_rooms") {
      FUZZ_CHECK(value && *value == json(kRooms));
      continue;
    }
    if (name == "audio_devices") {
      FUZZ_CHECK(value && *value == json::array());
      continue;
    }
    if (name == "audio_device_choice") {
      FUZZ_CHECK(value && *value == json(false));
      continue;
    }
    if (name == "open_permission_settings") {
      FUZZ_CHECK(error && !error->text.empty());
      continue;
    }
    // The commands for the running share.
    FUZZ_CHECK(value && value->is_null());
    std::optional<client::Command> sent;
    if (name == "stop") sent = client::command::Stop{};
    if (name == "pause") sent = client::command::Pause{};
    if (name == "resume") sent = client::command::Resume{};
    if (name == "set_audio") sent = client::command::SetAudio{args["on"].get<bool>()};
    if (name == "set_optimize_video") sent = client::command::SetOptimizeVideo{args["on"].get<bool>()};
    if (name == "set_audio_device") sent = client::command::SetAudioDevice{optional_text(args["id"])};
    FUZZ_CHECK(sent.has_value());
    if (running == Running::Yes) expected.back().push_back(*sent);
    if (name == "stop" && running == Running::Yes) running = Running::Unknown;
  }

  stop_and_wait(*state);
  std::unique_lock lock(script->mutex);
  script->changed.wait(lock, [&] { return script->active == 0; });
  FUZZ_CHECK(script->starts.size() == starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto& got = script->starts[i];
    const auto& want = starts[i];
    FUZZ_CHECK(got.server == want.server && got.code == want.code && got.display == want.display);
    FUZZ_CHECK(got.audio == want.audio && got.audio_device == want.audio_device);
    FUZZ_CHECK(got.optimize_video == want.optimize_video);
    // Each share sees the page's commands in order; the last share may also get the closing Stop.
    const auto& cmds = script->commands[i];
    FUZZ_CHECK(cmds.size() >= expected[i].size() && cmds.size() <= expected[i].size() + 1);
    FUZZ_CHECK(std::equal(expected[i].begin(), expected[i].end(), cmds.begin()));
    if (cmds.size() > expected[i].size()) FUZZ_CHECK(std::holds_alternative<client::command::Stop>(cmds.back()));
  }
  return 0;
}
