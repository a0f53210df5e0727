// The X11 stream on a private Xvfb: pacing, merging of damage between samples, and exact boxes
// however long the damage list.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <unistd.h>

#include "quorvelin/base/clock.h"
#include "quorvelin/screen/x11.h"
#include "quorvelin/screen/xvfb.h"

namespace qs = quorvelin::screen;
using namespace std::chrono_literals;

namespace {

struct Seen {
  std::optional<std::vector<qs::PointRect>> dirty;  // none: the whole monitor
  std::vector<uint32_t> pixels;
  size_t width = 0, height = 0;
};

class Recorder final : public qs::StreamOutput {
 public:
  void did_output_sample(const qs::SampleBuffer& sample, qs::OutputType) override {
    Seen s;
    const qs::Value& info = sample.attachments->front();
    if (const qs::Value* list = info.field(qs::kDirtyRectsKey)) {
      s.dirty.emplace();
      for (const auto& item : list->items) s.dirty->push_back(*qs::read_rect(item));
    }
    auto img = sample.image->lock_read_only();
    s.width = img->width;
    s.height = img->height;
    s.pixels.resize(img->width * img->height);
    for (size_t y = 0; y < img->height; ++y)
      std::memcpy(&s.pixels[y * img->width], img->base + y * img->bytes_per_row, img->width * 4);
    sample.image->unlock();
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  void did_stop(const qs::SystemError& error) override {
    std::lock_guard lock(mutex_);
    stopped_ = error;
    cv_.notify_all();
  }
  std::optional<Seen> wait(size_t index, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return seen_.size() > index; })) return std::nullopt;
    return seen_[index];
  }
  std::optional<qs::SystemError> wait_stop(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return stopped_.has_value(); });
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::optional<qs::SystemError> stopped_;
};

// Shared memory segments this process created that still exist.
size_t our_segments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // the column names
  size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, id, perms, size;
    long cpid = 0;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == long(getpid())) ++n;
  }
  return n;
}

// Waits (bounded) until the X server, too, has let go of our segments.
size_t segments_after_release() {
  for (int i = 0; i < 100 && our_segments() > 0; ++i) std::this_thread::sleep_for(20ms);
  return our_segments();
}

// A stream of `display` with a recorder as its delegate and output.
struct Opened {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<quorvelin::dispatch::SerialQueue> queue = std::make_shared<quorvelin::dispatch::SerialQueue>(
      "test.screen");
  std::unique_ptr<qs::Stream> stream;
  std::optional<qs::SystemError> start_error;

  Opened(qs::X11System& system, uint32_t display, std::chrono::nanoseconds interval = 300ms) {
    auto filter = std::make_shared<qs::ContentFilter>();
    filter->display_id = display;
    qs::StreamConfiguration config;
    config.minimum_frame_interval = interval;
    stream = system.create_stream(filter, config, recorder);
    EXPECT_TRUE(stream->add_output(recorder, qs::OutputType::Screen, queue).has_value());
    quorvelin::dispatch::Completion<std::optional<qs::SystemError>> started;
    stream->start(started.completer());
    auto answer = started.wait_for(10s);
    EXPECT_TRUE(answer.has_value()) << "the start did not answer";
    if (answer) start_error = *answer;
  }
};

