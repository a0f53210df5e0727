#pragma once
// Real processes for end-to-end tests: a scratch folder removed on every way out, child processes
// that are killed and reaped when a test ends early, bounded waits, and the time-stamped log lines
// that quorvelin-client and quorvelin-test-room print.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvelin/base/spawn.h"

extern char** environ;

namespace quorvelin::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quorvelin-e2e.XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Looks for the end of child `pid` until `limit` has passed, running `meanwhile` (which waits a
// little) between looks; once it has ended, `status` is its exit status, 128 + the signal for a
// signal.
template <typename Meanwhile>
void reap_within(pid_t pid, std::optional<int>& status, std::chrono::milliseconds limit, Meanwhile meanwhile) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!status && pid > 0) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    meanwhile();
  }
}

// One child in a process group of its own, standard output and error to files, no input.
class Process {
 public:
  Process(std::vector<std::string> argv, std::string out_path, std::string err_path)
      : out_path_(std::move(out_path)), err_path_(std::move(err_path)) {
    quorvelin::base::SpawnActions actions;
    quorvelin::base::SpawnAttributes attributes;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(actions.get(), 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(attributes.get(), 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (::posix_spawn(&pid_, raw[0], actions.get(), attributes.get(), raw.data(), environ) != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  // The exit status once the process has ended within `limit`; none if it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    reap_within(pid_, status_, limit, [] { std::this_thread::sleep_for(10ms); });
    return status_;
  }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  // Waits until standard output holds `text`; bounded by `limit` and by the process's own end.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    return wait_until_output([&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
  }
  // Waits until `done` holds for standard output; bounded the same way.
  template <typename Done>
  bool wait_until_output(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done(out())) return true;
      if (wait(0ms) || std::chrono::steady_clock::now() >= until) return done(out());
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A child on a pseudo-terminal of its own, as a user's terminal has it (line mode, echo, and
// Ctrl-backslash quits): keys are typed into it, and what it prints is read as it comes, so it
// never blocks on a full terminal. Killed and reaped when the test ends early.
class Terminal {
 public:
  explicit Terminal(std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    termios mode{};
    ::cfmakeraw(&mode);
    mode.c_lflag |= ICANON | ECHO | ISIG;
    mode.c_cc[VQUIT] = 0x1c;
    pid_ = ::forkpty(&fd_, nullptr, &mode, nullptr);
    if (pid_ == 0) {
      ::execv(raw[0], raw.data());
      ::_exit(122);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The terminal's local modes as the child has left them.
  tcflag_t local_modes() const {
    termios now{};
    ::tcgetattr(fd_, &now);
    return now.c_lflag;
  }
  bool type(char key) const { return ::write(fd_, &key, 1) == 1; }
  // Everything printed so far.
  const std::string& seen() const { return seen_; }
  // Reads what the child prints until `done(seen())` holds; bounded by `limit` and the child's end.
  template <typename Done>
  bool wait_until(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done(seen_)) {
      if (status_ || std::chrono::steady_clock::now() >= until) return false;
      if (!read_for(20ms)) (void)wait(0ms);
    }
    return true;
  }
  bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
    return wait_until([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }
  // The exit status (128 + the signal for a signal) once the child has ended within `limit`; what
  // it prints meanwhile is read.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    reap_within(pid_, status_, limit, [this] { read_for(20ms); });
    if (status_)
      while (read_for(0ms)) {
      }
    return status_;
  }

 private:
  // Takes what is there within `wait`; false when nothing came.
  bool read_for(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string seen_;
};

// A log line "[  12.345s] text" split into its time and text.
struct Line {
  double t = 0;
  std::string text;
};

inline std::vector<Line> log_lines(const std::string& out) {
  std::vector<Line> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    const auto close = l.find("s] ");
    if (!l.starts_with("[") || close == std::string::npos) continue;
    lines.push_back({std::stod(l.substr(1, close - 1)), l.substr(close + 3)});
  }
  return lines;
}

// Index of the first line at or after `from` that starts with `prefix`; -1 when none.
inline long find_line(const std::vector<Line>& lines, std::string_view prefix, long from = 0) {
  for (long i = std::max(from, 0L); i < static_cast<long>(lines.size()); ++i)
    if (lines[static_cast<std::size_t>(i)].text.starts_with(prefix)) return i;
  return -1;
}

inline std::vector<Line> lines_starting(const std::vector<Line>& lines, std::string_view prefix) {
  std::vector<Line> found;
  for (const auto& l : lines)
    if (l.text.starts_with(prefix)) found.push_back(l);
  return found;
}

// The number after `key ` (or `key=`) in `text`; none when the key is absent.
inline std::optional<double> field(std::string_view text, std::string_view key) {
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    const bool starts_word = at == 0 || text[at - 1] == ' ';
    const std::size_t value = at + key.size();
    if (!starts_word || value >= text.size() || (text[value] != ' ' && text[value] != '=')) continue;
    try {
      return std::stod(std::string(text.substr(value + 1)));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// How often `text` appears in `all`.
inline std::size_t count(std::string_view all, std::string_view text) {
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string_view::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

#ifdef QV_ROOM_BIN
// The test room on a port of its own choosing, recording into the scratch folder.
struct Room {
  Room(const Scratch& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{QV_ROOM_BIN, "--port", "0", "--code", "123456", "--record", dir / "rec"};
    argv.insert(argv.end(), args.begin(), args.end());
    process.emplace(argv, dir / "room.out", dir / "room.err");
    if (process->wait_for_output("room listening on ", 10s)) {
      const std::string out = process->out();
      const auto at = out.find("room listening on ") + 18;
      address = out.substr(at, out.find(' ', at) - at);
    }
  }
  // Ends the room (it saves its pictures and closes its recordings) and returns its log. A client
  // that has gone may have left its last messages (a state, the bye) unread in the room's socket on a
  // busy machine: the room first reads up to every connection's end, for a few seconds at most (a
  // client that is still there keeps its connection).
  std::vector<Line> finish() {
    (void)process->wait_until_output(
        [](const std::string& out) { return count(out, "got hello") <= count(out, "client connection closed"); }, 10s);
    process->signal(SIGTERM);
    status = process->wait(10s);
    ended = status.has_value();
    return log_lines(process->out());
  }
  std::optional<Process> process;
  std::string address;
  bool ended = false;
  std::optional<int> status;  // the room's exit status, once it has ended
};
#endif

}  // namespace quorvelin::e2e
