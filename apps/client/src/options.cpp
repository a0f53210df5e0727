#include "quorvelin/client/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "quorvelin/base/ascii.h"

namespace quorvelin::client {
namespace {

constexpr std::array<std::string_view, 2> kSource{"native", "synthetic"};
constexpr std::array<std::string_view, 5> kScenario{"static", "scroll", "typing", "video", "mixed"};
constexpr std::array<std::string_view, 2> kConvert{"gpu", "cpu"};
constexpr std::array<std::string_view, 3> kVideoMode{"off", "a", "b"};
constexpr std::array<std::string_view, 2> kOnOff{"on", "off"};

// The value type behind a plain or optional field.
template <typename T>
T target_value(const T&);
template <typename T>
T target_value(const std::optional<T>&);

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

// A whole number in plain decimal: an optional "+" (or "-" for a signed type), then digits only, in
// the type's range. CLI11's own conversion would guess the base from a prefix ("010" octal, "0x10"
// hex), skip leading blanks and wrap "-1" round to an unsigned type's largest value.
template <typename T>
std::optional<T> read_decimal_integer(std::string_view text) {
  std::string_view digits = text;
  const bool negative = std::is_signed_v<T> && digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const std::string_view number = negative ? text : digits;  // from_chars reads "-" but not "+"
  T value{};
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// A decimal floating-point number: sign, digits with an optional point, an optional exponent; or
// one of the names inf, infinity and nan. No hexadecimal forms, no blanks, nothing beyond a double's
// range (too large or too small).
std::optional<double> read_decimal_float(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  for (std::string_view name : {"inf", "infinity", "nan"})
    if (base::ascii_iequals(body, name)) {
      const double v = name == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                     : std::numeric_limits<double>::infinity();
      return text[0] == '-' ? -v : v;
    }
  const auto digits = [](std::string_view s, size_t at) {
    size_t n = 0;
    while (at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') ++n;
    return n;
  };
  size_t at = 0;
  const size_t whole = digits(body, at);
  at += whole;
  size_t fraction = 0;
  if (at < body.size() && body[at] == '.') {
    fraction = digits(body, at + 1);
    at += 1 + fraction;
  }
  if (whole + fraction == 0) return std::nullopt;
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    size_t sign = at + 1 < body.size() && (body[at + 1] == '+' || body[at + 1] == '-') ? 1 : 0;
    const size_t exponent = digits(body, at + 1 + sign);
    if (exponent == 0) return std::nullopt;
    at += 1 + sign + exponent;
  }
  if (at != body.size()) return std::nullopt;
  // from_chars reads a leading "-" but not a "+"; the grammar has been checked above.
  const std::string_view number = text[0] == '+' ? text.substr(1) : text;
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

template <typename T>
std::string number_range(T lo, T hi) {
  if constexpr (std::is_floating_point_v<T>) return fmt::format("a decimal number from {} to {}", lo, hi);
  return fmt::format("a decimal integer from {} to {}", lo, hi);
}

// An option holding a number of type T (or an optional one), read by the rules above and kept
// within [lo, hi]: a value the share could never use is refused here, before any pairing.
template <typename Target, typename T = decltype(target_value(std::declval<const Target&>()))>
CLI::Option* add_number(CLI::App& app, const char* flag, Target& target, const char* value_name, const char* help,
                        std::type_identity_t<T> lo = std::numeric_limits<T>::lowest(),
                        std::type_identity_t<T> hi = std::numeric_limits<T>::max()) {
  auto* opt = app.add_option_function<std::string>(
      flag,
      [&target, flag, lo, hi](const std::string& text) {
        std::optional<T> v;
        if constexpr (std::is_floating_point_v<T>) v = read_decimal_float(text);
        else v = read_decimal_integer<T>(text);
        // Written so that NaN, which compares false with everything, is refused too.
        if (!v || !(*v >= lo && *v <= hi))
          throw CLI::ValidationError(flag, fmt::format("invalid value '{}' (expected {})", text, number_range(lo, hi)));
        target = *v;
      },
      help);
  opt->type_name(value_name);
  return opt;
}

// The one declaration of every option, bound to the fields of `o`, whose current values are the defaults.
void declare(CLI::App& app, Options& o) {
  app.description("Quorvelin client: share this screen with a room");
  // Long options only: no one-letter spellings, the help request included.
  app.set_help_flag("--help", "Print this help message and exit");
  app.add_option("server", o.server, "The room: host name or IP, with :port if not 47800")
      ->required()
      ->type_name("SERVER");
  app.add_option("--code", o.code, "The code on the room's screen (spaces allowed)")->required()->type_name("CODE");
  app.add_option("--name", o.name, "Name shown in the room. Default: this computer's name")->type_name("NAME");
  add_enum(app, "--source", o.source, kSource, "SOURCE",
           "What to share: this machine's screen, or a synthetic test pattern");
  add_enum(app, "--scenario", o.scenario, kScenario, "SCENARIO", "Synthetic content (with `--source synthetic`)");
  add_enum(app, "--convert", o.convert, kConvert, "CONVERT", "Convert on the GPU (Windows) or the CPU");
  add_number(app, "--display", o.display, "DISPLAY",
             "Display to share (0 = primary). On Wayland the system's dialog asks instead")
      ->default_str(std::to_string(o.display));
  // The full range is accepted; the frame interval is bounded where it is computed.
  add_number(app, "--fps", o.fps, "FPS", "")->default_str(std::to_string(o.fps));
  // No encoder runs at 0 kbit/s, nor at a speed outside the codec's -16..16, and only 0 to 100 per cent
  // of the packets can be dropped: such values are refused here rather than after pairing.
  add_number(app, "--bitrate-kbps", o.bitrate_kbps, "BITRATE_KBPS", "", uint32_t{1})
      ->default_str(std::to_string(o.bitrate_kbps));
  add_number(app, "--cpu-used", o.cpu_used, "CPU_USED", "Encoder speed, in the codec's own scale (higher is faster)",
             int32_t{-16}, int32_t{16})
      ->default_str(std::to_string(o.cpu_used));
  add_number(app, "--drop-pct", o.drop_pct, "DROP_PCT", "Drop this percentage of outgoing media packets (testing)", 0.0,
             100.0)
      ->default_str("0");
  add_number(app, "--seconds", o.seconds, "SECONDS", "Stop after this many seconds (default: until `q`)");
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

namespace {

// CLI11 lets "--flag=value" set a flag from the value ("--optimize-video=false" turns it off);
// here a flag is only present or absent, so a value given to one is refused. Up to "--", after
// which every argument is positional.
std::optional<std::string> flag_with_value(const CLI::App& app, std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (!arg.starts_with("--")) continue;
    const auto eq = arg.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = arg.substr(2, eq - 2);
    for (const CLI::Option* opt : app.get_options())
      if (opt->get_expected_max() == 0 && opt->check_lname(name))
        return fmt::format("--{}: a flag takes no value (got '{}')", name, arg.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string> args) {
  Options o;
  CLI::App app{"", "quorvelin-client"};
  declare(app, o);
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  if (auto refused = flag_with_value(app, rest)) return std::unexpected(std::move(*refused));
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
