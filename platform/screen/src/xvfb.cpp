#include "quorvelin/screen/xvfb.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace quorvelin::screen {
namespace {

bool alive(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

std::expected<std::unique_ptr<Xvfb>, std::string> Xvfb::start(const std::string& geometry) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) return std::unexpected("Xvfb is not installed");
  // A number of our own, away from the ones people and other test programs usually take.
  int number = 200 + int(getpid() % 600);
  std::string why = "no free display number";
  for (int attempt = 0; attempt < 8; ++attempt, number += 7) {
    if (access(fmt::format("/tmp/.X{}-lock", number).c_str(), F_OK) == 0) continue;
    const std::string name = fmt::format(":{}", number);
    const pid_t pid = fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp", "-noreset",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once its socket accepts; give up after 10 s.
    const std::string socket = fmt::format("/tmp/.X11-unix/X{}", number);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && alive(pid)) {
      struct stat st;
      if (stat(socket.c_str(), &st) == 0) {
        std::unique_ptr<Xvfb> server(new Xvfb(pid, name));
        if (server->run("xdpyinfo >/dev/null 2>&1") == 0) return server;
        server->pid_ = -1;  // keep trying with the same process
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (alive(pid)) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      why = "Xvfb did not become ready within 10 s";
    } else {
      why = fmt::format("Xvfb exited at once on {}", name);
    }
  }
  return std::unexpected(why);
}

Xvfb::~Xvfb() { kill(); }

void Xvfb::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (alive(pid_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (alive(pid_)) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

int Xvfb::run(const std::string& command) const {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("DISPLAY", name_.c_str(), 1);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorvelin::screen
