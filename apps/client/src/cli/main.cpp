// quorvelin-client: share this screen with a room from a terminal.
// The share runs on its own thread ("share"); this thread turns signals and keys into commands:
// SIGINT and SIGTERM stop the share, and on a terminal the keys q, a and v stop it, toggle the sound
// and toggle optimize for video, without waiting for Enter.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quorvelin/base/thread.h"
#include "quorvelin/client/log.h"
#include "quorvelin/client/options.h"
#include "quorvelin/client/share.h"

namespace {

using namespace quorvelin;
using namespace quorvelin::client;

// The terminal's mode before single-key mode, for the signal handlers below.
termios saved_mode{};
volatile sig_atomic_t terminal_raw = 0;

// Signals that end the process where it stands (Ctrl-\\, a closed terminal, a crash): the terminal
// gets its mode back first, then the signal does what it would have done.
constexpr std::array kFatalSignals{SIGQUIT, SIGHUP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

void restore_terminal_and_end(int sig) {
  if (terminal_raw != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  ::raise(sig);  // the handler was reset on entry, so this is the signal's own action
}

// The terminal in single-key mode while the share runs; restored on every way out of main and by
// the signals that would end the process without it.
class RawTerminal {
 public:
  RawTerminal() {
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
    struct sigaction action {};
    action.sa_handler = &restore_terminal_and_end;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
    termios raw = saved_mode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminal_raw = 1;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    if (!active_) terminal_raw = 0;
  }
  ~RawTerminal() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    terminal_raw = 0;
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

std::optional<Command> command_for_key(char key) {
  switch (key) {
    case 'q': return command::Stop{};
    case 'a': return command::ToggleAudio{};
    case 'v': return command::ToggleOptimizeVideo{};
    default: return std::nullopt;
  }
}

// Writes one line, waiting at most `limit` in all for the output to take it: a terminal or pipe
// that nobody reads must not keep the process from ending.
void write_line(int fd, const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(1)) {
  const std::string line = text + "\n";
  const auto until = std::chrono::steady_clock::now() + limit;
  const int flags = ::fcntl(fd, F_GETFL);
  size_t done = 0;
  while (done < line.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd out{fd, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&out, 1, static_cast<int>(left.count())) != 1) return;
    // Write no more than the output can take now, unless it was made non-blocking by its owner.
    const size_t chunk = flags >= 0 && (flags & O_NONBLOCK) != 0 ? line.size() - done
                                                                 : std::min<size_t>(line.size() - done, PIPE_BUF);
    const ssize_t n = ::write(fd, line.data() + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The options, or the status to leave with: 0 after the help, 2 after a usage error.
std::expected<Options, int> read_options(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_options(args);
  if (parsed) return std::move(*parsed);
  // The help is the parser's answer to --help; anything else is a usage error.
  if (parsed.error() == options_help()) {
    write_line(STDOUT_FILENO, parsed.error());
    return std::unexpected(0);
  }
  write_line(STDERR_FILENO, parsed.error());
  return std::unexpected(2);
}

// SIGINT and SIGTERM, which stop the share: blocked before anything of this program runs (before
// the libraries' own start-up and main), so from then on they wait for the signal descriptor instead
// of ending the process, and a stop at any moment ends it by its status with a line.
sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

void block_stop_signals(int, char**, char**) {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Run by the loader once the program is loaded, before any constructor.
[[gnu::used, gnu::section(".preinit_array")]] void (*block_before_start)(int, char**, char**) = &block_stop_signals;

// What wakes this thread: a stop signal, or the share thread's end.
struct Wakeups {
  int signal_fd = -1;
  int done_fd = -1;
};

// Signals arrive on a descriptor instead of interrupting whichever thread runs; every thread made
// from here on inherits the mask. A broken pipe on the output is not worth dying for.
std::optional<Wakeups> watch_signals() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const Wakeups w{.signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC), .done_fd = ::eventfd(0, EFD_CLOEXEC)};
  if (w.signal_fd < 0 || w.done_fd < 0) return std::nullopt;
  return w;
}

// Runs the share on its own thread; `outcome` is set before `done_fd` is signalled.
std::thread start_share(const Options& options, const base::Receiver<Command>& commands,
                        std::optional<share::Outcome>& outcome, int done_fd) {
  return std::thread([&options, &commands, &outcome, done_fd] {
    pthread_setname_np(pthread_self(), "share");
    const EventCallback ignore = [](Event) {};
    try {
      outcome = share::pair_and_share(options, commands, ignore);
    } catch (const std::exception& e) {
      outcome = std::unexpected(share::Error(base::failure_text(e, "")));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(done_fd, &one, sizeof one);
  });
}

// Turns signals and keys into commands until the share thread ends.
void relay_commands(const Wakeups& wakeups, const base::Sender<Command>& commands) {
  RawTerminal terminal;
  bool keys = terminal.active();
  for (;;) {
    pollfd fds[3] = {{wakeups.done_fd, POLLIN, 0}, {wakeups.signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, keys ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(wakeups.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        commands.send(command::Stop{});
    }
    if (keys && fds[2].revents != 0) {
      char key = 0;
      const ssize_t n = ::read(STDIN_FILENO, &key, 1);
      if (n <= 0) {
        keys = false;  // the end of input is not a stop
      } else if (auto c = command_for_key(key)) {
        commands.send(*c);
      }
    }
  }
}

// The last line comes after every log line, but an output that nobody reads gets a second at most:
// the process ends either way. Returns the exit status.
int report_outcome(const share::Outcome& outcome) {
  constexpr auto kLastWrite = std::chrono::seconds(1);
  if (outcome) {
    log_plain(*outcome);
    (void)log_flush(kLastWrite);
    return 0;
  }
  (void)log_flush(kLastWrite);
  write_line(STDERR_FILENO, outcome.error().to_string(), kLastWrite);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A stop that comes while the options are read or the libraries start waits on the descriptor
  // and reaches the share as its first command.
  const auto wakeups = watch_signals();
  if (!wakeups) {
    write_line(STDERR_FILENO, "can't watch for signals");
    return 1;
  }
  const auto options = read_options(argc, argv);
  if (!options) return options.error();
  // On this thread, whose malloc arena is always there: see init_process.
  share::init_process();

  auto [commands_tx, commands_rx] = base::channel<Command>();
  std::optional<share::Outcome> outcome;
  std::thread sharing;
  try {
    sharing = start_share(*options, commands_rx, outcome, wakeups->done_fd);
  } catch (const std::system_error& e) {
    write_line(STDERR_FILENO, fmt::format("can't start the share thread: {}", e.code().message()));
    return 1;
  }
  relay_commands(*wakeups, commands_tx);
  sharing.join();

  const int status = report_outcome(*outcome);
  // The control thread may still be closing its connection: leave without running the destructors
  // of objects it may be using.
  std::fflush(stdout);
  std::_Exit(status);
}
