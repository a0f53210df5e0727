// The screen source on a real X server: a private Xvfb, drawn on by a second client, read back
// through the source and checked against the server's own GetImage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "quorvelin/capture/sck.h"
#include "quorvelin/screen/x11.h"
#include "quorvelin/screen/xvfb.h"

namespace quorvelin::capture::sck {
namespace {

using namespace std::chrono_literals;

using screen::Painter;

// Displays are named by the position the user picks them by, never by the server's monitor atom.
std::string fmt_name(size_t index) { return "Display " + std::to_string(index); }
// The description the source gives for a display at the server's full 1024×768. For example,
// fmt_description(2) gives "display 2 at 1024×768 (X11)". A monitor of another size is described
// with its own size instead.
std::string fmt_description(size_t index) { return "display " + std::to_string(index) + " at 1024\u00d7768 (X11)"; }

// Copies the pixels into one word per pixel, the form painter->read returns, so the two can be
// compared directly. It assumes stride equals width * 4, because it copies width * height * 4
// bytes in one block.
std::vector<uint32_t> words(const Frame& f) {
  std::vector<uint32_t> out(size_t(f.width) * f.height);
  std::memcpy(out.data(), f.pixels.data(), out.size() * 4);
  return out;
}

// Each test gets a fresh Xvfb at 1024x768x24, an X11System on it as the source's system, and a
// Painter as a second client that draws and reads back through the server.
class X11Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = screen::Xvfb::start("1024x768x24");
    // GTEST_SKIP in SetUp skips the test body, so these tests pass where no Xvfb can be started.
    if (!server) GTEST_SKIP() << "no X server for the test: " << server.error();
    xvfb = std::move(*server);
    system = std::make_unique<screen::X11System>(xvfb->name());
    painter = std::make_unique<Painter>(xvfb->name());
    ASSERT_TRUE(painter->ok());
    env.system = system.get();
    env.no_picker_variable = [] { return static_cast<const char*>(nullptr); };
  }

  // Frames until `done` says enough, at most `limit` of them; a frame a second at worst.
  std::vector<std::vector<Rect>> frames_until(Sck& s, const std::function<bool(const Frame&)>& done, int limit = 20) {
    std::vector<std::vector<Rect>> dirty;
    for (int i = 0; i < limit; ++i) {
      // Each wait is 2 s and limit defaults to 20, so a call lasts at most about 40 s. An error
      // records a failure and stops the loop.
      auto f = s.next_frame(2s);
      if (!f) {
        ADD_FAILURE() << f.error().debug();
        break;
      }
      // A wait that ends without a frame still counts toward limit.
      if (!*f) continue;
      // The dirty lists are returned even when done never says enough, so callers check the
      // outcome themselves.
      dirty.emplace_back((*f)->dirty.begin(), (*f)->dirty.end());
      if (done(**f)) break;
    }
    return dirty;
  }

  std::unique_ptr<screen::Xvfb> xvfb;
  std::unique_ptr<screen::X11System> system;
  std::unique_ptr<Painter> painter;
  Env env;
};

TEST_F(X11Screen, DirtyRectsCoverExactlyWhatWasDrawn) {
  auto s = Sck::create(0, env);
  ASSERT_TRUE(s.has_value()) << s.error().debug();
  EXPECT_EQ((*s)->description(), fmt_description(0));

  // The first frame gets a longer wait than later frames, to allow the stream to start.
  auto first = (*s)->next_frame(5s);
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "no frame" : first.error().debug());
  const Frame& f0 = **first;
  // A stride of 4096 (1024 * 4) is what words() relies on.
  ASSERT_EQ((std::tuple(f0.width, f0.height, f0.stride)), (std::tuple(1024u, 768u, 4096u)));
  EXPECT_EQ(std::vector<Rect>(f0.dirty.begin(), f0.dirty.end()), std::vector<Rect>{Rect::whole(1024, 768)});
  EXPECT_EQ(words(f0), painter->read(0, 0, 1024, 768));
  const std::vector<uint32_t> before = words(f0);

  // Painter fills take x, y, width, height, while Rect holds x0, y0, x1, y1. So fill(10, 20, 30,
  // 40) covers a = {10, 20, 40, 60}.
  const Rect a{10, 20, 40, 60}, b{600, 300, 615, 325};
  painter->fill(10, 20, 30, 40, 0xff2010);
  painter->fill(600, 300, 15, 25, 0x10ff20);
  // A set counts each pixel once, even when rectangles from different frames overlap.
  std::set<std::pair<uint32_t, uint32_t>> covered;
  auto inside = [](const Rect& r, uint32_t x, uint32_t y) { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; };
  std::vector<uint32_t> last;
  auto frames = frames_until(**s, [&](const Frame& f) {
    for (const Rect& r : f.dirty)
      for (uint32_t y = r.y0; y < r.y1; ++y)
        for (uint32_t x = r.x0; x < r.x1; ++x) covered.emplace(x, y);
    last = words(f);
    // The loop stops once 30 * 40 + 15 * 25 = 1575 distinct pixels are covered, the area of the
    // two fills.
    return covered.size() >= size_t(30 * 40 + 15 * 25);
  });
  ASSERT_FALSE(frames.empty());
  for (const auto& dirty : frames)
    for (const Rect& r : dirty) EXPECT_NE(r, Rect::whole(1024, 768)) << "no whole grab after the first frame";
  size_t outside = 0;
  for (const auto& [x, y] : covered) outside += !inside(a, x, y) && !inside(b, x, y);
  EXPECT_EQ(outside, 0u);
  // No covered pixel lies outside the fills, and the count is exactly their area. Together these
  // show the dirty rectangles cover the drawn pixels and nothing else.
  EXPECT_EQ(covered.size(), size_t(30 * 40 + 15 * 25));

  ASSERT_EQ(last.size(), before.size());
  for (uint32_t y = 0; y < 768; ++y) {
    for (uint32_t x = 0; x < 1024; ++x) {
      // The painter's 24-bit colours come back with 0xff in the top byte of each word.
      const uint32_t want = inside(a, x, y) ? 0xffff2010u : inside(b, x, y) ? 0xff10ff20u : before[y * 1024 + x];
      ASSERT_EQ(last[y * 1024 + x], want) << x << "," << y;
    }
  }
  EXPECT_EQ((*s)->restarts(), 0u);
  // With nothing drawn, a zero wait yields no frame. The dereference relies on the call not
  // failing.
  EXPECT_EQ(*(*s)->next_frame(0ms), std::nullopt) << "nothing drawn, nothing new";
}

