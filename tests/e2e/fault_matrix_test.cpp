// quorvelin-client against quorvelin-test-room under the limits a real machine can impose: address
// space (ulimit -v), descriptors (ulimit -n), processes and threads (ulimit -u), an output pipe that
// nobody reads, a very long display name, and Ctrl-\ on a terminal. Whatever the fault, the client
// ends by itself, or on SIGTERM, within a few seconds, by an exit status and not a signal, with a
// one-line reason that names the cause; what it did send, the room decoded.
//
// RLIMIT_NPROC is not enforced for root, so as root the client runs as an unprivileged user (nobody)
// under the limit; as another user the limit would count that user's other processes, so those
// cases are skipped there. ASan reserves terabytes of address space, so the address-space cases only
// run in builds without it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <termios.h>

#include <cstring>
#include <regex>

#include "harness.h"
#include "quorvelin/base/unique_fd.h"

namespace {

using namespace quorvelin::e2e;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

constexpr uid_t kNobody = 65534;

// The room's latest per-second summary counts decoded pictures: the share is under way.
bool room_decodes(const Room& room) {
  for (const auto& l : lines_starting(log_lines(room.process->out()), "media: connected 1 "))
    if (field(l.text, "decoded").value_or(0) > 0) return true;
  return false;
}

struct Limits {
  std::optional<rlim_t> address_space = std::nullopt;  // bytes
  std::optional<rlim_t> descriptors = std::nullopt;
  std::optional<rlim_t> processes = std::nullopt;  // applied after becoming nobody
};

// The client, in a process group of its own, under `limits`. Standard output goes to `out_fd` when
// one is given (a pipe), else to a file; standard error to a file. Everything the child does
// between fork and exec is a plain system call.
class Client {
 public:
  Client(const Scratch& dir, const std::string& room, const Limits& limits, std::vector<std::string> extra,
         int out_fd = -1)
      : out_path_(dir / "client.out"), err_path_(dir / "client.err") {
    std::vector<std::string> argv{QV_CLIENT_BIN, room, "--code", "123456", "--source", "synthetic"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const int out = out_fd >= 0 ? out_fd : ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::close_range(3, ~0U, 0);  // the limit counts what the test process holds otherwise
      auto limit = [](int resource, rlim_t value) {
        const rlimit l{value, value};
        if (::setrlimit(resource, &l) != 0) ::_exit(120);
      };
      if (limits.address_space) limit(RLIMIT_AS, *limits.address_space);
      if (limits.processes) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(121);
        limit(RLIMIT_NPROC, *limits.processes);
      }
      // Last: the descriptors above are still open until exec closes them.
      if (limits.descriptors) limit(RLIMIT_NOFILE, *limits.descriptors);
      ::execv(raw[0], raw.data());
      ::_exit(122);
    }
    if (out_fd < 0) ::close(out);
    ::close(err);
    ::close(in);
  }
  ~Client() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  // The raw wait status once the process has ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  bool ended() { return wait(0ms).has_value(); }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The non-empty lines of a text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

struct Case {
  std::string name;
  Limits limits;
  // The reason a failing end must give (a regular expression searched in the one line).
  const char* reason;
  std::vector<std::string> extra = {};
};

// Runs one case: the client either ends by itself, or is sent SIGTERM once the room decodes its
// pictures (or after 8 s); it must then end within 5 s.
void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  Scratch dir;
  Room room(dir, {"--media", "--audio"});
  ASSERT_FALSE(room.address.empty()) << room.process->err();
  Client client(dir, room.address, c.limits, c.extra);
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (!client.ended() && !room_decodes(room) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  const bool ended_alone = client.ended();
  if (!ended_alone) client.signal(SIGTERM);
  const auto status = client.wait(5s);
  const auto got = room.finish();
  ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM\n" << client.out() << client.err();
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << client.out() << client.err();
  const int code = WEXITSTATUS(*status);
  const auto err = lines_of(client.err());
  const auto out = lines_of(client.out());
  if (code == 1) {
    ASSERT_EQ(err.size(), 1u) << client.err();
    EXPECT_TRUE(std::regex_search(err[0], std::regex(c.reason))) << err[0];
  } else {
    EXPECT_EQ(code, 0) << client.out() << client.err();
    EXPECT_FALSE(ended_alone) << "a share that was not stopped ended with success: " << client.out();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "stopped");
  }
  // Whatever reached the room was whole: every picture it got decoded.
  const auto finals = lines_starting(got, "media: final ");
  if (!finals.empty()) {
    EXPECT_EQ(field(finals.back().text, "undecodable").value_or(-1), 0) << finals.back().text;
  }
  if (code == 0) {
    // Stopped: the room heard the bye, and pictures, when the share got as far as sending them.
    EXPECT_NE(find_line(got, "got Bye"), -1) << "the room heard no bye\nclient:\n"
                                             << client.out() << "room:\n"
                                             << room.process->out();
    if (client.out().find("media connected; sharing") != std::string::npos) {
      ASSERT_FALSE(finals.empty());
      EXPECT_GT(field(finals.back().text, "decoded").value_or(0), 0) << finals.back().text << "\n" << client.out();
    }
  }
}

