// The X11 stream on a private Xvfb: pacing, merging of damage between samples, and exact boxes
// however long the damage list.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <tuple>
#include <cstring>
#include <mutex>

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
  void did_stop(const qs::SystemError&) override {}
  std::optional<Seen> wait(size_t index, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return seen_.size() > index; })) return std::nullopt;
    return seen_[index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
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
  for (int i = 0; i < 40; ++i) lists[0].push_back({int16_t(i * 15), int16_t(i * 11), 4, 4, 0x010101u * uint32_t(i + 1)});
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

}  // namespace