TEST(X11Stream, PacesMergesAndReportsEveryChangedBox) {
  auto server = qs::Xvfb::start("640x480x24");
  if (!server) GTEST_SKIP() << "no X server for the test: " << server.error();
  qs::X11System system((*server)->name());
  qs::Painter painter((*server)->name());
  ASSERT_TRUE(painter.ok());

  auto filter = std::make_shared<qs::ContentFilter>();
  filter->display_id = system.main_display();
  qs::StreamConfiguration config;
  config.width = 640;
  config.height = 480;
  config.minimum_frame_interval = 300ms;
  auto recorder = std::make_shared<Recorder>();
  auto queue = std::make_shared<quorvelin::dispatch::SerialQueue>("test.screen");
  auto stream = system.create_stream(filter, config, recorder);
  ASSERT_TRUE(stream->add_output(recorder, qs::OutputType::Screen, queue).has_value());
  quorvelin::dispatch::Completion<std::optional<qs::SystemError>> started;
  stream->start(started.completer());
  auto answer = started.wait_for(10s);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value()) << (*answer)->description;

  auto first = recorder->wait(0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->dirty.has_value()) << "the first sample is the whole monitor";
  EXPECT_EQ(first->pixels, painter.read(0, 0, 640, 480));

  // Three drawings the server makes in one go arrive as one sample with three rects.
  painter.fill_at_once({{10, 10, 20, 20, 0xff0000}, {300, 200, 5, 7, 0x00ff00}, {600, 400, 40, 80, 0x0000ff}});
  auto second = recorder->wait(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->dirty.has_value());
  size_t area = 0;
  for (const auto& r : *second->dirty) area += size_t(r.width * r.height);
  EXPECT_EQ(area, size_t(20 * 20 + 5 * 7 + 40 * 80));
  EXPECT_EQ(second->pixels, painter.read(0, 0, 640, 480));

  // A long damage list still arrives box by box (the reading may be coarser, the report is not):
  // scattered dots, and tall columns with two far corners, whose tail's bounding box overlaps
  // the columns read one by one.
  using Place = std::tuple<double, double, double, double>;  // y, x, width, height
  std::vector<std::vector<qs::Painter::Fill>> lists(2);
  for (int i = 0; i < 40; ++i)
    lists[0].push_back({int16_t(i * 15), int16_t(i * 11), 4, 4, 0x010101u * uint32_t(i + 1)});
  for (int i = 0; i < 35; ++i) lists[1].push_back({int16_t(i * 18), 0, 8, 400, 0x030201u * uint32_t(i + 1)});
  lists[1].push_back({0, 470, 4, 4, 0xabcdef});
  lists[1].push_back({636, 470, 4, 4, 0xfedcba});
  size_t samples = 2;
  for (const auto& fills : lists) {
    std::vector<Place> drawn;
    for (const auto& f : fills) drawn.emplace_back(double(f.y), double(f.x), double(f.w), double(f.h));
    painter.fill_at_once(fills);
    auto seen = recorder->wait(samples++);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->dirty.has_value()) << "a long list must not become the whole monitor";
    std::vector<Place> reported;
    for (const auto& r : *seen->dirty) reported.emplace_back(r.y, r.x, r.width, r.height);
    std::sort(reported.begin(), reported.end());
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(reported, drawn);
    EXPECT_EQ(seen->pixels, painter.read(0, 0, 640, 480));
  }

  // Drawing without pause for 0.9 s: one sample per interval at most, however much is drawn.
  const auto t0 = std::chrono::steady_clock::now();
  int fills = 0;
  while (std::chrono::steady_clock::now() - t0 < 900ms) painter.fill(int16_t(fills++ % 600), 5, 3, 3, 0x808080);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const size_t before = samples;
  while (recorder->wait(samples, 0ms)) ++samples;
  EXPECT_GT(fills, 10);
  EXPECT_LE(samples - before, size_t(elapsed / 300ms) + 1);

  quorvelin::dispatch::Completion<std::optional<qs::SystemError>> stopped;
  stream->stop(stopped.completer());
  auto r = stopped.wait_for(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

// Each way a stream fails reaches the caller with the code and text of its own cause.
TEST(X11Stream, EachFailureReachesTheCallerWithItsOwnCode) {
  auto server = qs::Xvfb::start("640x480x24");
  if (!server) GTEST_SKIP() << "no X server for the test: " << server.error();
  const std::string name = (*server)->name();
  qs::Painter painter(name);
  ASSERT_TRUE(painter.ok());

  struct StartCase {
    const char* what;
    std::string display;
    qs::SystemError error;
    std::optional<int64_t> listing_code;  // what listing the displays answers, if it fails
  };
  const StartCase starts[] = {
      {"no server", ":nowhere", {1, "cannot connect to the X server"}, qs::X11System::kNoConnection},
      {"no such monitor", name, {5, "the display can't be found on the X server"}, std::nullopt},
  };
  for (const StartCase& c : starts) {
    SCOPED_TRACE(c.what);
    qs::X11System system(c.display);
    auto listed = system.active_displays(8);
    EXPECT_EQ(listed.has_value() ? std::nullopt : std::optional(listed.error()), c.listing_code);
    Opened opened(system, 12345);
    EXPECT_EQ(opened.start_error, std::optional(c.error));
  }

  qs::X11System system(name);
  auto stream = system.create_stream(std::make_shared<qs::ContentFilter>(), {}, std::make_shared<Recorder>());
  auto sound = stream->add_output(std::make_shared<Recorder>(), qs::OutputType::Audio,
                                  std::make_shared<quorvelin::dispatch::SerialQueue>("test.audio"));
  ASSERT_FALSE(sound.has_value());
  EXPECT_EQ(sound.error(), std::optional(qs::SystemError{10, "an X11 stream has no sound output"}));

  // A monitor taken away while its stream runs, then the server itself.
  ASSERT_EQ((*server)->run("xrandr --setmonitor extra 320/85x240/64+0+0 none"), 0);
  Opened extra(system, painter.atom("extra"));
  ASSERT_EQ(extra.start_error, std::nullopt);
  ASSERT_TRUE(extra.recorder->wait(0));
  Opened main(system, painter.atom("screen"));  // the whole screen
  ASSERT_EQ(main.start_error, std::nullopt);
  ASSERT_TRUE(main.recorder->wait(0));
  ASSERT_EQ((*server)->run("xrandr --delmonitor extra"), 0);
  EXPECT_EQ(extra.recorder->wait_stop(),
            std::optional(qs::SystemError{12, "the display is no longer on the X server"}));
  EXPECT_EQ(main.recorder->wait_stop(1s), std::nullopt) << "the main display is still there";
  (*server)->kill();
  EXPECT_EQ(main.recorder->wait_stop(), std::optional(qs::SystemError{11, "the connection to the X server was lost"}));
  // With the server gone, only our own mappings keep the segments alive.
  EXPECT_GT(our_segments(), 0u);
  extra.stream.reset();
  main.stream.reset();
  EXPECT_EQ(our_segments(), 0u) << "a stream left its shared memory behind";
}

// The stream paces its samples by the clock it was given, not by the wall clock.
TEST(X11Stream, PacesByTheClockItIsGiven) {
  auto server = qs::Xvfb::start("320x240x24");
  if (!server) GTEST_SKIP() << "no X server for the test: " << server.error();
  quorvelin::base::ManualClock clock;
  qs::X11System system((*server)->name(), clock);
  qs::Painter painter((*server)->name());
  ASSERT_TRUE(painter.ok());
  Opened opened(system, system.main_display(), 300ms);
  ASSERT_EQ(opened.start_error, std::nullopt);
  ASSERT_TRUE(opened.recorder->wait(0));

  painter.fill(10, 20, 30, 40, 0xff0000);
  // Well past the interval in real time, but the stream's clock has not moved.
  EXPECT_FALSE(opened.recorder->wait(1, 1s)) << "a sample came before the stream's clock reached the interval";
  clock.advance(300ms);
  auto second = opened.recorder->wait(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->dirty.has_value());
  ASSERT_EQ(second->dirty->size(), 1u);
  const qs::PointRect r = second->dirty->front();
  EXPECT_EQ((std::tuple(r.x, r.y, r.width, r.height)), (std::tuple(10.0, 20.0, 30.0, 40.0)));
  EXPECT_EQ(second->pixels, painter.read(0, 0, 320, 240));
  opened.stream.reset();
  EXPECT_EQ(segments_after_release(), 0u) << "the stream left its shared memory behind";
}

// Keeps the last `keep` sample images past their callbacks, as a consumer that converts later
// does, and checks that nothing wrote into an image while it was kept. It also claims each sample
// and, at the next one, turns the claim into a reference where the stream allows: what it then
// reads must still be the claimed sample.
class Keeper final : public qs::StreamOutput {
 public:
  explicit Keeper(size_t keep) : keep_(keep) {}
  void did_output_sample(const qs::SampleBuffer& sample, qs::OutputType) override {
    std::vector<uint32_t> pixels = copy(*sample.image);
    std::lock_guard lock(mutex_);
    if (claimed_.image) {
      if (auto kept = claimed_.image->keep()) {
        ++claims_kept_;
        if (copy(*kept) != claimed_.pixels) ++written_;
      } else {
        ++claims_lost_;
      }
    }
    claimed_ = {sample.image->claim(), pixels};
    if (keep_ > 0) {
      kept_.push_back({sample.image->retain(), pixels});
      if (kept_.size() > keep_) {
        let_go(kept_.front());
        kept_.erase(kept_.begin());
      }
    }
    seen_.push_back(std::move(pixels));
    cv_.notify_all();
  }
  void did_stop(const qs::SystemError&) override {}
  // The pixels of sample `index`, once it came.
  std::optional<std::vector<uint32_t>> wait(size_t index) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 5s, [&] { return seen_.size() > index; })) return std::nullopt;
    return seen_[index];
  }
  // Claims turned into references, and claims the stream had written over.
  std::pair<size_t, size_t> claims() {
    std::lock_guard lock(mutex_);
    return {claims_kept_, claims_lost_};
  }
  size_t written_while_kept() {
    std::lock_guard lock(mutex_);
    for (auto& k : kept_) let_go(k);
    kept_.clear();
    return written_;
  }

 private:
  struct Kept {
    std::shared_ptr<qs::ImageBuffer> image;
    std::vector<uint32_t> pixels;
  };
  struct Claimed {
    std::unique_ptr<qs::ImageClaim> image;
    std::vector<uint32_t> pixels;
  };
  static std::vector<uint32_t> copy(qs::ImageBuffer& image) {
    auto img = image.lock_read_only();
    std::vector<uint32_t> pixels(img->width * img->height);
    for (size_t y = 0; y < img->height; ++y)
      std::memcpy(&pixels[y * img->width], img->base + y * img->bytes_per_row, img->width * 4);
    image.unlock();
    return pixels;
  }
  void let_go(Kept& k) {
    if (!k.image || copy(*k.image) != k.pixels) ++written_;
  }

  size_t keep_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<uint32_t>> seen_;
  std::vector<Kept> kept_;
  Claimed claimed_;
  size_t written_ = 0;
  size_t claims_kept_ = 0, claims_lost_ = 0;
};

