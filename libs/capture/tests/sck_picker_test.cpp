// Choosing between the system's picker and the display list, the picker's answers, and the
// display list the application shows.
#include "sck_test_support.h"

namespace quorvelin::capture::sck::testing {
namespace {

// The system is at version 14.0 and has a picker, so the picker is used unless a test sets the
// no-picker variable. The second display is the one the tests expect to be named the built-in
// display once a picked point rect is matched to it.
class Picking : public ScriptedScreen {
 protected:
  Picking() {
    sys.version = screen::Version{14, 0};
    sys.picker = picker;
    sys.displays = {display(7, 64, 48, true), display(8, 128, 96, false, true, 0, 64, 0, 64, 48)};
  }
  // The callback runs when the scripted picker is presented and plays the user's answer on the
  // observer.
  void answer_with(std::function<void(screen::PickerObserver&)> f) { picker->on_present = std::move(f); }
  // Builds the filter a picker hands back: a content rect in points and a pixels-per-point scale,
  // from which the picked display and frame size are worked out.
  static std::shared_ptr<const screen::ContentFilter> filter(PointRect rect, float scale) {
    auto f = std::make_shared<screen::ContentFilter>();
    f->content_rect = rect;
    f->point_pixel_scale = scale;
    return f;
  }
  std::shared_ptr<screen::ScriptedPicker> picker = std::make_shared<screen::ScriptedPicker>();
};

// The picker is used only from version 14 on, and only while the variable is unset, empty or
// unreadable; any readable text, even "0", turns it off.
TEST(DisplayPickedBySystem, VersionAndVariable) {
  // Invalid UTF-8 text, which the table expects to count as unset.
  const char bad_utf8[] = {'\xff', '1', 0};
  struct Case {
    std::optional<screen::Version> version;
    const char* variable;
    bool picked;
  } cases[] = {
      {std::nullopt, nullptr, false},          // no picker at all (X11)
      {screen::Version{13, 6}, nullptr, false},
      {screen::Version{13, 6}, "", false},
      {screen::Version{14, 0}, nullptr, true},
      {screen::Version{14, 0}, "", true},
      {screen::Version{14, 0}, bad_utf8, true},  // unreadable counts as unset
      {screen::Version{14, 0}, "1", false},
      {screen::Version{15, 2}, "0", false},
      {screen::Version{15, 2}, "caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    screen::ScriptedSystem sys;
    sys.version = c.version;
    Env env;
    env.system = &sys;
    // The pointer is captured by value, so each call returns that row's variable, nullptr meaning
    // unset.
    env.no_picker_variable = [v = c.variable] { return v; };
    EXPECT_EQ(display_picked_by_system(env), c.picked)
        << (c.version ? c.version->major : 0) << " " << (c.variable ? c.variable : "(unset)");
  }
}

// The real X11 system object reports no picker.
TEST(DisplayPickedBySystem, TheX11SystemHasNoPicker) {
  screen::X11System x11(":nowhere");
  Env env;
  env.system = &x11;
  env.no_picker_variable = [] { return static_cast<const char*>(nullptr); };
  EXPECT_FALSE(display_picked_by_system(env));
}

// With the picker on, native_or_cancel ignores index 5 and the display list is empty, because the
// user chooses in the picker. Once the variable is "1", index 0 picks display 7 from the list,
// which then holds both displays.
TEST_F(Picking, WithThePickerTheIndexIsIgnoredAndTheListIsEmpty) {
  answer_with([&](auto& o) { o.did_update(filter({64, 0, 64, 48}, 2.0f)); });
  auto s = native_or_cancel(
      5, [] { return false; }, env);
  ASSERT_TRUE(s.has_value()) << s.error().debug();
  EXPECT_EQ((*s)->description(), "built-in display, chosen in the system's picker at 128\u00d796 (ScreenCaptureKit)");
  EXPECT_EQ(displays(env).value(), std::vector<DisplayInfo>{});

  env.no_picker_variable = [] { return "1"; };
  auto by_index = native_or_cancel(
      0, [] { return false; }, env);
  ASSERT_TRUE(by_index.has_value());
  EXPECT_EQ((*by_index)->description(), "display 7 at 64\u00d748 (ScreenCaptureKit)");
  EXPECT_EQ(displays(env)->size(), 2u);
}

TEST_F(Picking, TheSessionLivesAsLongAsThePickedSource) {
  answer_with([&](auto& o) { o.did_update(filter({0, 0, 64, 48}, 1.0f)); });
  auto s = Sck::new_picked([] { return false; }, env);
  ASSERT_TRUE(s.has_value());
  // The scripted picker logs its calls in order: configuration, a limit of one stream, adding the
  // observer, activation and presentation.
  const std::vector<std::string> opened{"configure modes=16 changing=0", "max 1", "add", "active 1", "present 2"};
  EXPECT_EQ(picker->calls(), opened);
  // The stored picked filter is the one the stream was opened with, and it stays stored while the
  // source lives.
  EXPECT_EQ(picked_filter(), stream().filter);
  // Dropping the source removes the observer, deactivates the picker and clears the stored filter.
  s->reset();
  auto closed = opened;
  closed.insert(closed.end(), {"remove", "active 0"});
  EXPECT_EQ(picker->calls(), closed);
  EXPECT_TRUE(picker->observers().empty());
  EXPECT_EQ(picked_filter(), nullptr);
}

// Clearing is tied to the source that stored the filter: resetting the first source must leave the
// second source's newer filter in place.
TEST_F(Picking, AnOlderSourceDoesNotClearANewerPick) {
  answer_with([&](auto& o) { o.did_update(filter({0, 0, 64, 48}, 1.0f)); });
  auto first = Sck::new_picked([] { return false; }, env);
  ASSERT_TRUE(first.has_value());
  auto second = Sck::new_picked([] { return false; }, env);
  ASSERT_TRUE(second.has_value());
  const auto newer = picked_filter();
  ASSERT_NE(newer, nullptr);
  first->reset();
  EXPECT_EQ(picked_filter(), newer);
  second->reset();
  EXPECT_EQ(picked_filter(), nullptr);
}

// Cancelling, a filter arriving after a cancel, and a failure to open all end in an error. In each
// case the last two picker calls are remove and active 0, and no filter stays stored. Only the
// first answer counts.
TEST_F(Picking, AnswersOtherThanAFilterEndTheSession) {
  struct Case {
    const char* what;
    std::function<void(screen::PickerObserver&)> answer;
    Error error;
  } cases[] = {
      {"user cancels", [](auto& o) { o.did_cancel(); }, Error::cancelled()},
      {"cancel, then a filter",
       [](auto& o) {
         o.did_cancel();
         o.did_update(std::make_shared<screen::ContentFilter>());
       },
       Error::cancelled()},
      {"fails to open",
       [](auto& o) {
         o.start_did_fail({-1, "no windows"});
       },
       Error::backend("the screen picker didn't open: no windows")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new picker for each case, so its call log holds only this case's calls.
    auto p = std::make_shared<screen::ScriptedPicker>();
    sys.picker = p;
    p->on_present = c.answer;
    auto s = Sck::new_picked([] { return false; }, env);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.error);
    const auto calls = p->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{"remove", "active 0"}));
    EXPECT_EQ(picked_filter(), nullptr);
  }
}

// The cancel check is polled while no answer arrives. Returning true on the third poll ends the
// attempt as cancelled and detaches the observer.
TEST_F(Picking, TheCallerCancelsAfterASliceWithoutAnswer) {
  int asked = 0;
  auto s = Sck::new_picked(
      [&] {
        ++asked;
        return asked == 3;
      },
      env);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), Error::cancelled());
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(picker->calls().back(), "active 0");
  // The user's late answer goes nowhere.
  EXPECT_TRUE(picker->observers().empty());
}

