#include "quorvelin/convert/pipeline.h"

#include <gtest/gtest.h>

#include <deque>
#include <variant>

namespace quorvelin::convert::pipeline {
namespace {

using namespace std::chrono_literals;
using capture::Rect;

// A source that hands out a scripted sequence and takes 3 ms of the manual clock per call.
class ScriptedSource final : public capture::CaptureSource {
 public:
  struct Image {
    uint32_t width, height;
  };
  using Step = std::variant<std::monostate, capture::Error, Image>;

  ScriptedSource(base::ManualClock& clock, std::deque<Step> steps) : clock_(clock), steps_(std::move(steps)) {}
  capture::FrameResult next_frame(base::Duration wait) override {
    EXPECT_EQ(wait, base::Duration::zero());
    clock_.advance(3ms);
    Step step = steps_.front();
    steps_.pop_front();
    if (std::holds_alternative<capture::Error>(step)) return std::unexpected(std::get<capture::Error>(step));
    if (std::holds_alternative<std::monostate>(step)) return std::optional<capture::Frame>{};
    const Image image = std::get<Image>(step);
    pixels_.assign(size_t{image.width} * image.height * 4, 0xff);
    dirty_ = Rect::whole(image.width, image.height);
    return std::optional<capture::Frame>{
        capture::Frame{pixels_, image.width, image.height, image.width * 4, {&dirty_, 1}, clock_.now(), {}}};
  }
  std::string description() const override { return "scripted"; }
  capture::Activity activity() const override { return {}; }
  uint64_t restarts() const override { return 0; }

 private:
  base::ManualClock& clock_;
  std::deque<Step> steps_;
  std::vector<uint8_t> pixels_;
  Rect dirty_;
};

TEST(Pipeline, PollPassesOnNothingErrorsAndFrames) {
  base::ManualClock clock;
  auto source = std::make_unique<ScriptedSource>(
      clock, std::deque<ScriptedSource::Step>{std::monostate{}, capture::Error::backend("gone"),
                                              ScriptedSource::Image{1, 1}, ScriptedSource::Image{64, 32}});
  Pipeline pipeline(std::move(source), clock);
  int seen = 0;
  const auto count = [&](const capture::Frame& f) {
    ++seen;
    EXPECT_EQ(f.stride, f.width * 4);
  };

  const auto none = pipeline.poll(count);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(pipeline.luma());
  EXPECT_FALSE(pipeline.converter().output());

  const auto failed = pipeline.poll(count);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::frame(capture::Error::backend("gone")));
  EXPECT_EQ(failed.error().to_string(), "capture backend: gone");

  const auto too_small = pipeline.poll(count);  // the converter's error, unchanged
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error(), Error::too_small(1, 1));
  EXPECT_EQ(seen, 1);

  const auto got = pipeline.poll(count);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ((*got)->wait, 3ms);
  EXPECT_EQ((*got)->convert, 0ms);
  const auto luma = pipeline.luma();
  ASSERT_TRUE(luma);
  EXPECT_EQ(luma->width, 64u);
  EXPECT_EQ(luma->height, 32u);
  EXPECT_EQ(luma->stride, 64u);
  EXPECT_EQ(luma->y.size(), 64u * 32u);
  EXPECT_EQ(luma->y[0], 235);  // the white frame came through the converter
}

}  // namespace
}  // namespace quorvelin::convert::pipeline
