#include <gtest/gtest.h>

#include "quorvelin/client/log.h"

namespace qc = quorvelin::client;

TEST(LogLine, WidthAndRounding) {
  struct Case {
    double seconds;
    const char* line;
  } cases[] = {
      {0.0, "[   0.00s] hello\n"},
      {12.34, "[  12.34s] hello\n"},
      {3725.5, "[3725.50s] hello\n"},
      {12345.6, "[12345.60s] hello\n"},
      {0.004, "[   0.00s] hello\n"},
      {0.006, "[   0.01s] hello\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::format_log_line(c.seconds, "hello"), c.line);
}

TEST(LogLine, FirstLineOfTheProcessShowsZero) {
  testing::internal::CaptureStdout();
  qc::log("first");
  qc::log(std::string("second"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 16), "[   0.00s] first");
  EXPECT_NE(out.find("s] second\n"), std::string::npos);
}
