#include "quorvelin/transport/answer.h"

#include <algorithm>

#include "quorvelin/base/ascii.h"

namespace quorvelin::transport {
namespace {

// Calls f(line) for every line, split at line feeds with a trailing carriage return removed;
// f returns false to stop.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// The text after "m=<kind> " does not start with a lone port 0.
bool port_not_zero(std::string_view rest) { return !(rest.size() >= 2 && rest[0] == '0' && rest[1] == ' '); }

}  // namespace

bool audio_accepted(std::string_view sdp) {
  bool accepted = false;
  for_each_line(sdp, [&](std::string_view line) {
    if (line.starts_with("m=audio ") && port_not_zero(line.substr(8))) accepted = true;
    return !accepted;
  });
  return accepted;
}

std::vector<std::string> video_codecs_in(std::string_view sdp) {
  std::vector<std::string> names;
  bool open = false;
  for_each_line(sdp, [&](std::string_view line) {
    if (line.starts_with("m=")) {
      if (open) return false;
      std::string_view rest = line.substr(2);
      open = rest.starts_with("video ") && port_not_zero(rest.substr(6));
      return true;
    }
    if (!open || !line.starts_with("a=rtpmap:")) return true;
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return true;
    std::string_view name = line.substr(blank + 1);
    name = name.substr(0, name.find('/'));
    if (name.empty() || base::ascii_iequals(name, "rtx")) return true;
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return base::ascii_iequals(n, name); }))
      return true;
    names.emplace_back(name);
    return true;
  });
  return names;
}

bool audio_accepted(const rtc::sdp::Session& sdp) {
  return std::any_of(sdp.media.begin(), sdp.media.end(),
                     [](const rtc::sdp::Media& m) { return m.kind == "audio" && !m.rejected(); });
}

std::vector<std::string> video_codecs_in(const rtc::sdp::Session& sdp) {
  std::vector<std::string> names;
  auto video = std::find_if(sdp.media.begin(), sdp.media.end(),
                            [](const rtc::sdp::Media& m) { return m.kind == "video" && !m.rejected(); });
  if (video == sdp.media.end()) return names;
  // The parser has already folded rtx payloads into the codecs they repair.
  for (const auto& c : video->codecs)
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return base::ascii_iequals(n, c.name); }))
      names.push_back(c.name);
  return names;
}

}  // namespace quorvelin::transport
