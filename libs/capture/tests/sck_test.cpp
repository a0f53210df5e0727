// The screen source over a scripted system: what reaches next_frame from the system's samples,
// stops and answers.
#include <cmath>
#include <thread>

#include "sck_test_support.h"

namespace quorvelin::capture::sck::testing {
namespace {

using Screen = ScriptedScreen;

// The first sample has no dirty list, so its frame is the whole picture. After that only the
// reported rects are copied into the source's own buffer. Rows are repacked to width times 4 bytes
// even when the system's rows carry padding.
TEST_F(Screen, FirstFrameIsWholeThenOnlyTheReportedRectsAreCopied) {
  auto s = open();
  ASSERT_TRUE(s);
  ScriptedImage img(64, 48, 64 * 4 + 32);  // padded rows: the copy must honour bytes per row
  paint(img, 1);
  // With no sample yet, a zero wait gives a successful result that holds no frame.
  EXPECT_EQ(*s->next_frame(0ms), std::nullopt);

  send(img, std::nullopt);
  auto f = take(*s);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::vector<Rect>(f->dirty.begin(), f->dirty.end()), std::vector<Rect>{Rect::whole(64, 48)});
  EXPECT_EQ(f->width, 64u);
  EXPECT_EQ(f->height, 48u);
  // The stride is 256, not the image's 288: the copy drops the 32 padding bytes of each row.
  EXPECT_EQ(f->stride, 64u * 4);
  EXPECT_EQ(f->pixels.size(), size_t(64) * 4 * 48);
  EXPECT_EQ(f->captured_at, clock.now());
  EXPECT_EQ(f->scale, std::nullopt);
  EXPECT_TRUE(same_in(*f, img, Rect::whole(64, 48)));
  EXPECT_EQ(s->restarts(), 0u);
  // merged counts the samples folded into the frame, and the first one counts as one.
  EXPECT_EQ(s->activity().merged, 1u);

  // Everything changes in the image, but only one rect is reported: only it may be copied.
  const std::vector<uint8_t> before(f->pixels.begin(), f->pixels.end());
  paint(img, 2);
  // The attachment gives x, y, width and height, so {10,5,6,4} becomes the corners {10,5,16,9}.
  send_rects(img, {{10, 5, 6, 4}});
  f = take(*s);
  ASSERT_TRUE(f);
  const Rect r{10, 5, 16, 9};
  EXPECT_EQ(std::vector<Rect>(f->dirty.begin(), f->dirty.end()), std::vector<Rect>{r});
  EXPECT_TRUE(same_in(*f, img, r));
  // Every pixel outside the reported rect must still hold the first picture, even though the image
  // changed everywhere. 256 is the packed stride.
  for (uint32_t y = 0; y < 48; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) continue;
      ASSERT_EQ(std::memcmp(&f->pixels[y * 256 + x * 4], &before[y * 256 + x * 4], 4), 0) << x << "," << y;
    }
  }
  const Activity a = s->activity();
  EXPECT_EQ(std::vector<Rect>(a.changed.begin(), a.changed.end()), std::vector<Rect>{r});
  EXPECT_TRUE(a.moved.empty());
  EXPECT_FALSE(a.protected_content);
  // Taking the frame empties what was pending, so nothing is left to return.
  EXPECT_EQ(*s->next_frame(0ms), std::nullopt);
}

