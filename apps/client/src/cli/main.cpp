// quorvelin-client: share this screen with a room from a terminal.
// The share runs on its own thread ("share"); this thread turns signals and keys into commands:
// SIGINT and SIGTERM stop the share, and on a terminal the keys q, a and v stop it, toggle the sound
// and toggle optimize for video, without waiting for Enter.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvelin/client/options.h"
#include "quorvelin/client/share.h"

namespace {

using namespace quorvelin;
using namespace quorvelin::client;

// The terminal in single-key mode while the share runs; restored on every way out of main.
class RawTerminal {
 public:
  RawTerminal() {
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  bool active() const { return active_; }

 private:
  termios saved_{};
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

void write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_options(args);
  if (!parsed) {
    // The help is the parser's answer to --help; anything else is a usage error.
    if (parsed.error() == options_help()) {
      write_line(STDOUT_FILENO, parsed.error());
      return 0;
    }
    write_line(STDERR_FILENO, parsed.error());
    return 2;
  }
  const Options options = std::move(*parsed);

  // Signals arrive on a descriptor instead of interrupting whichever thread runs; every thread made
  // from here on inherits the mask. A broken pipe on the output is not worth dying for.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  const int done_fd = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd < 0 || done_fd < 0) {
    write_line(STDERR_FILENO, "can't watch for signals");
    return 1;
  }

  auto [commands_tx, commands_rx] = base::channel<Command>();
  std::optional<share::Outcome> outcome;
  std::thread sharing;
  try {
    sharing = std::thread([&] {
      pthread_setname_np(pthread_self(), "share");
      const EventCallback ignore = [](Event) {};
      outcome = share::pair_and_share(options, commands_rx, ignore);
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(done_fd, &one, sizeof one);
    });
  } catch (const std::system_error&) {
    write_line(STDERR_FILENO, "can't start the share thread");
    return 1;
  }

  {
    RawTerminal terminal;
    bool keys = terminal.active();
    for (;;) {
      pollfd fds[3] = {{done_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      if (::poll(fds, keys ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        signalfd_siginfo info{};
        if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          commands_tx.send(command::Stop{});
      }
      if (keys && fds[2].revents != 0) {
        char key = 0;
        const ssize_t n = ::read(STDIN_FILENO, &key, 1);
        if (n <= 0) {
          keys = false;  // the end of input is not a stop
        } else if (auto c = command_for_key(key)) {
          commands_tx.send(*c);
        }
      }
    }
  }
  sharing.join();

  int status = 0;
  if (*outcome) {
    write_line(STDOUT_FILENO, **outcome);
  } else {
    write_line(STDERR_FILENO, outcome->error().to_string());
    status = 1;
  }
  // The control thread may still be closing its connection: leave without running the destructors
  // of objects it may be using.
  std::fflush(stdout);
  std::_Exit(status);
}