constexpr rlim_t MiB = rlim_t{1} << 20;

std::string fmt_name(const char* before, rlim_t value, const char* after) {
  return before + std::to_string(value) + after;
}

// ulimit -v: the limit falls at a different step each time (TLS set-up, the synthetic screen, the
// converter's planes, the encoder, the media thread); each is "out of memory" or a thread refused.
TEST(FaultMatrix, AddressSpaceLimits) {
  if (kAsan) GTEST_SKIP() << "ASan reserves more address space than any of these limits";
  for (rlim_t m : {80, 100, 150, 200, 300})
    run_case({fmt_name("ulimit -v ", m, "M"),
              {.address_space = m * MiB},
              "out of memory|can't start (a|the \\w+) thread|[Mm]emory allocation"});
}

// ulimit -n: from the signal watch to the control runtime, the room's socket, the media socket,
// libsrtp's crypto backend and past it.
TEST(FaultMatrix, DescriptorLimits) {
  for (rlim_t n : {4, 5, 6, 8, 9, 10, 12, 16})
    run_case({fmt_name("ulimit -n ", n, ""),
              {.descriptors = n},
              "out of file descriptors|Too many open files|can't watch for signals"});
}

// ulimit -u: the share thread, the control thread, Asio's resolver thread, the media thread.
TEST(FaultMatrix, ThreadLimits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as nobody, where RLIMIT_NPROC holds";
  for (rlim_t u : {1, 2, 3, 4, 5, 6, 8})
    run_case({fmt_name("ulimit -u ", u, ""), {.processes = u}, "can't start (a|the \\w+) thread"});
}

// A display name the room's frame limit cannot carry is refused before connecting, by its cause.
TEST(FaultMatrix, OverlongName) {
  run_case(
      {"--name of 100000 characters", {}, "^not paired: the name is too long", {"--name", std::string(100000, 'n')}});
}

// Standard output is a pipe that is full and never read: the share still runs (the room decodes
// its pictures), SIGTERM still stops it, and the room hears the bye.
TEST(FaultMatrix, UnreadOutputPipe) {
  Scratch dir;
  Room room(dir, {"--media", "--audio"});
  ASSERT_FALSE(room.address.empty()) << room.process->err();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const quorvelin::base::UniqueFd read_end(fds[0]);
  quorvelin::base::UniqueFd write_end(fds[1]);
  ASSERT_GT(::fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 0);
  ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'x');
  ASSERT_EQ(::write(write_end.get(), fill.data(), fill.size()), 4096);
  ::fcntl(write_end.get(), F_SETFL, 0);
  Client client(dir, room.address, {}, {}, write_end.get());
  write_end.reset();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!client.ended() && !room_decodes(room) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(client.ended()) << client.err();
  ASSERT_TRUE(room_decodes(room)) << "no picture reached the room while the output was blocked";
  client.signal(SIGTERM);
  const auto status = client.wait(5s);
  const auto got = room.finish();
  ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << client.err();
  EXPECT_NE(find_line(got, "got State { state: NotSharing }"), -1);
  EXPECT_NE(find_line(got, "got Bye"), -1);
}

// What a stop during start-up may take, from SIGTERM to the process's end: the waits look for Stop
// every 100 ms, the steps between them are short and Stop is taken after each, then the bye gets
// its second at most. A start-up step that ignores Stop for seconds (a library start on a thread
// without an arena under ulimit -v, which cost a hundred times more) misses it.
constexpr auto kStopPromise = 2s;

