#pragma once
// A scripted screen for the screen source's tests: one or more displays, short waits and a manual
// clock, with helpers that deliver samples through the source's real sample queue.
#include <gtest/gtest.h>

#include <cstring>

#include "quorvelin/capture/sck.h"
#include "quorvelin/screen/scripted.h"
#include "quorvelin/screen/x11.h"

namespace quorvelin::capture::sck::testing {

using screen::ModeSize;
using screen::PointRect;
using screen::ScriptedDisplay;
using screen::ScriptedImage;
using screen::Value;
using namespace std::chrono_literals;

inline ScriptedDisplay display(uint32_t id, uint32_t w, uint32_t h, bool main = false, bool builtin = false,
                               uint32_t mirrors = 0, double x = 0, double y = 0, double points_w = 0,
                               double points_h = 0) {
  return ScriptedDisplay{id,      main,           mirrors,
                         builtin, ModeSize{w, h}, PointRect{x, y, points_w ? points_w : w, points_h ? points_h : h}};
}

// A recognisable pattern, different for every seed and pixel.
inline void paint(ScriptedImage& img, uint32_t seed) {
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      img.fill(x, y, x + 1, y + 1, (seed * 2654435761u) ^ (y << 12 | x) ^ 0xff000000u);
}

class ScriptedScreen : public ::testing::Test {
 protected:
  ScriptedScreen() {
    sys.displays = {display(7, 64, 48, true)};
    env.system = &sys;
    env.clock = &clock;
    env.timing.content_wait = 100ms;
    env.timing.start_wait = 100ms;
    env.timing.stop_wait = 100ms;
    env.timing.picker_slice = 2ms;
    env.no_picker_variable = [] { return static_cast<const char*>(nullptr); };
  }

  std::unique_ptr<Sck> open(size_t index = 0) {
    auto s = Sck::create(index, env);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().debug());
    return s ? std::move(*s) : nullptr;
  }

  screen::ScriptedStream& stream() {
    auto* s = sys.stream();
    if (!s) throw std::runtime_error("no live stream");
    return *s;
  }

  // Sends a sample of `img` with the given status and dirty-rect attachment.
  void send(ScriptedImage& img, std::optional<Value> dirty, std::optional<Value> status = Value::of(0)) {
    screen::SampleBuffer b;
    b.attachments = screen::sample_attachments(std::move(status), std::move(dirty));
    b.image = &img;
    stream().deliver(b);
  }
  void send_rects(ScriptedImage& img, const std::vector<PointRect>& rects) {
    send(img, screen::dirty_rect_list(rects));
  }

  static std::optional<Frame> take(Sck& s) {
    auto f = s.next_frame(0ms);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().debug());
    return f ? *f : std::nullopt;
  }

  // Whether the frame's pixels equal the image's inside `r`.
  static bool same_in(const Frame& f, const ScriptedImage& img, Rect r) {
    for (uint32_t y = r.y0; y < r.y1; ++y)
      if (std::memcmp(&f.pixels[y * f.stride + r.x0 * 4], &img.bytes[y * img.bytes_per_row + r.x0 * 4],
                      (r.x1 - r.x0) * 4) != 0)
        return false;
    return true;
  }

  screen::ScriptedSystem sys;
  base::ManualClock clock;
  Env env;
};

}  // namespace quorvelin::capture::sck::testing
