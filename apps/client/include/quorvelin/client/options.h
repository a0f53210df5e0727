#pragma once
// The configuration record of one share session, declared once in command-line form: the same
// declaration gives the defaults, the help text and the parser of a full argument list.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvelin/base/clock.h"
#include "quorvelin/media_types/codec.h"

namespace quorvelin::client {

enum class Source : uint8_t { Native, Synthetic };
enum class ScenarioArg : uint8_t { Static, Scroll, Typing, Video, Mixed };
enum class Convert : uint8_t { Gpu, Cpu };
enum class VideoModeArg : uint8_t { Off, A, B };
enum class OnOff : uint8_t { On, Off };

std::string_view to_string(Source v);
std::string_view to_string(ScenarioArg v);
std::string_view to_string(Convert v);
std::string_view to_string(VideoModeArg v);
std::string_view to_string(OnOff v);

struct Options {
  std::string server;
  std::string code;
  std::optional<std::string> name;
  Source source = Source::Native;
  ScenarioArg scenario = ScenarioArg::Scroll;
  Convert convert = Convert::Cpu;
  size_t display = 0;
  uint32_t fps = 15;
  uint32_t bitrate_kbps = 3000;
  int32_t cpu_used = 8;
  double drop_pct = 0.0;
  std::optional<uint64_t> seconds;
  VideoModeArg video_mode = VideoModeArg::Off;
  bool optimize_video = false;
  bool no_ladder = false;
  OnOff audio = OnOff::On;
  std::optional<std::string> audio_device;
  OnOff hw_encode = OnOff::On;
  std::optional<media_types::VideoCodec> codec;
  bool mobile = false;

  // The room and the code exactly as given (never read as options, nothing printed); every other
  // field at its default.
  static Options create(std::string server, std::string code);

  // The chosen playback device; none (the system default) when absent or empty.
  std::optional<std::string> audio_choice() const;

  // The session's time limit; none when unset or too long for the monotonic clock to represent,
  // which is the same as no limit in practice.
  std::optional<base::Duration> time_limit() const;
};

// Parses a full argument list (the program word first). Errors come back as the parser's message;
// nothing is printed. "--help" is reported as an error whose text is the help text.
std::expected<Options, std::string> parse_options(std::span<const std::string> args);

// The usage and help text of the command.
std::string options_help();

}  // namespace quorvelin::client
