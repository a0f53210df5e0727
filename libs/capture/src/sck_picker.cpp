#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quorvelin/capture/sck.h"
#include "sck_env.h"

namespace quorvelin::capture {
namespace sck {

PickedSlot PICKED;

std::shared_ptr<const screen::ContentFilter> picked_filter() {
  std::lock_guard lock(PICKED.mutex);
  return PICKED.filter;
}

void PickerObserver::report(Picked answer) {
  std::optional<dispatch::Completer<Picked>> sender;
  {
    std::lock_guard lock(mutex_);
    sender.swap(sender_);
  }
  if (sender) (*sender)(std::move(answer));
}

void PickerSession::end() {
  if (picker_) {
    picker_->remove_observer(observer_);
    picker_->set_active(false);
  }
  picker_.reset();
  observer_.reset();
}

namespace {

// The display whose bounds (or, failing that, whose size alone) match the picked rectangle.
std::optional<uint32_t> identify(const screen::PointRect& rect, const Env& env) {
  auto ids = display_ids(env);
  if (!ids) return std::nullopt;
  screen::System& system = detail::system_of(env);
  auto near = [](double a, double b) { return std::fabs(a - b) < 1.0; };
  std::vector<uint32_t> same_size;
  for (uint32_t id : *ids) {
    const auto b = system.display_bounds(id);
    if (near(b.x, rect.x) && near(b.y, rect.y) && near(b.width, rect.width) && near(b.height, rect.height)) return id;
    if (near(b.width, rect.width) && near(b.height, rect.height)) same_size.push_back(id);
  }
  if (same_size.size() == 1) return same_size.front();
  if (same_size.empty() && ids->size() == 1) return ids->front();
  return std::nullopt;
}

// Points times scale as whole pixels: nearest, halves away from zero, within the u32 range.
uint32_t scaled(double points, float scale) {
  const double v = std::round(points * double(scale));
  if (!(v > 0)) return 0;  // also NaN
  return v >= double(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max() : uint32_t(v);
}

}  // namespace

std::expected<std::unique_ptr<Sck>, Error> Sck::new_picked(const std::function<bool()>& cancel, const Env& env) {
  screen::System& system = detail::system_of(env);
  auto picker = system.shared_picker();
  if (!picker)
    return std::unexpected(Error::backend("the screen picker didn't open: this system has no screen picker"));

  dispatch::Completion<Picked> answers;
  auto observer = std::make_shared<PickerObserver>(answers.completer());
  picker->set_default_configuration(
      screen::PickerConfiguration{screen::kPickerModeSingleDisplay, /*allows_changing_selected_content=*/false});
  picker->set_maximum_stream_count(1);
  picker->add_observer(observer);
  picker->set_active(true);
  PickerSession session(picker, observer);
  observer.reset();  // the session and the picker hold it now
  picker->present(screen::kPickerContentStyleDisplay);

  std::optional<Picked> answer;
  for (;;) {
    answer = answers.wait_for(env.timing.picker_slice, /*keep_open=*/true);
    if (answer) break;
    if (answers.abandoned()) return std::unexpected(Error::backend("the screen picker went away"));
    if (cancel && cancel()) return std::unexpected(Error::cancelled());
  }
  answers.close();
  if (std::holds_alternative<PickCancelled>(*answer)) return std::unexpected(Error::cancelled());
  if (auto* failed = std::get_if<PickFailed>(&*answer))
    return std::unexpected(Error::backend(fmt::format("the screen picker didn't open: {}", failed->text)));

  auto filter = std::get<std::shared_ptr<const screen::ContentFilter>>(std::move(*answer));
  if (!filter) return std::unexpected(Error::backend("the screen picker went away"));
  const screen::PointRect rect = filter->content_rect;
  const float s = filter->point_pixel_scale;
  const auto display = identify(rect, env);

  uint32_t width = 0, height = 0;
  if (display) {
    if (auto mode = system.display_mode(*display); mode && mode->pixel_width && mode->pixel_height) {
      width = mode->pixel_width;
      height = mode->pixel_height;
    }
  }
  if (width == 0 || height == 0) {
    width = scaled(rect.width, s);
    height = scaled(rect.height, s);
  }
  std::string name = !display                      ? std::string("the chosen display")
                     : system.is_builtin(*display) ? std::string("built-in display")
                                                   : fmt::format("display {}", *display);
  const std::optional<float> fixed = s > 1.01f ? std::optional<float>(s) : std::nullopt;
  auto started = start(filter, display ? DisplayKind::ByNumber : DisplayKind::Picked, display.value_or(0), width,
                       height, fixed, fmt::format("{}, chosen in the system's picker", name), std::move(session), env);
  if (!started) return std::unexpected(started.error());
  {
    std::lock_guard lock(PICKED.mutex);
    PICKED.filter = std::move(filter);
  }
  return started;
}

}  // namespace sck

std::expected<std::unique_ptr<CaptureSource>, Error> native_or_cancel(size_t index, const std::function<bool()>& cancel,
                                                                      const Env& env) {
  auto source = display_picked_by_system(env) ? sck::Sck::new_picked(cancel, env) : sck::Sck::create(index, env);
  if (!source) return std::unexpected(source.error());
  return std::unique_ptr<CaptureSource>(std::move(*source));
}

}  // namespace quorvelin::capture
