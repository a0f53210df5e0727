#include "quorvelin/screen/xvfb.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "xcb_handles.h"

namespace quorvelin::screen {
namespace {

bool alive(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// True once a client can connect to the display.
bool answers(const std::string& name) { return !xcb_connection_has_error(xcb::connect(name.c_str(), nullptr).get()); }

std::string lock_path(int number) { return fmt::format("/tmp/.X{}-lock", number); }

// A server stopped with SIGKILL cannot remove its lock file; remove it for it, if it is still its.
void remove_lock(int number, pid_t pid) {
  const std::string path = lock_path(number);
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return;
  long owner = 0;
  const bool read = std::fscanf(f, "%ld", &owner) == 1;
  std::fclose(f);
  if (read && owner == long(pid)) unlink(path.c_str());
}

// Stops the server: SIGTERM lets it clean up after itself; SIGKILL after 5 s.
void stop_server(pid_t pid, int number) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (alive(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (alive(pid)) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    remove_lock(number, pid);
  }
}

}  // namespace

std::expected<std::unique_ptr<Xvfb>, std::string> Xvfb::start(const std::string& geometry) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) return std::unexpected("Xvfb is not installed");
  // A number of our own, away from the ones people and other test programs usually take.
  int number = 200 + int(getpid() % 600);
  std::string why = "no free display number";
  for (int attempt = 0; attempt < 8; ++attempt, number += 7) {
    if (access(lock_path(number).c_str(), F_OK) == 0) continue;
    const std::string name = fmt::format(":{}", number);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) {
      // The server goes with the test that started it, even when that test is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      // Only the abstract socket: a socket file would need /tmp/.X11-unix, which the server
      // creates and never removes.
      execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp", "-nolisten",
            "unix", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once a client gets in; give up after 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && alive(pid)) {
      if (answers(name)) return std::unique_ptr<Xvfb>(new Xvfb(pid, number, name));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (alive(pid)) {
      stop_server(pid, number);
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
  stop_server(pid_, number_);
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

void Painter::Disconnect::operator()(xcb_connection_t* c) const { xcb::Disconnect{}(c); }

Painter::Painter(const std::string& display) {
  int n = 0;
  conn_.reset(xcb_connect(display.c_str(), &n));
  if (xcb_connection_has_error(conn_.get())) return;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_.get())).data->root;
  gc_ = xcb_generate_id(conn_.get());
  xcb_create_gc(conn_.get(), gc_, root_, 0, nullptr);
}

bool Painter::ok() const { return !xcb_connection_has_error(conn_.get()); }

// Returns once the server has carried out everything sent before.
void Painter::sync() {
  const xcb::Owned<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(conn_.get(), xcb_get_input_focus(conn_.get()), nullptr));
}

void Painter::fill(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
  xcb_change_gc(conn_.get(), gc_, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t r{x, y, w, h};
  xcb_poly_fill_rectangle(conn_.get(), root_, gc_, 1, &r);
  sync();
}

void Painter::fill_at_once(const std::vector<Fill>& fills) {
  xcb_grab_server(conn_.get());
  for (const Fill& f : fills) {
    xcb_change_gc(conn_.get(), gc_, XCB_GC_FOREGROUND, &f.rgb);
    const xcb_rectangle_t r{f.x, f.y, f.w, f.h};
    xcb_poly_fill_rectangle(conn_.get(), root_, gc_, 1, &r);
  }
  xcb_ungrab_server(conn_.get());
  sync();
}

std::vector<uint32_t> Painter::read(int16_t x, int16_t y, uint16_t w, uint16_t h) {
  std::vector<uint32_t> out;
  xcb_connection_t* c = conn_.get();
  const xcb::Owned<xcb_get_image_reply_t> reply(
      xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, w, h, ~0u), nullptr));
  if (!reply) return out;
  if (size_t(xcb_get_image_data_length(reply.get())) == size_t(w) * h * 4) {
    out.resize(size_t(w) * h);
    std::memcpy(out.data(), xcb_get_image_data(reply.get()), out.size() * 4);
    for (auto& p : out) p |= 0xff000000u;
  }
  return out;
}

uint32_t Painter::atom(const std::string& name) {
  xcb_connection_t* c = conn_.get();
  const xcb::Owned<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.c_str()), nullptr));
  return r ? r->atom : 0;
}

}  // namespace quorvelin::screen