// The source keeps the stream's images rather than copying them, so the stream reuses images
// while the source still holds others: each frame must still be the whole picture on the server,
// with changes landing somewhere new each time so one an image missed stays visible.
TEST_F(X11Screen, EachFrameIsTheWholePictureWhileImagesAreReused) {
  auto s = Sck::create(0, env);
  ASSERT_TRUE(s.has_value()) << s.error().debug();
  // Reads the server once, then takes up to 5 frames until one equals that picture. The assignment
  // inside the lambda keeps the last comparison as the result.
  const auto shows_the_server = [&] {
    const std::vector<uint32_t> want = painter->read(0, 0, 1024, 768);
    bool same = false;
    frames_until(
        **s, [&](const Frame& f) { return same = words(f) == want; }, 5);
    return same;
  };
  ASSERT_TRUE(shows_the_server()) << "the first frame";
  for (int i = 0; i < 10; ++i) {
    // x = 20 + 90 * i moves each change right, up to x = 830 at i = 9, and y cycles over 30..310.
    // Earlier changes stay on screen, so an image that missed one would still show it.
    painter->fill(int16_t(20 + 90 * i), int16_t(30 + 70 * (i % 5)), 40, 50, 0x302010u * uint32_t(i + 1));
    ASSERT_TRUE(shows_the_server()) << "after change " << i;
  }
  EXPECT_EQ((*s)->restarts(), 0u);
}

TEST_F(X11Screen, ASizeChangeGivesAWholeFrame) {
  auto s = Sck::create(0, env);
  ASSERT_TRUE(s.has_value()) << s.error().debug();
  auto first = (*s)->next_frame(5s);
  ASSERT_TRUE(first.has_value() && first->has_value());

  // A mode line and xrandr switch the screen to 800x600 while the source runs. The fill at (700,
  // 500) lies inside the new size.
  ASSERT_EQ(xvfb->run("xrandr --newmode 800x600_t 40.00 800 840 968 1056 600 601 605 628 && "
                      "xrandr --addmode screen 800x600_t && xrandr --output screen --mode 800x600_t"),
            0);
  painter->fill(700, 500, 20, 20, 0x0000ff);
  uint32_t width = 0;
  std::vector<Rect> resized_dirty;
  std::vector<uint32_t> pixels;
  frames_until(**s, [&](const Frame& f) {
    width = f.width;
    if (f.width != 800) return false;
    resized_dirty.assign(f.dirty.begin(), f.dirty.end());
    pixels = words(f);
    return true;
  });
  ASSERT_EQ(width, 800u);
  EXPECT_EQ(resized_dirty, std::vector<Rect>{Rect::whole(800, 600)});
  // The size change is expected to have restarted the stream exactly once.
  EXPECT_EQ((*s)->restarts(), 1u);
  // What the grab saw may predate the last drawing; the next frames bring the rest.
  if (pixels != painter->read(0, 0, 800, 600)) {
    frames_until(
        **s,
        [&](const Frame& f) {
          pixels = words(f);
          return pixels == painter->read(0, 0, 800, 600);
        },
        5);
  }
  EXPECT_EQ(pixels, painter->read(0, 0, 800, 600));
}

