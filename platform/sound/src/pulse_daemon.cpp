#include "quorvelin/sound/pulse_daemon.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>

#include "quorvelin/base/spawn.h"

extern char** environ;

namespace quorvelin::sound::testing {

namespace {

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

struct SimpleFree {
  void operator()(pa_simple* s) const noexcept { pa_simple_free(s); }
};

pid_t spawn(std::vector<std::string> args, const std::string& log) {
  base::SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(actions.get(), 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  auto argv = argv_of(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start() {
  char templ[] = "/tmp/quorvelin-pulse-XXXXXX";
  if (!mkdtemp(templ)) return std::unexpected(std::string("no scratch folder"));
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon());
  daemon->dir_ = templ;
  const std::string& d = daemon->dir_;
  for (const char* sub : {"/home", "/run", "/state"}) std::filesystem::create_directories(d + sub);
  daemon->server_ = "unix:" + d + "/native";
  setenv("HOME", (d + "/home").c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", (d + "/run").c_str(), 1);
  setenv("PULSE_STATE_PATH", (d + "/state").c_str(), 1);
  setenv("PULSE_SERVER", daemon->server_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

  daemon->pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                        "--log-target=file:" + d + "/pa.log", "-L",
                        "module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=" + d + "/native",
                        "-L",
                        std::string("module-null-sink sink_name=") + kSink + " rate=48000 channels=2 format=float32le"},
                       d + "/daemon.out");
  if (daemon->pid_ < 0) {
    return std::unexpected(std::string("pulseaudio could not be run"));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(daemon->pid_, &status, WNOHANG) == daemon->pid_) {
      daemon->pid_ = -1;
      return std::unexpected(std::string("pulseaudio exited at start (see its log)"));
    }
    if (daemon->pactl({"info"}) && daemon->pactl({"set-default-sink", kSink})) return daemon;
    usleep(100 * 1000);
  }
  return std::unexpected(std::string("pulseaudio did not answer within 15 s"));
}

bool PulseDaemon::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"pactl", "--server=" + server_};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = spawn(all, dir_ + "/pactl.out");
  return pid >= 0 && wait_exit(pid) == 0;
}

void PulseDaemon::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(20 * 1000);
  }
  pid_ = -1;
}

PulseDaemon::~PulseDaemon() {
  stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

TonePlayer::TonePlayer(std::string sink, double left_hz, double right_hz)
    : sink_(std::move(sink)), left_hz_(left_hz), right_hz_(right_hz), thread_([this] { run(); }) {}

TonePlayer::~TonePlayer() {
  quit_ = true;
  thread_.join();
}

void TonePlayer::run() {
  pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = 48000 * 8 / 20;  // 50 ms of playback buffer keeps quitting quick
  attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  const std::unique_ptr<pa_simple, SimpleFree> s(pa_simple_new(nullptr, "quorvelin-test-tone", PA_STREAM_PLAYBACK,
                                                               sink_.c_str(), "tone", &sample_format, nullptr, &attr,
                                                               &error));
  if (!s) {
    failed_ = true;
    return;
  }
  std::vector<float> chunk(2 * 480);
  uint64_t n = 0;
  while (!quit_) {
    for (size_t i = 0; i < 480; ++i, ++n) {
      const double t = 2 * std::numbers::pi * static_cast<double>(n) / 48000.0;
      chunk[2 * i] = static_cast<float>(0.5 * std::sin(left_hz_ * t));
      chunk[2 * i + 1] = static_cast<float>(0.5 * std::sin(right_hz_ * t));
    }
    if (pa_simple_write(s.get(), chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
      failed_ = true;
      break;
    }
  }
}

}  // namespace quorvelin::sound::testing
