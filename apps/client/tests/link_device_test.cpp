// The media thread's "sound device missing" flag over a scripted sound system that loses its
// device and gets it back.
#include <gtest/gtest.h>

#include <thread>

#include "link_support.h"
#include "quorvelin/client/link.h"
#include "quorvelin/sound/scripted.h"
#include "quorvelin/test_room/media.h"

namespace ql = quorvelin::client::link;
namespace trm = quorvelin::test_room::media;
using quorvelin::media_types::VideoCodec;
using quorvelin::transport::send::Sender;
using quorvelin::transport::send::SendEvent;
using namespace std::chrono_literals;

namespace {
bool becomes(const ql::MediaLink& link, bool value, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (link.device_missing() == value) return true;
    std::this_thread::sleep_for(5ms);
  }
  return link.device_missing() == value;
}
}  // namespace

TEST(MediaLinkSound, DeviceMissingFollowsTheSystemSound) {
  quorvelin::sound::ScriptedSystem system;
  quorvelin::audiocap::Env env;
  env.system = &system;
  env.timing.content_wait = env.timing.start_wait = env.timing.stop_wait = env.timing.reopen_wait = 200ms;

  trm::MediaRoom room(trm::MediaRoom::Options{});
  auto sender = link_support::connected_sender(room, true);
  ASSERT_TRUE(sender.has_value());
  auto link = ql::MediaLink::start(std::move(*sender), env);
  ASSERT_TRUE(link) << link.error();

  auto on = (*link)->set_audio(false, ql::AudioDevice::system_default());
  ASSERT_TRUE(on) << on.error();
  ASSERT_TRUE(on->has_value());
  EXPECT_NE(on->value().find("Scripted"), std::string::npos) << **on;
  EXPECT_FALSE((*link)->device_missing());

  // The device goes away: the stream stops and no display is left to reopen on.
  system.set_displays({});
  system.last()->stop_with({-3805, "the device went away"});
  EXPECT_TRUE(becomes(**link, true, 2s));

  // It comes back: the next reopen (at most once a second) finds it.
  system.set_displays({1});
  EXPECT_TRUE(becomes(**link, false, 3s));

  // Switching the sound off clears the flag too.
  system.set_displays({});
  system.last()->stop_with({-3805, "gone again"});
  EXPECT_TRUE(becomes(**link, true, 2s));
  auto off = (*link)->set_audio(false, ql::AudioDevice::off());
  ASSERT_TRUE(off);
  EXPECT_FALSE((*link)->device_missing());
}
