#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvelin/base/unique_fd.h"
#include "quorvelin/capture/video.h"
#include "quorvelin/client/log.h"

namespace qc = quorvelin::client;

TEST(LogLine, WidthAndRounding) {
  struct Case {
    double seconds;
    const char* line;
  } cases[] = {
      {0.0, "[   0.00s] hello\n"},      {12.34, "[  12.34s] hello\n"}, {3725.5, "[3725.50s] hello\n"},
      {12345.6, "[12345.60s] hello\n"}, {0.004, "[   0.00s] hello\n"}, {0.006, "[   0.01s] hello\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::format_log_line(c.seconds, "hello"), c.line);
}

TEST(LogLine, FirstLineOfTheProcessShowsZero) {
  testing::internal::CaptureStdout();
  qc::log("first");
  qc::log(std::string("second"));
  ASSERT_TRUE(qc::log_flush(std::chrono::seconds(10)));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 16), "[   0.00s] first");
  EXPECT_NE(out.find("s] second\n"), std::string::npos);
}

// The detector's decisions and cadences go straight to the log in their display form.
TEST(LogLine, DetectorDecisionsAndCadences) {
  namespace video = quorvelin::capture::video;
  video::Decision enter;
  enter.kind = video::Decision::Kind::Enter;
  enter.t = std::chrono::milliseconds(1500);
  enter.box = {10, 20, 650, 380};
  enter.cadence = {30, 29.97, true};
  video::Decision cleared;
  cleared.kind = video::Decision::Kind::Protected;
  cleared.on = false;
  const video::Cadence limited{std::nullopt, 12.5, false};

  testing::internal::CaptureStdout();
  qc::log(enter);
  qc::log(cleared);
  qc::log(limited);
  ASSERT_TRUE(qc::log_flush(std::chrono::seconds(10)));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("s] t=  1.50s video ENTER: 640x360 at (10, 20), 30 fps (30.0 measured); steady box for 1 s\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("s] " + cleared.to_string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("s] \u2265"
                     "12.5 fps (capture-limited)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(fmt::format("{}", enter), enter.to_string());
}

// Standard output is a pipe whose reader is gone. With SIGPIPE at its default action the write
// would end the process; logging must carry on and leave the caller's signal state as it was.
TEST(LogLine, ClosedPipeOnStandardOutputIsIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        fflush(stdout);  // what stdio holds is not the log's to write
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        quorvelin::base::UniqueFd read_end(fds[0]);
        quorvelin::base::UniqueFd write_end(fds[1]);
        read_end.reset();
        dup2(write_end.get(), STDOUT_FILENO);
        write_end.reset();
        qc::log("nobody reads this");
        qc::log(std::string(3 * PIPE_BUF, 'x'));
        if (!qc::log_flush(std::chrono::seconds(10))) _exit(4);
        struct sigaction sa {};
        sigaction(SIGPIPE, nullptr, &sa);
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        sigset_t pending;
        sigpending(&pending);
        if (sa.sa_handler != SIG_DFL || sigismember(&mask, SIGPIPE) || sigismember(&pending, SIGPIPE)) _exit(2);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Lines longer than PIPE_BUF are not written atomically by the kernel: with a slow reader and a
// small pipe, writers that do not hold one lock across the whole line interleave inside lines.
TEST(LogLine, LongLinesFromManyThreadsDoNotInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 6;
  const std::size_t length = 4 * PIPE_BUF;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const quorvelin::base::UniqueFd read_end(fds[0]);
  quorvelin::base::UniqueFd write_end(fds[1]);
  fcntl(write_end.get(), F_SETPIPE_SZ, 4096);  // the smallest pipe, so writers block mid-line
  const quorvelin::base::UniqueFd saved(dup(STDOUT_FILENO));
  ASSERT_TRUE(saved.valid());
  fflush(stdout);
  dup2(write_end.get(), STDOUT_FILENO);
  write_end.reset();

  std::string out;
  std::thread reader([&] {
    char buf[512];
    ssize_t n;
    while ((n = read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([t, length] {
        for (int i = 0; i < kLines; ++i) qc::log(std::string(length, static_cast<char>('a' + t)));
      });
  }
  ASSERT_TRUE(qc::log_flush(std::chrono::seconds(10)));
  dup2(saved.get(), STDOUT_FILENO);  // the last write end closes: the reader sees the end
  reader.join();

  std::size_t lines = 0;
  std::size_t at = 0;
  while (at < out.size()) {
    const auto nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "unterminated tail";
    const std::string_view line(out.data() + at, nl - at);
    const auto body = line.find("s] ");
    ASSERT_NE(body, std::string_view::npos) << "line " << lines << " has no prefix";
    const auto text = line.substr(body + 3);
    ASSERT_EQ(text.size(), length) << "line " << lines;
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string_view::npos) << "line " << lines << " is mixed";
    ++lines;
    at = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

// Standard output is a pipe that nobody reads (a paused terminal, `| less` left alone). Logging
// must never wait for it: lines beyond the backlog are dropped, and once the output flows again
// one line says how many, in the place where they were lost. Run in a child of its own, so the
// process's one writer starts from nothing; a caller that blocks ends the child by its alarm.
void unread_output_child() {
  alarm(20);
  fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) _exit(3);
  quorvelin::base::UniqueFd read_end(fds[0]);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  constexpr int kLines = 5000;
  for (int i = 0; i < kLines; ++i) qc::log(fmt::format("line {} {}", i, std::string(100, 'x')));
    // Nothing is read yet: the backlog is full and the rest was dropped, without waiting.
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  if (!qc::log_flush(std::chrono::seconds(10))) _exit(4);
  qc::log("after");
  if (!qc::log_flush(std::chrono::seconds(10))) _exit(5);
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the last write end closes: the reader sees the end
  reader.join();

  // Every line is either written in its place or counted by the note that stands where it was lost.
  int seen = 0, next = 0;
  long dropped = 0;
  int notes = 0;
  bool after_last = false;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = out.substr(at, nl - at);
    const auto body = line.substr(line.find("s] ") + 3);
    after_last = false;
    if (body.starts_with("line ")) {
      const int i = std::stoi(body.substr(5));
      if (i != next) {
        fprintf(stderr, "line %d out of place (expected %d)\n", i, next);
        _exit(6);
      }
      ++next;
      ++seen;
    } else if (body.find(" dropped: the output was not being read") != std::string::npos) {
      // "1 log line dropped" as well as "N log lines dropped".
      const long count = std::stol(body);
      if (body != qc::dropped_lines_text(static_cast<std::uint64_t>(count))) _exit(10);
      dropped += count;
      next += static_cast<int>(count);
      ++notes;
    } else if (body == "after") {
      after_last = true;
    }
  }
  fprintf(stderr, "seen %d, dropped %ld in %d notes\n", seen, dropped, notes);
  if (seen < static_cast<int>(qc::kLogBacklog) || dropped <= 0) _exit(7);
  if (seen + dropped != kLines) _exit(8);
  if (!after_last) _exit(9);
  _exit(0);
}

TEST(LogLine, UnreadOutputNeverBlocksAndDroppedLinesAreCounted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(unread_output_child(), testing::ExitedWithCode(0), "");
}
