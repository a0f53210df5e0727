// The program started where there is no display: one line on standard error saying why there is
// no window, nothing on standard output, and a normal exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quorvelin/base/spawn.h"
#include "quorvelin/base/unique_fd.h"

extern char** environ;

namespace {

// status stays -1 when the pipes cannot be made or the program cannot be spawned.
struct Outcome {
  std::string out, err;
  int status = -1;
};

// Runs the program with the given variables removed; kills it if it outlives `limit`.
Outcome run_without(const std::vector<std::string>& removed, std::chrono::seconds limit) {
  std::vector<std::string> env;
  // Every variable is copied except those whose name is exactly one of removed, matched as NAME=
  // at the start of the entry.
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool drop = false;
    for (const auto& r : removed) drop = drop || entry.starts_with(r + "=");
    if (!drop) env.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  using quorvelin::base::UniqueFd;
  Outcome run;
  int fds_out[2], fds_err[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except where dup2 places the write ends on
  // descriptors 1 and 2.
  if (pipe2(fds_out, O_CLOEXEC) != 0) return run;
  UniqueFd out_read(fds_out[0]), out_write(fds_out[1]);
  if (pipe2(fds_err, O_CLOEXEC) != 0) return run;
  UniqueFd err_read(fds_err[0]), err_write(fds_err[1]);
  pid_t pid = -1;
  int spawned = -1;
  {
    quorvelin::base::SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
    char* argv[] = {const_cast<char*>(QUORVELIN_APP), nullptr};
    spawned = posix_spawn(&pid, QUORVELIN_APP, actions.get(), nullptr, argv, envp.data());
  }
  // Only the program may hold the writing ends, so its exit ends the reads below.
  out_write.reset();
  err_write.reset();
  if (spawned != 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  UniqueFd readers[2] = {std::move(out_read), std::move(err_read)};
  pollfd fds[2] = {{readers[0].get(), POLLIN, 0}, {readers[1].get(), POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    // Timeouts and errors just loop back, so the deadline is checked at least every 100 ms.
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file or a read error closes that reader, and the loop ends once both readers are
      // closed.
      if (n <= 0) {
        readers[i].reset();
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& r : readers) r.reset();
  // Readers still open at the deadline are taken to mean the program is still running, so it is
  // killed before waitpid collects it.
  if (open_fds > 0) kill(pid, SIGKILL);
  waitpid(pid, &run.status, 0);
  return run;
}

TEST(StartWithoutDisplay, OneLineOnStandardErrorAndExitZero) {
  // These are the three variables through which GTK can find a display, and all of them are
  // removed.
  const Outcome run = run_without({"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"}, std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status << "\n" << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.out, "");
  const std::string prefix = "Quorvelin couldn't open its window: ";
  EXPECT_TRUE(run.err.starts_with(prefix)) << run.err;
  EXPECT_GT(run.err.size(), prefix.size() + 1) << "the reason follows the colon";
  // The only newline must be the last character, so the output is exactly one line that ends in a
  // newline.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "exactly one line: " << run.err;
}

}  // namespace