// Where a start-up is stopped: the room, and the line that shows the client has got there (in the
// client's output or the room's). Each room holds the client at a wait after the step (the offer goes
// unanswered, or the media never connects), so a client that is quicker than the test's look at its
// output is still running when the signal comes.
struct Step {
  const char* name;
  std::vector<std::string> room;
  const char* line;
  bool room_line;
  bool bye;  // whether the room must hear a bye: always once paired
};

// SIGTERM at each step of start-up, without a limit and under ulimit -v 150M: the client ends
// within the promise, by its status, with "stopped", and says bye once paired.
TEST(FaultMatrix, StopAtEachStartUpStep) {
  // The keep-awake assertion is refused (no bus, no display), so its line marks the media sender.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const std::string silent = std::string("python3 ") + QV_E2E_DIR + "/silent_answerer.py";
  const std::vector<Step> steps = {
      {"pairing", {"--behaviour", "silent-after-hello"}, "got hello", true, false},
      {"keep-awake", {"--audio"}, "capturing ", false, true},
      {"media sender", {"--audio"}, "can't keep the computer awake", false, true},
      {"offer", {"--audio"}, "media from udp ", false, true},
      {"answer wait", {"--audio"}, "got offer", true, true},
      {"media wait", {"--audio", "--media-command", silent}, "peer: check received", true, true},
  };
  std::vector<std::optional<rlim_t>> limits{std::nullopt};
  if (!kAsan) limits.push_back(150 * MiB);
  for (const auto& limit : limits) {
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(step.name) + (limit ? ", ulimit -v 150M" : ", no limit"));
      Scratch dir;
      Room room(dir, step.room);
      ASSERT_FALSE(room.address.empty()) << room.process->err();
      Client client(dir, room.address, {.address_space = limit}, {});
      const auto seen = [&] {
        return (step.room_line ? room.process->out() : client.out()).find(step.line) != std::string::npos;
      };
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!seen() && !client.ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(seen()) << "never got to the step\n" << client.out() << client.err();
      ASSERT_FALSE(client.ended()) << client.out() << client.err();
      client.signal(SIGTERM);
      const auto sent = std::chrono::steady_clock::now();
      const auto status = client.wait(30s);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
      const auto got = room.finish();
      std::printf("stopped at %s%s: ended %lld ms after SIGTERM\n", step.name, limit ? " under ulimit -v 150M" : "",
                  static_cast<long long>(took.count()));
      ASSERT_TRUE(status.has_value()) << "still running 30 s after SIGTERM\n" << client.out() << client.err();
      ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << client.out();
      EXPECT_LE(took, kStopPromise) << "SIGTERM took " << took.count() << " ms\n" << client.out() << client.err();
      EXPECT_EQ(WEXITSTATUS(*status), 0) << client.out() << client.err();
      const auto out = lines_of(client.out());
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back(), "stopped") << client.out();
      if (step.bye) {
        EXPECT_NE(find_line(got, "got Bye"), -1) << "the room heard no bye";
      }
    }
  }
}

// Ctrl-\ on the terminal: SIGQUIT ends the client as it always did, but the terminal gets its
// echo and line mode back first.
TEST(FaultMatrix, QuitKeyRestoresTheTerminal) {
  Scratch dir;
  Room room(dir, {"--media", "--audio"});
  ASSERT_FALSE(room.address.empty()) << room.process->err();
  Terminal client({QV_CLIENT_BIN, room.address, "--code", "123456", "--source", "synthetic"});
  ASSERT_TRUE(client.started());
  // Single-key mode is on once the client runs.
  ASSERT_TRUE(client.wait_until(
      [&](const std::string& seen) {
        return (client.local_modes() & ECHO) == 0 && seen.find("pairing") != std::string::npos;
      },
      10s))
      << "no single-key mode: " << client.seen();
  ASSERT_TRUE(client.type(0x1c));
  const auto status = client.wait(5s);
  ASSERT_TRUE(status) << "Ctrl-\\ did not end the client";
  room.finish();
  EXPECT_EQ(*status, 128 + SIGQUIT);
  const tcflag_t after = client.local_modes();
  EXPECT_NE(after & ECHO, 0u) << "echo left off";
  EXPECT_NE(after & ICANON, 0u) << "line mode left off";
}

}  // namespace
