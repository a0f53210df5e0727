/*
 * Checks that each capture error gives a fixed user-facing text from to_string and a variant-style
 * text from debug, and that Rect treats a zero or inverted span as empty and leaves empty rects
 * out of a bounding box.
 */
#include <gtest/gtest.h>

#include "quorvelin/capture/capture.h"

namespace qc = quorvelin::capture;

TEST(CaptureError, DisplayAndDebugTexts) {
  struct Case {
    qc::Error error;
    const char* display;
    const char* debug;
  } cases[] = {
      {qc::Error::invalid_config("bad"), "invalid capture configuration: bad", R"(InvalidConfig("bad"))"},
      {qc::Error::invalid_frame("odd"), "invalid frame: odd", R"(InvalidFrame("odd"))"},
      {qc::Error::unsupported(), "native capture is not implemented for this platform yet", "Unsupported"},
      {qc::Error::unavailable("stream \"x\" stopped"), "capture unavailable: stream \"x\" stopped",
       R"(Unavailable("stream \"x\" stopped"))"},
      {qc::Error::backend("no answer"), "capture backend: no answer", R"(Backend("no answer"))"},
      {qc::Error::permission_denied(),
       "screen recording isn't allowed: in System Settings > Privacy & Security > Screen & System Audio Recording, "
       "turn on Quorvelin, then quit and reopen it",
       "PermissionDenied"},
      {qc::Error::cancelled(), "cancelled", "Cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CaptureRect, EmptinessAndBoundingBox) {
  // Rect reads as corners x0, y0, x1, y1: {5,5,5,9} has x1 equal to x0 and {5,9,8,2} has y1 below
  // y0, so both are empty.
  EXPECT_TRUE((qc::Rect{5, 5, 5, 9}).empty());
  EXPECT_TRUE((qc::Rect{5, 9, 8, 2}).empty());
  EXPECT_FALSE((qc::Rect{0, 0, 1, 1}).empty());
  const qc::Rect a{10, 20, 30, 40}, b{0, 25, 15, 60}, none{7, 7, 7, 7};
  // The box takes the smallest x0 and y0 and the largest x1 and y1: min(10,0)=0, min(20,25)=20,
  // max(30,15)=30, max(40,60)=60.
  EXPECT_EQ(a.bounding_box(b), (qc::Rect{0, 20, 30, 60}));
  EXPECT_EQ(a.bounding_box(none), a);
  EXPECT_EQ(none.bounding_box(b), b);
}
