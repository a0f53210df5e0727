// The test server itself: whatever it makes in /tmp goes with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "quorvelin/screen/xvfb.h"

namespace quorvelin::screen {
namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(TestXServer, LeavesNothingInTheTemporaryDirectory) {
  auto server = Xvfb::start("320x240x24");
  if (!server) GTEST_SKIP() << "no X server for the test: " << server.error();
  const int n = (*server)->number();
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n), lock = "/tmp/.X" + std::to_string(n) + "-lock";
  Painter painter((*server)->name());
  EXPECT_TRUE(painter.ok());
  // No socket file, hence no need for the socket folder, which the server would create and leave.
  EXPECT_FALSE(exists(socket));
  EXPECT_TRUE(exists(lock));
  (*server)->kill();
  EXPECT_FALSE(exists(lock));
  EXPECT_FALSE(exists(socket));
}

}  // namespace
}  // namespace quorvelin::screen
