// The PulseAudio backend where no server listens: both the content query and a stream's start answer
// with the client library's error instead of hanging or reporting success.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "quorvelin/sound/pulse.h"

namespace quorvelin::sound {
namespace {

TEST(PulseSystemTest, NoServerAnswersWithTheLibraryError) {
  setenv("PULSE_SERVER", "unix:/nonexistent/quorvelin-test/native", 1);
  setenv("HOME", "/tmp", 1);
  auto system = make_pulse_system();
  EXPECT_EQ(system->component(), "PulseAudio");
  EXPECT_TRUE(system->preflight_capture_access());

  dispatch::Completion<ContentAnswer> content;
  system->shareable_content(content.completer());
  const auto answer = content.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->content.has_value());
  ASSERT_TRUE(answer->error.has_value());
  // Said as what the user can act on, not as the socket's "Connection refused".
  EXPECT_EQ(answer->error->description, "the sound server (PulseAudio) could not be reached");
  EXPECT_NE(answer->error->code, 0);

  auto stream = system->create_stream(ContentFilter::of_display(kPulseDisplay), StreamConfiguration{}, nullptr);
  auto queue = std::make_shared<dispatch::SerialQueue>("test.audio");
  ASSERT_TRUE(stream->add_output(nullptr, OutputType::Audio, queue));
  dispatch::Completion<std::optional<SystemError>> started;
  stream->start(started.completer());
  const auto start_answer = started.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(start_answer.has_value());
  ASSERT_TRUE(start_answer->has_value());
  EXPECT_EQ((*start_answer)->description, answer->error->description);
  // Outputs belong before the start.
  EXPECT_FALSE(stream->add_output(nullptr, OutputType::Screen, queue));
}

}  // namespace
}  // namespace quorvelin::sound
