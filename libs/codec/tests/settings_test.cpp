// The share engine compares an encoder's settings() with the settings it wants, field by field, on
// every frame and configures on any difference: each encoder must hand back exactly what it was last
// given (absent options absent, values it ignores kept), after create and after configure alike.
#include "quorvelin/codec/factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace quorvelin::codec {
namespace {

using media_types::EncoderSettings;
using media_types::VideoCodec;

EncoderSettings base() {
  EncoderSettings s;
  s.width = 320;
  s.height = 240;
  s.fps = 30;
  s.bitrate_kbps = 1200;
  s.threads = 1;
  return s;
}

template <typename F>
EncoderSettings with(EncoderSettings s, F change) {
  change(s);
  return s;
}

EncoderSettings all_options() {
  return with(base(), [](auto& s) {
    s.vp8.cpu_used = -4;
    s.vp8.static_threshold = 0;
    s.vp8.refresh_max_q = 56;
    s.vp8.screen_content = false;
  });
}

struct Case {
  std::string name;
  EncoderSettings created, configured;
  bool ok = true;  // false: configure is refused and the created settings stay
};

std::vector<Case> cases() {
  return {
      {"unchanged", base(), base()},
      {"bit rate only", base(), with(base(), [](auto& s) { s.bitrate_kbps = 700; })},
      {"frame rate only", base(), with(base(), [](auto& s) { s.fps = 15; })},
      {"frame rate 0", base(), with(base(), [](auto& s) { s.fps = 0; })},
      {"size", base(), with(base(), [](auto& s) { s.width = 640, s.height = 360; })},
      {"threads", base(), with(base(), [](auto& s) { s.threads = 2; })},
      {"threads 0", base(), with(base(), [](auto& s) { s.threads = 0; })},
      {"an option given with its default value", base(), with(base(), [](auto& s) { s.vp8.cpu_used = 8; })},
      {"screen content off", base(), with(base(), [](auto& s) { s.vp8.screen_content = false; })},
      {"every option given", base(), all_options()},
      {"every option taken away", all_options(), base()},
      {"options kept, bit rate changed", all_options(), with(all_options(), [](auto& s) { s.bitrate_kbps = 500; })},
      {"odd width is refused", base(), with(base(), [](auto& s) { s.width = 321; }), false},
  };
}

TEST(EncoderSettingsRoundTrip, SettingsAreExactlyWhatWasGiven) {
  for (VideoCodec codec : {VideoCodec::Vp8, VideoCodec::H264}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(fmt::format("{}: {}", codec, c.name));
      auto enc = create_encoder(codec, c.created);
      ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
      EXPECT_EQ((*enc)->settings(), c.created);
      auto done = (*enc)->configure(c.configured);
      EXPECT_EQ(done.has_value(), c.ok) << (done ? "" : done.error().to_string());
      EXPECT_EQ((*enc)->settings(), c.ok ? c.configured : c.created);
      // Configuring again with what settings() now says succeeds and changes nothing.
      EXPECT_TRUE((*enc)->configure((*enc)->settings()).has_value());
      EXPECT_EQ((*enc)->settings(), c.ok ? c.configured : c.created);
    }
  }
}

}  // namespace
}  // namespace quorvelin::codec