// Samples the system lets the source keep alternate with samples it must copy: every frame is
// the whole newest picture, whichever way the one before it came.
TEST_F(Screen, KeptAndCopiedSamplesMixWithoutStaleAreas) {
  // Each picture is the one before with one more area changed.
  std::vector<ScriptedImage> pictures;
  // Picture 0 is painted whole. Each later picture copies the one before and fills one more area
  // with a colour from its index, so picture i differs from picture i-1 only inside changes[i-1].
  pictures.emplace_back(64, 48, 256);
  paint(pictures.back(), 1);
  const std::vector<Rect> changes{{2, 2, 10, 8}, {30, 20, 40, 30}, {50, 40, 60, 46}, {5, 30, 20, 40}, {40, 2, 60, 12}};
  for (size_t i = 0; i < changes.size(); ++i) {
    pictures.push_back(pictures.back());
    const Rect& c = changes[i];
    pictures.back().fill(c.x0, c.y0, c.x1, c.y1, 0xff000000u | uint32_t(0x1f3d5b * (i + 1)));
  }
  // Which pictures are kept, and after which the share takes a frame.
  struct Step {
    bool kept;
    bool take;
  };
  // Step 3 is sent but not taken, so the frame of step 4 must also carry step 3's change, which
  // came from a kept picture.
  const Step steps[] = {{false, true}, {true, true}, {false, true}, {true, false}, {false, true}, {true, true}};
  auto s = open();  // after the pictures: it may still keep one when it closes
  ASSERT_TRUE(s);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(::testing::Message() << "picture " << i << (steps[i].kept ? " kept" : " copied"));
    ScriptedImage& img = pictures[i];
    img.keepable = steps[i].kept;
    // Only the first sample lacks a dirty list and counts as whole. Each later sample reports just
    // the area that changed from the picture before.
    if (i == 0) send(img, std::nullopt);
    else
      send_rects(img, {{double(changes[i - 1].x0), double(changes[i - 1].y0), double(changes[i - 1].width()),
                        double(changes[i - 1].height())}});
    if (!steps[i].take) continue;
    auto f = take(*s);
    ASSERT_TRUE(f);
    // The whole frame is compared, not only the reported area, so an area left stale by an earlier
    // kept or copied picture fails here.
    EXPECT_TRUE(same_in(*f, img, Rect::whole(64, 48)));
    EXPECT_EQ(img.retains, steps[i].kept ? 1 : 0) << "a kept picture is shown from the system's image";
  }
  EXPECT_EQ(s->restarts(), 0u);
}

// Neither an empty list nor a list holding only a zero-width rect adds anything, so no frame is
// pending after them.
TEST_F(Screen, AnEmptyDirtyListIsNotCounted) {
  auto s = open();
  ScriptedImage img(64, 48, 256);
  send(img, std::nullopt);
  ASSERT_TRUE(take(*s));
  send_rects(img, {});
  send_rects(img, {{3, 3, 0, 5}});  // only an empty rect: dropped, so the list ends empty
  EXPECT_EQ(*s->next_frame(0ms), std::nullopt);
}

// Samples that must change nothing. `readable_status` marks those whose status would count but
// whose image cannot be read: their change must show up whole with the next readable sample.
struct Ignored {
  const char* what;
  // Breaks an otherwise good sample in one way, through its buffer or its image.
  std::function<void(screen::SampleBuffer&, ScriptedImage&)> spoil;
  bool readable_status;
};

