// The X11 stream read by the screen source and judged by the video-content detector, on a private
// Xvfb: a screen full of small animations is not full-screen video.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "quorvelin/capture/sck.h"
#include "quorvelin/capture/video.h"
#include "quorvelin/screen/x11.h"
#include "quorvelin/screen/xvfb.h"

namespace quorvelin::capture {
namespace {

using namespace std::chrono_literals;

TEST(X11Video, ManySmallChangesInOneBandAreNoFullScreenVideo) {
  auto server = screen::Xvfb::start("1920x1080x24");
  if (!server) GTEST_SKIP() << "no X server for the test: " << server.error();
  screen::X11System system((*server)->name());
  screen::Painter painter((*server)->name());
  ASSERT_TRUE(painter.ok());
  Env env;
  env.system = &system;
  env.no_picker_variable = [] { return static_cast<const char*>(nullptr); };
  auto source = sck::Sck::create(0, env);
  ASSERT_TRUE(source.has_value()) << source.error().debug();
  sck::Sck& s = **source;
  auto first = s.next_frame(5s);
  ASSERT_TRUE(first.has_value() && first->has_value());

  // 48 cells of 16x16 in one band, 24 pixels apart (more than the detector joins), all redrawn on
  // every tick as a busy dashboard would. The detector runs on tick times of its own, 30 a second,
  // so a slow machine changes nothing but the test's length.
  constexpr int kCells = 48;
  const auto start = base::Instant{} + 1h;
  auto detector = video::VideoDetector::starting_at(start);
  std::vector<video::Decision> decisions;
  size_t outside = 0;  // reported rectangles reaching out of the band
  for (int tick = 0; tick < 60; ++tick) {
    std::vector<screen::Painter::Fill> cells;
    for (int i = 0; i < kCells; ++i)
      cells.push_back({int16_t(i * 40), 500, 16, 16, uint32_t(0x10203 * (tick + 1) + i) & 0xffffff});
    painter.fill_at_once(cells);
    std::optional<Frame> frame;
    for (int tries = 0; tries < 20 && !frame; ++tries) {
      auto got = s.next_frame(250ms);
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      frame = *got;
    }
    ASSERT_TRUE(frame.has_value()) << "no frame for tick " << tick;
    EXPECT_LE(frame->dirty.size(), 32u);
    for (const Rect& r : frame->dirty) outside += r.y0 < 500 || r.y1 > 516;
    if (tick == 59) {
      // What the source shows of the band is what the server has.
      ASSERT_EQ(frame->stride, 1920u * 4);
      std::vector<uint32_t> band(1920 * 16);
      std::memcpy(band.data(), frame->pixels.data() + size_t(500) * frame->stride, band.size() * 4);
      EXPECT_EQ(band, painter.read(0, 500, 1920, 16));
    }
    const Activity activity = s.activity();
    if (auto d = detector.on_capture(start + tick * 33ms, activity, std::nullopt)) decisions.push_back(*d);
  }
  EXPECT_EQ(outside, 0u);
  for (const auto& d : decisions) {
    const bool claims_screen = (d.kind == video::Decision::Kind::Enter || d.kind == video::Decision::Kind::Move) &&
                               d.full_screen;
    EXPECT_FALSE(claims_screen) << d.to_string();
  }
  const auto status = detector.status(start + 59 * 33ms);
  ASSERT_TRUE(status.reason.has_value());
  EXPECT_EQ(*status.reason, "box under 320x180");
}

}  // namespace
}  // namespace quorvelin::capture
