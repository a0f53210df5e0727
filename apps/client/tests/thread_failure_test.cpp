// The control and media threads end the share with a text when their own bodies throw, instead of
// taking the process down.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <stdexcept>

#include "quorvelin/client/control.h"
#include "quorvelin/client/link.h"
#include "quorvelin/sound/scripted.h"
#include "quorvelin/transport/send.h"

namespace {

using namespace std::chrono_literals;
namespace qc = quorvelin::client;

// In a child: the control thread cannot make its runtime (no descriptors left) and must report
// an end with a text. Exit status 0 only when that is what the share thread sees.
void control_thread_without_descriptors() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // No descriptor can be opened from here on: every one up to the limit is taken.
  limit.rlim_cur = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) limit.rlim_cur = static_cast<rlim_t>(fd) + 1;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
  while (open("/dev/null", O_RDONLY) >= 0) {
  }  // the gaps below the limit are taken too
  auto [tx, rx] = quorvelin::base::channel<qc::Command>();
  auto room = qc::control::start("127.0.0.1:9", "123456", {"linux", "test", {}, {}, false});
  auto outcome = room.next(rx, 5s);
  const auto* report = std::get_if<qc::control::FromRoom>(&outcome);
  if (!report) std::_Exit(4);
  const auto* ended = std::get_if<qc::control::from_room::Ended>(&report->value);
  if (ended) fprintf(stderr, "ended: %s\n", ended->reason.c_str());
  std::_Exit(ended && ended->reason.starts_with("connection error: ") ? 0 : 5);
}

TEST(ThreadFailure, ControlThreadWithoutDescriptorsEndsWithAText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(control_thread_without_descriptors(), testing::ExitedWithCode(0), "");
}

TEST(ThreadFailure, MediaThreadThatThrowsEndsWithAText) {
  quorvelin::sound::ScriptedSystem system;
  quorvelin::audiocap::Env env;
  env.system = &system;
  env.picked = []() -> std::optional<quorvelin::sound::ContentFilter> { throw std::runtime_error("no memory map"); };
  auto sender = quorvelin::transport::send::Sender::with_media(
      quorvelin::rtc::IpAddr::v4(127, 0, 0, 1),
      std::vector<quorvelin::media_types::VideoCodec>{quorvelin::media_types::VideoCodec::Vp8}, 1, true);
  ASSERT_TRUE(sender) << sender.error().to_string();
  auto link = qc::link::MediaLink::start(std::move(*sender), env);
  ASSERT_TRUE(link) << link.error();
  auto state = (*link)->set_audio(false, qc::link::AudioDevice::system_default());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "media error: no memory map");
  std::vector<quorvelin::transport::send::SendEvent> events;
  auto waited = (*link)->wait(quorvelin::base::SteadyClock::instance().now() + 10ms, events);
  ASSERT_FALSE(waited);
}

}  // namespace
