#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "quorvelin/base/unicode.h"
#include "quorvelin/capture/sck.h"
#include "sck_env.h"

namespace quorvelin::capture {
namespace {

std::optional<screen::Version> version_of(const Env& env) {
  if (env.system) return env.system->picker_version();
  // The real system's version does not change while the process runs.
  static const std::optional<screen::Version> version = screen::default_system().picker_version();
  return version;
}

}  // namespace

bool display_picked_by_system(const Env& env) {
  const auto version = version_of(env);
  if (!version || *version < screen::Version{14, 0}) return false;
  const char* value = env.no_picker_variable ? env.no_picker_variable() : std::getenv("QUORVELIN_NO_PICKER");
  return value == nullptr || *value == '\0' || !base::is_valid_utf8(value);
}

std::expected<std::vector<DisplayInfo>, Error> displays(const Env& env) {
  if (display_picked_by_system(env)) return std::vector<DisplayInfo>{};
  auto ids = sck::display_ids(env);
  if (!ids) return std::unexpected(ids.error());
  screen::System& system = sck::detail::system_of(env);
  const uint32_t main = system.main_display();
  std::vector<DisplayInfo> out;
  for (size_t i = 0; i < ids->size(); ++i) {
    const uint32_t id = (*ids)[i];
    const auto mode = system.display_mode(id).value_or(screen::ModeSize{});
    DisplayInfo info;
    info.name = system.is_builtin(id) ? std::string("Built-in display")
                                      : fmt::format("Display {}", system.numbers_displays_by_position() ? i : id);
    info.index = i;
    info.width = mode.pixel_width;
    info.height = mode.pixel_height;
    info.main = id == main;
    out.push_back(std::move(info));
  }
  return out;
}

namespace sck {

std::expected<std::vector<uint32_t>, Error> display_ids(const Env& env) {
  screen::System& system = detail::system_of(env);
  auto listed = system.active_displays(32);
  if (!listed)
    return std::unexpected(
        Error::backend(fmt::format("listing displays: {} {}", system.error_domain(), listed.error())));
  std::vector<uint32_t> ids;
  for (uint32_t id : *listed)
    if (system.mirrors_display(id) == 0) ids.push_back(id);
  const uint32_t main = system.main_display();
  std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return (a == main) > (b == main); });
  return ids;
}

}  // namespace sck
}  // namespace quorvelin::capture