TEST_F(Screen, SamplesThatChangeNothing) {
  // Statuses 1, 2, 3 and 5 are dropped, as are missing or non-numeric statuses, missing or empty
  // attachments and invalid samples. From "no image" on, the status counts but the image cannot be
  // used: missing, not BGRA, failed lock, null base, rows shorter than width times 4, a length
  // shorter than its rows, or zero width.
  const Ignored cases[] = {
      {"idle", [](auto& b, auto&) { b.attachments = screen::sample_attachments(Value::of(1), std::nullopt); }, false},
      {"blank", [](auto& b, auto&) { b.attachments = screen::sample_attachments(Value::of(2), std::nullopt); }, false},
      {"suspended", [](auto& b, auto&) { b.attachments = screen::sample_attachments(Value::of(3), std::nullopt); },
       false},
      {"stopped", [](auto& b, auto&) { b.attachments = screen::sample_attachments(Value::of(5), std::nullopt); },
       false},
      {"no status", [](auto& b, auto&) { b.attachments = screen::sample_attachments(std::nullopt, std::nullopt); },
       false},
      {"status not a number",
       [](auto& b, auto&) { b.attachments = screen::sample_attachments(Value::of_text("0"), std::nullopt); }, false},
      {"no attachments", [](auto& b, auto&) { b.attachments.reset(); }, false},
      {"empty attachments", [](auto& b, auto&) { b.attachments = std::vector<Value>{}; }, false},
      {"invalid sample", [](auto& b, auto&) { b.valid = false; }, false},
      {"no image", [](auto& b, auto&) { b.image = nullptr; }, true},
      {"not BGRA", [](auto&, auto& i) { i.format = screen::fourcc('4', '2', '0', 'v'); }, true},
      {"lock fails", [](auto&, auto& i) { i.lock_fails = true; }, true},
      {"no base address", [](auto&, auto& i) { i.null_base = true; }, true},
      {"short rows", [](auto&, auto& i) { i.bytes_per_row = i.width * 4 - 4; }, true},
      {"buffer shorter than its rows", [](auto&, auto& i) { i.reported_length = i.bytes.size() - 1; }, true},
      {"zero width", [](auto&, auto& i) { i.width = 0; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = open();
    ScriptedImage img(64, 48, 256);
    paint(img, 1);
    send(img, std::nullopt);
    ASSERT_TRUE(take(*s));

    ScriptedImage spoilt(64, 48, 256);
    paint(spoilt, 2);
    screen::SampleBuffer b;
    // Before being spoiled, the sample is good: status 0 and one 8×8 dirty rect.
    b.attachments = screen::sample_attachments(Value::of(0), screen::dirty_rect_list({{0, 0, 8, 8}}));
    b.image = &spoilt;
    c.spoil(b, spoilt);
    stream().deliver(b);
    EXPECT_EQ(*s->next_frame(0ms), std::nullopt);
    // Any lock the source took on the spoiled image must be released even though the sample is
    // dropped.
    EXPECT_EQ(spoilt.locks, spoilt.unlocks);

    // The next good sample reports a small change.
    paint(img, 3);
    send_rects(img, {{1, 1, 2, 2}});
    auto f = take(*s);
    ASSERT_TRUE(f);
    // A counted but unreadable sample makes the next frame whole. Otherwise only {1,1,2,2}, as
    // corners {1,1,3,3}, is dirty.
    const std::vector<Rect> expected{c.readable_status ? Rect::whole(64, 48) : Rect{1, 1, 3, 3}};
    EXPECT_EQ(std::vector<Rect>(f->dirty.begin(), f->dirty.end()), expected);
    EXPECT_TRUE(same_in(*f, img, expected[0]));
    EXPECT_EQ(s->restarts(), 0u);
  }
}

// Statuses 0 and 4 both yield a frame. The third argument to send sets the status.
TEST_F(Screen, CompleteAndStartedSamplesAreTaken) {
  for (double status : {0.0, 4.0}) {
    auto s = open();
    ScriptedImage img(64, 48, 256);
    paint(img, 5);
    send(img, std::nullopt, Value::of(status));
    auto f = take(*s);
    ASSERT_TRUE(f) << status;
    EXPECT_TRUE(same_in(*f, img, Rect::whole(64, 48)));
  }
}

// How a dirty-rect attachment turns into the frame's dirty list (after a whole first frame).
TEST_F(Screen, DirtyRectAttachments) {
  const double nan = std::nan(""), inf = HUGE_VAL;  // NOLINT
  // Expected rects are corners, with fractional edges pushed outward: {1.5, 2.25, 3, 0.5} spans x
  // 1.5 to 4.5 and y 2.25 to 2.75, so {1,2,5,3}. Edges are clamped to 0 and to 64×48, and rects
  // left empty are dropped. An attachment that is not an array makes the frame whole, unreadable
  // elements are skipped, and NaN or infinity stands for the whole frame.
  struct Case {
    const char* what;
    Value attachment;
    std::vector<Rect> dirty;
  } cases[] = {
      {"not an array", Value::of(3), {Rect::whole(64, 48)}},
      {"a dictionary instead", screen::rect_value(1, 1, 2, 2), {Rect::whole(64, 48)}},
      {"unreadable elements skipped",
       Value::array(
           {Value::of(1), Value::dictionary({{"X", Value::of(1)}}), screen::rect_value(2, 3, 4, 5),
            Value::dictionary(
                {{"X", Value::of(1)}, {"Y", Value::of(1)}, {"Width", Value::of_text("2")}, {"Height", Value::of(2)}})}),
       {{2, 3, 6, 8}}},
      {"fractions cover every touched pixel", screen::dirty_rect_list({{1.5, 2.25, 3.0, 0.5}}), {{1, 2, 5, 3}}},
      {"clipped at the frame's edge", screen::dirty_rect_list({{60, 40, 10, 20}}), {{60, 40, 64, 48}}},
      {"negative origin clamped", screen::dirty_rect_list({{-5, -5, 8, 7}}), {{0, 0, 3, 2}}},
      {"outside the frame dropped", screen::dirty_rect_list({{70, 0, 5, 5}, {4, 4, 1, 1}}), {{4, 4, 5, 5}}},
      {"only outside: counted, nothing dirty", screen::dirty_rect_list({{100, 100, 5, 5}}), {}},
      {"huge values clamped", screen::dirty_rect_list({{1, 1, 1e300, 1e20}}), {{1, 1, 64, 48}}},
      {"NaN stands for the whole frame",
       screen::dirty_rect_list({{nan, 0, 1, 1}, {2, 2, 1, 1}}),
       {Rect::whole(64, 48), {2, 2, 3, 3}}},
      {"infinity stands for the whole frame", screen::dirty_rect_list({{0, 0, inf, 1}}), {Rect::whole(64, 48)}},
      {"opposite infinities", screen::dirty_rect_list({{-inf, 0, inf, 1}}), {Rect::whole(64, 48)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = open();
    ScriptedImage img(64, 48, 256);
    paint(img, 1);
    send(img, std::nullopt);
    ASSERT_TRUE(take(*s));
    paint(img, 2);
    send(img, c.attachment);
    // When every rect falls outside, the sample still counts, so a frame is taken with an empty
    // dirty list.
    auto f = take(*s);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::vector<Rect>(f->dirty.begin(), f->dirty.end()), c.dirty);
    // Only the dirty rects are checked against the second painting.
    for (const Rect& r : c.dirty) EXPECT_TRUE(same_in(*f, img, r));
  }
}

// Rects are kept one by one up to kMaxPending. Once the list is full, each further rect is merged
// into the last, so rect 31 and rects 32 to 39 end as one bounding box.
TEST_F(Screen, FortyCallbacksMergeIntoThirtyTwoRects) {
  auto s = open();
  ScriptedImage img(64, 48, 256);
  send(img, std::nullopt);
  ASSERT_TRUE(take(*s));
  std::vector<Rect> sent;
  for (uint32_t i = 0; i < 40; ++i) {
    // Steps of 7 and 5 modulo 60 and 44 keep each 2×3 area inside the 64×48 frame, since 60+2 ≤ 64
    // and 44+3 ≤ 48.
    const uint32_t x = (i * 7) % 60, y = (i * 5) % 44;
    img.fill(x, y, x + 2, y + 3, 0xff000000u | i * 0x010203u);
    send_rects(img, {{double(x), double(y), 2, 3}});
    sent.push_back(Rect{x, y, x + 2, y + 3});
  }
  auto f = take(*s);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->dirty.size(), kMaxPending);
  for (size_t i = 0; i + 1 < kMaxPending; ++i) EXPECT_EQ(f->dirty[i], sent[i]);
  Rect box = sent[31];
  for (size_t i = 32; i < 40; ++i) box = box.bounding_box(sent[i]);
  EXPECT_EQ(f->dirty.back(), box);
  EXPECT_EQ(s->activity().merged, 40u);
  // Merging only widens the copied area, so the whole frame still matches.
  EXPECT_TRUE(same_in(*f, img, Rect::whole(64, 48)));
}

TEST_F(Screen, AModeChangeRestartsWithAWholeFrame) {
  sys.displays = {display(7, 64, 48, true, false, 0, 0, 0, 32, 24)};  // two pixels per point
  auto s = open();
  ScriptedImage small(64, 48, 256);
  send(small, std::nullopt);
  auto f = take(*s);
  ASSERT_TRUE(f);
  // 64 pixels over 32 points gives scale 2.
  EXPECT_EQ(f->scale, 2.0f);

  // The mode is checked once a second: at 999 ms nothing is asked, and at 1000 ms the stream is
  // reconfigured to 80×60 in BGRA.
  sys.set_mode(7, {80, 60});
  clock.advance(999ms);
  EXPECT_EQ(*s->next_frame(0ms), std::nullopt);
  EXPECT_TRUE(stream().updates.empty()) << "the mode is looked at once a second";
  clock.advance(1ms);
  EXPECT_EQ(*s->next_frame(0ms), std::nullopt);
  ASSERT_EQ(stream().updates.size(), 1u);
  EXPECT_EQ(stream().updates[0].width, 80u);
  EXPECT_EQ(stream().updates[0].height, 60u);
  EXPECT_EQ(stream().updates[0].pixel_format, screen::kPixelFormatBGRA);

  ScriptedImage big(80, 60, 320);
  paint(big, 9);
  send_rects(big, {{1, 1, 1, 1}});  // the new size alone makes it whole
  f = take(*s);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::vector<Rect>(f->dirty.begin(), f->dirty.end()), std::vector<Rect>{Rect::whole(80, 60)});
  EXPECT_EQ(f->width, 80u);
  EXPECT_EQ(f->pixels.size(), size_t(80) * 4 * 60);
  EXPECT_TRUE(same_in(*f, big, Rect::whole(80, 60)));
  // The resize counts as one restart.
  EXPECT_EQ(s->restarts(), 1u);
  // 80 pixels over the same 32 points gives 2.5.
  EXPECT_EQ(f->scale, 2.5f);

  clock.advance(1s);
  EXPECT_EQ(*s->next_frame(0ms), std::nullopt);
  EXPECT_EQ(stream().updates.size(), 1u) << "an unchanged mode asks for nothing";
}

// Codes -3821 and -3817 have fixed texts, and any other code uses the system's message after a
// prefix. Only the first stop counts: it wins over the pending sample, the second stop and the
// later sample are ignored, and every later call returns the same error.
TEST_F(Screen, StopReasons) {
  struct Case {
    int64_t code;
    const char* reason;
  } cases[] = {
      {-3821, "macOS stopped the screen capture"},
      {-3817, "screen sharing was stopped from the menu bar"},
      {-1, "screen capture stopped: the display went to sleep"},
  };
  for (const auto& c : cases) {
    auto s = open();
    ScriptedImage img(64, 48, 256);
    send(img, std::nullopt);  // pending, but the stop wins
    stream().stop_with({c.code, "the display went to sleep"});
    stream().stop_with({-3821, "second"});
    send(img, std::nullopt);
    for (int i = 0; i < 2; ++i) {
      auto f = s->next_frame(0ms);
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error(), Error::unavailable(c.reason));
    }
  }
}