TEST_F(X11Screen, MonitorsListMainFirstAndCaptureTheirOwnArea) {
  // The '*' prefix makes the right half the primary monitor in xrandr's monitor syntax. Both
  // halves are 512x768 and lie side by side.
  ASSERT_EQ(xvfb->run("xrandr --setmonitor left 512/135x768/203+0+0 none && "
                      "xrandr --setmonitor '*right' 512/135x768/203+512+0 none"),
            0);
  // The expected list puts the primary right half first, then the left half, then the whole
  // 1024x768 screen as index 2.
  const std::vector<DisplayInfo> expected{
      {fmt_name(0), 0, 512, 768, true}, {fmt_name(1), 1, 512, 768, false}, {fmt_name(2), 2, 1024, 768, false}};
  EXPECT_EQ(displays(env).value(), expected);

  auto s = Sck::create(0, env);  // the right half
  ASSERT_TRUE(s.has_value()) << s.error().debug();
  EXPECT_EQ((*s)->description(), "display 0 at 512\u00d7768 (X11)");
  auto whole = Sck::create(2, env);
  ASSERT_TRUE(whole.has_value()) << whole.error().debug();
  EXPECT_EQ((*whole)->description(), fmt_description(2));
  // The whole-screen source is released before the right-half source delivers its first frame.
  whole->reset();
  auto first = (*s)->next_frame(5s);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((std::tuple((**first).width, (**first).height)), (std::tuple(512u, 768u)));
  // The frame's coordinates start at the monitor's corner, so the server is read from x = 512.
  EXPECT_EQ(words(**first), painter->read(512, 0, 512, 768));

  painter->fill(100, 100, 10, 10, 0xffffff);  // on the left half only: not ours
  painter->fill(520, 10, 8, 6, 0x123456);
  std::vector<Rect> seen;
  frames_until(**s, [&](const Frame& f) {
    seen.insert(seen.end(), f.dirty.begin(), f.dirty.end());
    return !seen.empty();
  });
  // The fill at (520, 10), 8x6, is (8, 10)..(16, 16) in monitor coordinates. The fill at (100,
  // 100) on the left half adds no rectangle.
  EXPECT_EQ(seen, (std::vector<Rect>{Rect{8, 10, 16, 16}}));
}

TEST_F(X11Screen, TheDefaultSystemIsTheXServerOfDisplay) {
  setenv("DISPLAY", xvfb->name().c_str(), 1);
  // This Env sets no system, so the source must reach the server through DISPLAY and list the same
  // displays as the fixture's explicit system.
  Env defaults;
  defaults.no_picker_variable = env.no_picker_variable;
  EXPECT_FALSE(display_picked_by_system(defaults));
  EXPECT_EQ(displays(defaults).value(), displays(env).value());
  auto s = native_or_cancel(
      0, [] { return false; }, defaults);
  ASSERT_TRUE(s.has_value()) << s.error().debug();
  EXPECT_EQ((*s)->description(), fmt_description(0));
}

TEST_F(X11Screen, ALostServerStopsTheStream) {
  auto s = Sck::create(0, env);
  ASSERT_TRUE(s.has_value()) << s.error().debug();
  ASSERT_TRUE((*s)->next_frame(5s).has_value());
  xvfb->kill();
  // r starts as an empty optional, a success, so the loop runs. It then waits up to 10 s in all
  // for the stream to report the lost connection.
  FrameResult r = std::optional<Frame>{};
  for (int i = 0; i < 10 && r.has_value(); ++i) r = (*s)->next_frame(1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::unavailable("screen capture stopped: the connection to the X server was lost"));
}

TEST(X11Displays, AScreenThatIsNotBgrxFailsTheStart) {
  // A 16-bit screen cannot match the 32-bit layout the source needs, so create fails before any
  // frame.
  auto server = screen::Xvfb::start("640x480x16");
  if (!server) GTEST_SKIP() << "no X server for the test: " << server.error();
  screen::X11System system((*server)->name());
  Env env;
  env.system = &system;
  env.no_picker_variable = [] { return static_cast<const char*>(nullptr); };
  auto s = Sck::create(0, env);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), Error::backend("screen capture didn't start: the X server's screen is not 32-bit TrueColor "
                                      "with red 0xff0000, green 0xff00, blue 0xff"));
}

TEST(X11Displays, NoServerIsABackendError) {
  // ":nowhere" names no reachable server. Listing displays and creating a source both fail with
  // the same backend error.
  screen::X11System nowhere(":nowhere");
  Env env;
  env.system = &nowhere;
  EXPECT_EQ(displays(env).error(), Error::backend("listing displays: X11 error 1"));
  EXPECT_EQ(Sck::create(0, env).error(), Error::backend("listing displays: X11 error 1"));
}

}  // namespace
}  // namespace quorvelin::capture::sck