// The picker answers with a filter, but the stream start is refused with -3801. That must come
// back as permission_denied, with the picker torn down and nothing stored.
TEST_F(Picking, AStartFailureEndsTheSessionAndStoresNothing) {
  sys.start_error = screen::SystemError{-3801, "denied"};
  answer_with([&](auto& o) { o.did_update(filter({0, 0, 64, 48}, 1.0f)); });
  auto s = Sck::new_picked([] { return false; }, env);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), Error::permission_denied());
  EXPECT_EQ(picker->calls().back(), "active 0");
  EXPECT_EQ(picked_filter(), nullptr);
}

// Which display the picked rectangle is, and the size and name that follow.
TEST_F(Picking, IdentifyingThePickedDisplay) {
  // The picked point rect is matched to a display by its location, then by its size. Failing both,
  // a single display is taken as is, and otherwise the size comes from the rect times the scale,
  // rounded up: 64.25×48.25 at scale 2 is 128.5×96.5, so 129×97, and 30.5×20.5 at scale 1 gives
  // 31×21. The frame scale follows the picker's scale and is absent in the cases at scale 1.
  struct Case {
    const char* what;
    std::vector<ScriptedDisplay> displays;
    PointRect rect;
    float scale;
    std::string description;
    std::optional<float> frame_scale;
  } cases[] = {
      {"bounds within a point",
       {display(7, 64, 48, true), display(8, 128, 96, false, true, 0, 64, 0, 64, 48)},
       {64.6, -0.4, 63.5, 48.9},
       2.0f,
       "built-in display, chosen in the system's picker at 128\u00d796 (ScreenCaptureKit)",
       2.0f},
      {"only one display of that size",
       {display(7, 64, 48, true), display(8, 100, 50, false)},
       {500, 500, 100, 50},
       1.0f,
       "display 8, chosen in the system's picker at 100\u00d750 (ScreenCaptureKit)",
       std::nullopt},
      {"two of that size: from the rect and scale",
       {display(7, 64, 48, true), display(8, 64, 48, false, false, 0, 64, 0)},
       {10, 10, 64.25, 48.25},
       2.0f,
       "the chosen display, chosen in the system's picker at 129\u00d797 (ScreenCaptureKit)",
       2.0f},
      {"no size matches but a single display",
       {display(7, 64, 48, true)},
       {0, 0, 30, 20},
       1.0f,
       "display 7, chosen in the system's picker at 64\u00d748 (ScreenCaptureKit)",
       std::nullopt},
      {"no size matches among several",
       {display(7, 64, 48, true), display(8, 128, 96)},
       {0, 0, 30.5, 20.5},
       1.0f,
       "the chosen display, chosen in the system's picker at 31\u00d721 (ScreenCaptureKit)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sys.displays = c.displays;
    answer_with([&](auto& o) { o.did_update(filter(c.rect, c.scale)); });
    auto s = Sck::new_picked([] { return false; }, env);
    ASSERT_TRUE(s.has_value()) << s.error().debug();
    EXPECT_EQ((*s)->description(), c.description);
    const auto& cfg = stream().configuration;
    // A sample at the stream's configured size with 4 bytes per pixel and no row padding, so that
    // a frame arrives and its scale can be read.
    ScriptedImage img(cfg.width, cfg.height, cfg.width * 4);
    send(img, std::nullopt);
    auto f = take(**s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->scale, c.frame_scale);
  }
}

// The display flagged true comes first and the rest keep their order. The mirror (5, of 6) is left
// out, the built-in display gets its own name, and indices follow the list order.
TEST_F(ScriptedScreen, DisplayListOrderAndNames) {
  sys.displays = {display(4, 2880, 1800, false, true), display(5, 1920, 1080, false, false, 6),
                  display(6, 2560, 1440, true), display(9, 1280, 1024)};
  EXPECT_EQ(display_ids(env).value(), (std::vector<uint32_t>{6, 4, 9}));
  const std::vector<DisplayInfo> expected{{"Display 6", 0, 2560, 1440, true},
                                          {"Built-in display", 1, 2880, 1800, false},
                                          {"Display 9", 2, 1280, 1024, false}};
  EXPECT_EQ(displays(env).value(), expected);

  // A listing error is reported as a backend error carrying the CGError number.
  sys.list_error = -7;
  EXPECT_EQ(displays(env).error(), Error::backend("listing displays: CGError -7"));
}

}  // namespace
}  // namespace quorvelin::capture::sck::testing