// A next_frame waiting with a long timeout must return once another thread delivers a sample, and
// again once that thread stops the stream. The 30 s limit only bounds a hang.
TEST_F(Screen, AWaitingNextFrameWakesForASampleAndForAStop) {
  auto s = open();
  ScriptedImage img(64, 48, 256);
  paint(img, 4);
  // A pointer, so that both threads reach the stream this source opened.
  auto* st = &stream();
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    screen::SampleBuffer b;
    b.attachments = screen::sample_attachments(Value::of(0), std::nullopt);
    b.image = &img;
    st->deliver(b);
  });
  auto f = s->next_frame(30s);
  later.join();
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->has_value());
  EXPECT_TRUE(same_in(**f, img, Rect::whole(64, 48)));

  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    st->stop_with({-3817, ""});
  });
  auto g = s->next_frame(30s);
  stopper.join();
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind(), Error::Kind::Unavailable);
}

// The stream is configured at the display's pixel size in BGRA, without cursor or audio, with
// queue depth 4, at most 60 frames a second and on a labelled queue. The filter names the chosen
// display.
TEST_F(Screen, DescriptionConfigurationAndScale) {
  sys.displays = {display(3, 1920, 1080, true), display(9, 2880, 1800, false, true, 0, 1920, 0, 1440, 900)};
  auto ext = open(0);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->description(), "display 3 at 1920\u00d71080 (ScreenCaptureKit)");
  const auto& c = stream().configuration;
  EXPECT_EQ(std::tuple(c.width, c.height, c.pixel_format, c.shows_cursor, c.queue_depth, c.captures_audio),
            std::tuple(1920u, 1080u, screen::kPixelFormatBGRA, false, 4, false));
  EXPECT_EQ(c.minimum_frame_interval, std::chrono::nanoseconds(1'000'000'000 / 60));
  EXPECT_EQ(stream().queue->label(), "org.quorvelin.client.screen");
  EXPECT_EQ(stream().filter->display_id, 3u);
  ext.reset();

  // The trailing name in the description comes from the system's component name.
  sys.component_name = "X11";
  auto panel = open(1);
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->description(), "built-in display at 2880\u00d71800 (X11)");
}