// Each sample is the whole picture the server shows, however many earlier images the output
// keeps: an image the stream reuses must first get the changes it missed while others were
// written. Changes land in a different place each time, so a missed one stays wrong.
TEST(X11Stream, EverySampleIsTheWholePictureWhateverTheOutputKeeps) {
  for (const size_t keep : {0, 1, 2, 3}) {
    SCOPED_TRACE(::testing::Message() << keep << " images kept");
    auto server = qs::Xvfb::start("320x240x24");
    if (!server) GTEST_SKIP() << "no X server for the test: " << server.error();
    qs::X11System system((*server)->name());
    qs::Painter painter((*server)->name());
    ASSERT_TRUE(painter.ok());
    const uint32_t display = system.main_display();
    auto keeper = std::make_shared<Keeper>(keep);
    auto queue = std::make_shared<quorvelin::dispatch::SerialQueue>("test.screen");
    auto filter = std::make_shared<qs::ContentFilter>();
    filter->display_id = display;
    qs::StreamConfiguration config;
    config.minimum_frame_interval = 1ms;
    auto stream = system.create_stream(filter, config, keeper);
    ASSERT_TRUE(stream->add_output(keeper, qs::OutputType::Screen, queue).has_value());
    quorvelin::dispatch::Completion<std::optional<qs::SystemError>> started;
    stream->start(started.completer());
    const auto answer = started.wait_for(10s);
    ASSERT_TRUE(answer && !*answer) << "the stream did not start";

    size_t next = 0;
    const auto shows_the_server = [&] {
      const std::vector<uint32_t> want = painter.read(0, 0, 320, 240);
      // The change may come over more than one sample; each takes what is pending.
      for (int tries = 0; tries < 5; ++tries) {
        auto got = keeper->wait(next);
        if (!got) return false;
        ++next;
        if (*got == want) return true;
      }
      return false;
    };
    ASSERT_TRUE(shows_the_server()) << "the first sample";
    for (int i = 0; i < 9; ++i) {
      // Narrow boxes are copied in; boxes half the width or more are read as whole rows.
      if (i % 2) painter.fill(int16_t(3 + 7 * i), int16_t(25 * i), 200, 14, 0x405060u * uint32_t(i + 1));
      else painter.fill(int16_t(10 + 33 * i), int16_t(10 + 40 * (i % 4)), 24, 30, 0x203040u * uint32_t(i + 1));
      ASSERT_TRUE(shows_the_server()) << "after change " << i;
    }
    quorvelin::dispatch::Completion<std::optional<qs::SystemError>> stopped;
    stream->stop(stopped.completer());
    stopped.wait_for(10s);
    EXPECT_EQ(keeper->written_while_kept(), 0u);
    // Without kept images the stream writes into the newest one, over its claim; with three kept,
    // a free older one is left to write into.
    const auto [kept, lost] = keeper->claims();
    if (keep == 0) {
      EXPECT_GT(lost, 0u);
    }
    if (keep == 3) {
      EXPECT_GT(kept, 0u);
    }
  }
}

}  // namespace
