#include "quorvelin/client/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace quorvelin::client {
namespace {

constexpr std::array<std::string_view, 2> kSource{"native", "synthetic"};
constexpr std::array<std::string_view, 5> kScenario{"static", "scroll", "typing", "video", "mixed"};
constexpr std::array<std::string_view, 2> kConvert{"gpu", "cpu"};
constexpr std::array<std::string_view, 3> kVideoMode{"off", "a", "b"};
constexpr std::array<std::string_view, 2> kOnOff{"on", "off"};

// The longest frame rate whose frame interval (1 s / fps) is still at least one nanosecond.
constexpr uint32_t kMaxFps = 1'000'000'000;

// An option whose value is one of a fixed list of texts, stored as the enumeration's position.
template <typename E, size_t N>
CLI::Option* add_enum(CLI::App& app, const char* flag, E& target, const std::array<std::string_view, N>& names,
                      const char* value_name, const char* help) {
  auto* opt = app.add_option_function<std::string>(
      flag,
      [&target, &names, flag](const std::string& text) {
        for (size_t i = 0; i < N; ++i)
          if (names[i] == text) {
            target = static_cast<E>(i);
            return;
          }
        std::string known;
        for (auto n : names) known += (known.empty() ? "" : ", ") + std::string(n);
        throw CLI::ValidationError(flag, fmt::format("invalid value '{}' (possible values: {})", text, known));
      },
      help);
  opt->type_name(value_name);
  opt->default_str(std::string(names[static_cast<size_t>(target)]));
  return opt;
}

// The one declaration of every option, bound to the fields of `o`, whose current values are the defaults.
void declare(CLI::App& app, Options& o) {
  app.description("Quorvelin client: share this screen with a room");
  app.add_option("server", o.server, "The room: host name or IP, with :port if not 47800")
      ->required()
      ->type_name("SERVER");
  app.add_option("--code", o.code, "The code on the room's screen (spaces allowed)")->required()->type_name("CODE");
  app.add_option("--name", o.name, "Name shown in the room. Default: this computer's name")->type_name("NAME");
  add_enum(app, "--source", o.source, kSource, "SOURCE",
           "What to share: this machine's screen, or a synthetic test pattern");
  add_enum(app, "--scenario", o.scenario, kScenario, "SCENARIO", "Synthetic content (with `--source synthetic`)");
  add_enum(app, "--convert", o.convert, kConvert, "CONVERT", "Convert on the GPU (Windows) or the CPU");
  app.add_option("--display", o.display, "Display to share (0 = primary). On Wayland the system's dialog asks instead")
      ->type_name("DISPLAY")
      ->capture_default_str();
  app.add_option("--fps", o.fps)
      ->type_name("FPS")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            uint64_t v = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // Text that is no number is left to the integer conversion, which names the problem.
            if (ec != std::errc() || end != text.data() + text.size()) return {};
            return v > kMaxFps ? fmt::format("at most {} frames per second", kMaxFps) : std::string();
          },
          "FPS"));
  app.add_option("--bitrate-kbps", o.bitrate_kbps)->type_name("BITRATE_KBPS")->capture_default_str();
  app.add_option("--cpu-used", o.cpu_used, "Encoder speed, in the codec's own scale (higher is faster)")
      ->type_name("CPU_USED")
      ->capture_default_str();
  app.add_option("--drop-pct", o.drop_pct, "Drop this percentage of outgoing media packets (testing)")
      ->type_name("DROP_PCT")
      ->default_str("0");
  app.add_option("--seconds", o.seconds, "Stop after this many seconds (default: until `q`)")->type_name("SECONDS");
  add_enum(app, "--video-mode", o.video_mode, kVideoMode, "VIDEO_MODE",
           "What to do when video plays: `off` only logs it; `a` switches the whole stream to video settings "
           "(smoother motion, softer text); `b` sends the video on a second track and keeps the rest sharp (needs "
           "a room that shows two tracks; otherwise `a`)");
  app.add_flag("--optimize-video", o.optimize_video,
               "Optimize for video from the start: the whole stream at video settings (up to 60 fps, 720p, "
               "motion-tuned, a bigger CPU budget) whether or not video is detected. Smoother motion, softer text. "
               "`v` toggles it while sharing");
  app.add_flag("--no-ladder", o.no_ladder, "Don't step video down when the CPU budget is exceeded (for measuring)");
  add_enum(app, "--audio", o.audio, kOnOff, "AUDIO",
           "Share this computer's sound (on at the start of every session; `a` toggles it while sharing)");
  app.add_option("--audio-device", o.audio_device,
                 "Playback device whose sound to share: its id, or part of its name (default: the system default, "
                 "following it when it changes)")
      ->type_name("AUDIO_DEVICE");
  add_enum(app, "--hw-encode", o.hw_encode, kOnOff, "HW_ENCODE",
           "With Optimize for video on when sharing starts, encode on the graphics chip (H.264) when this computer "
           "has a hardware encoder and the room shows H.264; otherwise VP8 on the CPU. `off` (for troubleshooting) "
           "keeps VP8. Fixed for the session");
  app.add_option_function<std::string>(
         "--codec",
         [&o](const std::string& text) {
           auto c = media_types::VideoCodec::from_str(text);
           if (!c) throw CLI::ValidationError("--codec", c.error());
           o.codec = *c;
         },
         "Testing: send this video codec and claim no other. `h264` plays a phone against a room (Windows and "
         "macOS: the system's encoder)")
      ->type_name("CODEC");
  app.add_flag("--mobile", o.mobile, "Testing: say this is a phone or tablet");
}

template <size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, uint8_t v) {
  return v < N ? names[v] : std::string_view("?");
}

}  // namespace

std::string_view to_string(Source v) { return name_of(kSource, static_cast<uint8_t>(v)); }
std::string_view to_string(ScenarioArg v) { return name_of(kScenario, static_cast<uint8_t>(v)); }
std::string_view to_string(Convert v) { return name_of(kConvert, static_cast<uint8_t>(v)); }
std::string_view to_string(VideoModeArg v) { return name_of(kVideoMode, static_cast<uint8_t>(v)); }
std::string_view to_string(OnOff v) { return name_of(kOnOff, static_cast<uint8_t>(v)); }

Options Options::create(std::string server, std::string code) {
  Options o;
  o.server = std::move(server);
  o.code = std::move(code);
  return o;
}

std::optional<std::string> Options::audio_choice() const {
  if (!audio_device || audio_device->empty()) return std::nullopt;
  return audio_device;
}

std::optional<base::Duration> Options::time_limit() const {
  if (!seconds) return std::nullopt;
  // Keep half of the clock's range free so that adding the limit to "now" cannot overflow.
  using Secs = std::chrono::duration<uint64_t>;
  const uint64_t max_secs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count()) / 2;
  if (*seconds > max_secs) return std::nullopt;
  return std::chrono::duration_cast<base::Duration>(Secs(*seconds));
}

std::expected<Options, std::string> parse_options(std::span<const std::string> args) {
  Options o;
  CLI::App app{"", "quorvelin-client"};
  declare(app, o);
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes a reversed vector
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(app.help());
  } catch (const CLI::ParseError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return o;
}

std::string options_help() {
  Options o;
  CLI::App app{"", "quorvelin-client"};
  declare(app, o);
  return app.help();
}

}  // namespace quorvelin::client