// Even when the stop never answers, destroying the source must end and release the stream.
// kept_stop returning false shows that nothing is left waiting for a late answer.
TEST_F(Screen, DestructionStopsTheStreamEvenWhenTheStopNeverAnswers) {
  sys.stop_answer = screen::Answer::Never;
  auto s = open();
  bool gone = false;
  stream().destroyed_flag = &gone;
  s.reset();
  EXPECT_TRUE(gone);
  EXPECT_EQ(sys.stream(), nullptr);
  // The system answers after the source gave up: the answer goes nowhere.
  EXPECT_FALSE(sys.kept_stop(std::nullopt));
}

// Every way opening a display can fail, in the order the checks run.
TEST_F(Screen, OpeningFailures) {
  using screen::Answer;
  // Each case breaks one step on a fresh system with a single 64×48 display, so the first check
  // that fails decides the error. Access is requested once only when it was not granted, and no
  // case may leave a stream behind.
  struct Case {
    const char* what;
    std::function<void(screen::ScriptedSystem&)> arrange;
    size_t index;
    Error error;
  } cases[] = {
      {"listing fails", [](auto& s) { s.list_error = 1001; }, 0, Error::backend("listing displays: CGError 1001")},
      {"index beyond", [](auto&) {}, 1, Error::invalid_config("no such display")},
      {"mirrors are not counted", [](auto& s) { s.displays.push_back(display(8, 64, 48, false, false, 7)); }, 1,
       Error::invalid_config("no such display")},
      {"no permission", [](auto& s) { s.access_granted = false; }, 0, Error::permission_denied()},
      {"content never listed", [](auto& s) { s.content_answer = Answer::Never; }, 0,
       Error::backend("the system didn't list what can be shared")},
      {"content answer dropped", [](auto& s) { s.content_answer = Answer::Dropped; }, 0,
       Error::backend("the system didn't list what can be shared")},
      {"content refused",
       [](auto& s) {
         s.content = std::unexpected(screen::SystemError{-3801, "no"});
       },
       0, Error::permission_denied()},
      {"content error",
       [](auto& s) {
         s.content = std::unexpected(screen::SystemError{0, "no shareable content"});
       },
       0, Error::backend("listing what can be shared: no shareable content")},
      {"display not shareable",
       [](auto& s) {
         s.content = screen::ShareableContent{{{99, 10, 10}}};
       },
       0, Error::unavailable("the display can't be shared right now")},
      {"no mode", [](auto& s) { s.displays[0].mode.reset(); }, 0,
       Error::unavailable("the display can't be shared right now")},
      {"zero mode",
       [](auto& s) {
         s.displays[0].mode = ModeSize{0, 48};
       },
       0, Error::unavailable("the display can't be shared right now")},
      {"output refused",
       [](auto& s) {
         s.add_output_error = screen::SystemError{5, "no room"};
       },
       0, Error::backend("screen capture: no room")},
      {"output refused silently", [](auto& s) { s.add_output_error = std::optional<screen::SystemError>{}; }, 0,
       Error::backend("screen capture: the system refused the stream output")},
      {"output refused with an empty reason",
       [](auto& s) {
         s.add_output_error = screen::SystemError{5, ""};
       },
       0, Error::backend("screen capture: the system refused the stream output")},
      {"start never answers", [](auto& s) { s.start_answer = Answer::Never; }, 0,
       Error::backend("screen capture didn't start")},
      {"start refused",
       [](auto& s) {
         s.start_error = screen::SystemError{-3801, "denied"};
       },
       0, Error::permission_denied()},
      {"start error",
       [](auto& s) {
         s.start_error = screen::SystemError{-3805, "busy"};
       },
       0, Error::backend("screen capture didn't start: busy")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    screen::ScriptedSystem fresh;
    fresh.displays = {display(7, 64, 48, true)};
    c.arrange(fresh);
    // A copy of the fixture's env in which only the system differs.
    Env e = env;
    e.system = &fresh;
    auto s = Sck::create(c.index, e);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.error) << s.error().debug();
    EXPECT_EQ(fresh.access_requests, c.error == Error::permission_denied() && !fresh.access_granted ? 1 : 0);
    EXPECT_EQ(fresh.stream(), nullptr) << "a failed start releases its stream";
  }
}

// The start wait ends without an answer, and a start answer arriving later finds nothing waiting
// for it.
TEST_F(Screen, AStartAnswerAfterTheWaitIsDropped) {
  sys.start_answer = screen::Answer::Never;
  auto s = Sck::create(0, env);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), Error::backend("screen capture didn't start"));
  EXPECT_FALSE(sys.kept_start(std::nullopt));
}

}  // namespace
}  // namespace quorvelin::capture::sck::testing
