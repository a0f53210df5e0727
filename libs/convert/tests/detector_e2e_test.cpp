// The capture road end to end on the synthetic source: pipeline step, converter, luma classifier and
// video detector, on a manual clock ticking at 60 Hz.
#include <gtest/gtest.h>

#include "quorvelin/capture/synthetic.h"
#include "quorvelin/capture/video.h"
#include "quorvelin/convert/pipeline.h"

namespace quorvelin::convert::pipeline {
namespace {

using namespace std::chrono_literals;
using capture::synthetic::Scenario;
using capture::synthetic::Synthetic;
using capture::video::Decision;
using capture::video::VideoDetector;

std::vector<Decision> run(Scenario scenario, uint32_t width, uint32_t height, base::Duration length) {
  base::ManualClock clock;
  auto source = Synthetic::create(scenario, width, height, clock);
  EXPECT_TRUE(source);
  if (!source) return {};
  Pipeline pipeline(std::move(*source), clock);
  auto detector = VideoDetector::starting_at(clock.now());
  const base::Instant end = clock.now() + length;
  std::vector<Decision> decisions;
  for (; clock.now() < end; clock.advance(std::chrono::nanoseconds(16'666'667))) {
    const auto polled = pipeline.poll([](const capture::Frame&) {});
    EXPECT_TRUE(polled);
    std::optional<capture::Activity> activity;
    if (polled && *polled) activity = pipeline.source().activity();
    if (auto d = detector.on_capture(clock.now(), activity, pipeline.luma())) decisions.push_back(*d);
  }
  return decisions;
}

TEST(DetectorEndToEnd, MixedSceneEntersOnTheVideoBox) {
  const auto decisions = run(Scenario::Mixed, 2880, 1800, 1500ms);
  ASSERT_FALSE(decisions.empty());
  const Decision& enter = decisions.front();
  EXPECT_EQ(enter.kind, Decision::Kind::Enter);
  EXPECT_EQ(enter.box, (capture::Rect{1080, 506, 2520, 1406}));
  EXPECT_FALSE(enter.full_screen);
  EXPECT_EQ(enter.cadence.standard, 30u);
  EXPECT_GE(enter.t, 1s);
  EXPECT_EQ(decisions.size(), 1u);
}

TEST(DetectorEndToEnd, ScrollNeverEnters) {
  const auto decisions = run(Scenario::Scroll, 1280, 720, 3s);
  for (const Decision& d : decisions) EXPECT_NE(d.kind, Decision::Kind::Enter) << d.to_string();
}

TEST(DetectorEndToEnd, VideoSceneIsFullScreen) {
  const auto decisions = run(Scenario::Video, 1280, 720, 1500ms);
  ASSERT_FALSE(decisions.empty());
  EXPECT_EQ(decisions.front().kind, Decision::Kind::Enter);
  EXPECT_TRUE(decisions.front().full_screen);
  EXPECT_EQ(decisions.front().box, capture::Rect::whole(1280, 720));
}

}  // namespace
}  // namespace quorvelin::convert::pipeline
