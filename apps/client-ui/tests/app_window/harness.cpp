/*
 * Starts and ends the processes the window tests run under, talks to them, and reads window facts
 * from the X server. Child underlies everything spawned: XServer wraps one for Xvfb, Driver wraps
 * one for WebKitWebDriver and sends WebDriver commands through a small loopback HTTP client, and
 * run_tool wraps one per external tool. A Driver needs a display first, because the environment
 * from app_environment names it. Its start must succeed before any command, since every command
 * path is built from the session id. The X helpers open a display connection per call and close it
 * on return, so they keep no state between calls.
 */
#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "quorvelin/base/ascii.h"
#include "quorvelin/base/unique_fd.h"

extern char** environ;

namespace quorvelin::window_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Scratch::Scratch() {
  // mkdtemp replaces the trailing X's in place, so the string then holds the created folder's
  // name; on failure path_ stays empty, which the tests check.
  std::string t = (fs::temp_directory_path() / "quorvelin-window.XXXXXX").string();
  if (mkdtemp(t.data())) path_ = t;
}

Scratch::~Scratch() {
  std::error_code ec;
  // Errors go into ec so the destructor never throws; an empty path means nothing was created.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

bool Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const fs::path& output, int keep_fd) {
  // Helpers that outlive their parents come back to this process, which reaps them in stop().
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The child's environment is every inherited entry whose key `env` does not name, then each pair
  // of `env`. For example, env {DISPLAY=:5} drops the inherited DISPLAY and appends DISPLAY=:5.
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    if (!env.contains(key)) entries.push_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  // args and envp point into argv and entries, which stay alive until execvpe has used them.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Opened before fork so a failure is reported without a child. O_APPEND lets stdout and stderr
  // share the file, and O_CLOEXEC closes this descriptor at exec once dup2 has copied it to 1 and
  // 2.
  const base::UniqueFd out(open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out) return false;
  pid_ = fork();
  if (pid_ == 0) {
    // Both child and parent set the group, so it exists whichever runs first, and stop() can
    // signal it as the negative pid.
    setpgid(0, 0);
    dup2(out.get(), 1);
    dup2(out.get(), 2);
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    // Clearing FD_CLOEXEC lets this one descriptor survive exec, as Xvfb's -displayfd needs.
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec fails. 127 is the shell's code for a command that could not run, and
    // _exit skips this copy's atexit handlers and stdio buffers.
    _exit(127);
  }
  if (pid_ < 0) return false;
  setpgid(pid_, pid_);
  return true;
}

void Child::stop() {
  if (pid_ <= 0) return;
  const pid_t group = pid_;
  // TERM first so the group may end on its own; the loop below reaps for up to 3 s.
  kill(-group, SIGTERM);
  const auto deadline = Clock::now() + 3s;
  bool leader_gone = false;
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t r = waitpid(-group, &status, WNOHANG);
    if (r == group) leader_gone = true;
    // ECHILD means nothing in the group is left to reap, so the wait ends early.
    if (r < 0 && errno == ECHILD) break;
    if (r == 0) std::this_thread::sleep_for(10ms);
  }
  // Whatever survived TERM is killed; the blocking loop reaps until waitpid reports no more
  // children in the group.
  kill(-group, SIGKILL);
  // Reap everything left in the group (helpers come back here as this process is their subreaper).
  while (true) {
    int status = 0;
    const pid_t r = waitpid(-group, &status, 0);
    if (r < 0) break;
  }
  (void)leader_gone;
  // Marks the child as not running, so a second stop() or the destructor returns at once.
  pid_ = -1;
}

// Polls every 5 ms; once the leader has exited, the rest of its group is killed and already-dead
// members are reaped.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      const pid_t group = pid_;
      // The leader is gone; end whatever it left in its group.
      kill(-group, SIGKILL);
      while (waitpid(-group, &status, WNOHANG) > 0) {
      }
      pid_ = -1;
      // Gives the exit code, or 128 plus the signal number as shells report it: a child ended by
      // SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0) break;
    std::this_thread::sleep_for(5ms);
  }
  // On timeout or a failed waitpid, the whole group is ended and reaped, and the caller gets no
  // status.
  stop();
  return std::nullopt;
}

bool XServer::start(const fs::path& dir) {
  int fds[2];
  // Xvfb writes the display number it chose and a newline to the write end. That end's number is
  // passed with -displayfd and kept open across exec through keep_fd.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const base::UniqueFd from_server(fds[0]);
  base::UniqueFd to_us(fds[1]);
  const bool started = child_.start({"Xvfb", "-displayfd", std::to_string(to_us.get()), "-screen", "0", "1280x900x24",
                                     "-nolisten", "tcp", "-noreset"},
                                    {}, dir / "xvfb.log", to_us.get());
  // Only the server may hold the writing end, so its exit ends the read below.
  to_us.reset();
  // Read one byte at a time up to the newline, for at most 10 s; for example, "3\n" gives display
  // ":3".
  std::string number;
  if (started) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      pollfd p{from_server.get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      const ssize_t n = read(from_server.get(), &c, 1);
      // EOF, a read error or the newline ends the read with what has arrived so far.
      if (n <= 0 || c == '\n') break;
      number += c;
    }
  }
  // If nothing was read there is no usable display; child_ still holds the process, and its
  // destructor ends it.
  if (number.empty()) return false;
  display_ = ":" + number;
  return true;
}

// Child::start lays these entries over the test process's environment. Only home is created here.
// TMPDIR and QUORVELIN_TEST_ENGINE_DIR point at dir so the app's files stay in the scratch folder.
std::map<std::string, std::string> app_environment(const fs::path& dir, const std::string& display) {
  fs::create_directories(dir / "home");
  return {{"DISPLAY", display},
          {"HOME", (dir / "home").string()},
          {"XDG_CONFIG_HOME", ""},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"TMPDIR", dir.string()},
          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
          {"NO_AT_BRIDGE", "1"},
          {"MESA_SHADER_CACHE_DISABLE", "true"},
          {"WAYLAND_DISPLAY", ""},
          {"QUORVELIN_TEST_ENGINE_DIR", dir.string()}};
}

namespace {

uint16_t free_port() {
  // sin_port stays 0, so bind lets the kernel pick a free loopback port. The socket closes on
  // return, freeing the port for WebKitWebDriver. The result is 0 when socket, bind or getsockname
  // fails.
  const base::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  return port;
}

// One HTTP/1.1 exchange with Connection: close; the body of the answer, or none.
std::optional<std::string> http(uint16_t port, const std::string& method, const std::string& path,
                                const std::string& body, std::chrono::milliseconds limit, int& status) {
  base::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  std::ostringstream req;
  req << method << " " << path << " HTTP/1.1\r\nHost: 127.0.0.1:" << port << "\r\nConnection: close\r\n";
  // Only POST carries a body and its headers; GET and DELETE send headers alone.
  if (method == "POST")
    req << "Content-Type: application/json; charset=utf-8\r\nContent-Length: " << body.size() << "\r\n";
  req << "\r\n";
  if (method == "POST") req << body;
  const std::string out = req.str();
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test process.
    const ssize_t n = send(s.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  std::string in;
  const auto deadline = Clock::now() + limit;
  bool done = false;
  while (!done && Clock::now() < deadline) {
    pollfd p{s.get(), POLLIN, 0};
    // poll waits 50 ms at a time so the deadline is checked between reads.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(s.get(), buf, sizeof buf, 0);
    if (n <= 0) done = true;
    else in.append(buf, static_cast<size_t>(n));
    // A complete answer with Content-Length needs no close from the server.
    const size_t head_end = in.find("\r\n\r\n");
    if (!done && head_end != std::string::npos) {
      const std::string head = quorvelin::base::to_ascii_lower(std::string_view(in).substr(0, head_end));
      const size_t cl = head.find("content-length:");
      // 15 is the length of "content-length:", and stoul skips the blank after it. With a 40-byte
      // head and length 7, the answer is complete at 40+4+7 = 51 bytes.
      if (cl != std::string::npos && in.size() >= head_end + 4 + std::stoul(head.substr(cl + 15))) done = true;
    }
  }
  s.reset();
  // A timeout before either the close or the full body gives no answer.
  if (!done) return std::nullopt;
  const size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos || in.size() < 12) return std::nullopt;
  // The status code starts at offset 9 of a status line such as "HTTP/1.1 200 OK"; the size check
  // ensures those bytes exist.
  status = std::atoi(in.c_str() + 9);
  const std::string head = quorvelin::base::to_ascii_lower(std::string_view(in).substr(0, head_end));
  std::string payload = in.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string plain;
    size_t at = 0;
    // Each chunk is a hex size line, the data, and CRLF. "5\r\nhello\r\n0\r\n\r\n" gives n=5 and
    // "hello", sets at to 1+2+5+2 = 10, and the 0 chunk then ends the loop.
    while (at < payload.size()) {
      const size_t eol = payload.find("\r\n", at);
      if (eol == std::string::npos) break;
      const size_t n = std::stoul(payload.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      plain += payload.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    payload = plain;
  } else if (const size_t cl = head.find("content-length:"); cl != std::string::npos) {
    // Bytes past the announced length are dropped.
    payload = payload.substr(0, std::stoul(head.substr(cl + 15)));
  }
  return payload;
}

}  // namespace

Driver::~Driver() { stop(); }

bool Driver::start(const fs::path& dir, const std::string& binary, const std::map<std::string, std::string>& env,
                   std::string& why, const std::vector<std::string>& args, std::chrono::seconds session_limit) {
  // The port is free when picked and then handed to the driver on its command line.
  port_ = free_port();
  log_ = dir / "driver.log";
  if (!driver_.start({"WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"}, env, log_)) {
    why = "cannot start WebKitWebDriver";
    return false;
  }
  // /status is polled every 20 ms, with 1 s allowed per request, for up to 10 s, until it answers
  // 200.
  const bool ready = eventually(
      [&] {
        int status = 0;
        auto r = http(port_, "GET", "/status", "", 1s, status);
        return r && status == 200;
      },
      10s);
  if (!ready) {
    why = "WebKitWebDriver did not answer: " + read_text(dir / "driver.log");
    return false;
  }
  // Asks for a session whose browser is `binary` started with `args`. The app starts while this
  // request is pending, so its limit is session_limit rather than the 1 s of the probes.
  const json caps{
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  int status = 0;
  auto r = http(port_, "POST", "/session", caps.dump(), session_limit, status);
  if (!r) {
    why = "no session in time: " + read_text(dir / "driver.log");
    return false;
  }
  // Parsed without exceptions: malformed text yields a discarded value, which has no "value"
  // member and so is reported as refused.
  const json answer = json::parse(*r, nullptr, false);
  if (status != 200 || !answer.contains("value") || !answer["value"].contains("sessionId")) {
    why = "session refused: " + *r;
    return false;
  }
  // session_ is set only on success; stop() and command() rely on it.
  session_ = answer["value"]["sessionId"].get<std::string>();
  return true;
}

void Driver::stop() {
  // DELETE is sent only when a session exists. Its answer is ignored, and the driver process is
  // stopped either way.
  if (!session_.empty()) {
    int status = 0;
    http(port_, "DELETE", "/session/" + session_, "", 5s, status);
    session_.clear();
  }
  driver_.stop();
}

std::optional<json> Driver::command(const std::string& method, const std::string& path,
                                    const std::optional<json>& body) {
  int status = 0;
  // Every path is relative to the session, so start() must have succeeded first. The body goes on
  // the wire only with POST.
  auto r = http(port_, method, "/session/" + session_ + path, body ? body->dump() : "", 15s, status);
  if (!r) {
    last_error = method + " " + path + ": no answer";
    return std::nullopt;
  }
  json answer = json::parse(*r, nullptr, false);
  // A non-200 status, unparseable text or a missing value are all failures, and the raw answer is
  // kept in last_error.
  if (status != 200 || answer.is_discarded() || !answer.contains("value")) {
    last_error = method + " " + path + ": " + std::to_string(status) + " " + *r;
    // The session is gone only when a process under it ended (the app, its page's or its network
    // process); a page that is slow to answer keeps it. What the app logged says which, also where
    // a test does not print the error.
    if (status == 404 && answer.is_object() && answer["value"].is_object() &&
        answer["value"].value("error", "") == "invalid session id")
      std::fputs(("WebDriver session lost at " + last_error + "\nthe app's log:\n" + read_text(log_) + "\n").c_str(),
                 stderr);
    return std::nullopt;
  }
  return answer["value"];
}

std::optional<json> Driver::run(const std::string& script, const json& args) {
  // The page runs `script` as a function body with `args`; whatever it returns comes back as the
  // value.
  return command("POST", "/execute/sync", json{{"script", script}, {"args", args}});
}

std::optional<std::string> Driver::element(const std::string& css) {
  auto v = command("POST", "/element", json{{"using", "css selector"}, {"value", css}});
  if (!v || !v->is_object() || v->empty()) return std::nullopt;
  // The answer is an object whose first member's value is taken as the element id.
  return v->begin().value().get<std::string>();
}

bool Driver::click(const std::string& css) {
  auto id = element(css);
  // The optional answer converts to bool, so any answered command counts as success, whatever its
  // value.
  return id && command("POST", "/element/" + *id + "/click", json::object());
}

bool Driver::type(const std::string& css, const std::string& text) {
  auto id = element(css);
  return id && command("POST", "/element/" + *id + "/value", json{{"text", text}});
}

bool Driver::navigate(const std::string& url) { return command("POST", "/url", json{{"url", url}}).has_value(); }

bool Driver::screenshot(const fs::path& file) {
  // The screenshot is the last painted frame: let the page paint what the DOM holds now.
  command("POST", "/execute/async",
          json{{"script",
                "const done = arguments[arguments.length - 1];"
                "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));"},
               {"args", json::array()}});
  // The value is the page image as base64 text.
  auto v = command("GET", "/screenshot");
  if (!v || !v->is_string()) return false;
  const std::string b64 = v->get<std::string>();
  // Room for the decoded bytes: every 4 characters give 3, plus slack.
  std::string png(b64.size() / 4 * 3 + 3, '\0');
  // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' removes one. For example, 8
  // characters ending "==" decode to 6, trimmed to 4.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return false;
  size_t size = static_cast<size_t>(n);
  if (b64.size() >= 1 && b64.back() == '=') --size;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --size;
  png.resize(size);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << png;
  // A PNG file starts with one byte and then "PNG", so bytes 1 to 3 confirm the decode. The file
  // has already been written when this is checked.
  return png.size() > 8 && png.compare(1, 3, "PNG") == 0;
}

bool Driver::wait_until(const std::string& script, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        // Boolean() makes any truthy result count. A failed command or a non-boolean value counts
        // as false and is retried every 20 ms.
        auto v = run("return Boolean(" + script + ");");
        return v && v->is_boolean() && v->get<bool>();
      },
      limit);
}

namespace {

// Deleters so display connections and Xlib-allocated buffers are released on every return path.
struct CloseDisplay {
  void operator()(Display* dpy) const noexcept { XCloseDisplay(dpy); }
};
struct XFreeData {
  void operator()(void* data) const noexcept { XFree(data); }
};

// Windows come and go while the tests look at them (pop-ups, the app closing); Xlib's default
// handler would end the whole test process, leaving its servers behind, on the first BadWindow.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Display* open_display(const std::string& display) {
  // The handler is process-wide, set on each call before the connection opens.
  XSetErrorHandler(&ignore_x_error);
  return XOpenDisplay(display.c_str());
}

// The mapped top-level window titled `title`, or 0.
Window find_window(Display* dpy, const std::string& title) {
  // Only direct children of the root are checked, in the order XQueryTree lists them. The first
  // whose WM_NAME equals `title` exactly and is viewable wins.
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  Window target = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    const std::unique_ptr<Window, XFreeData> owned_children(children);
    for (unsigned i = 0; i < count && !target; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name) {
        const std::unique_ptr<char, XFreeData> owned_name(name);
        XWindowAttributes attrs;
        if (title == name && XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable)
          target = children[i];
      }
    }
  }
  return target;
}

}  // namespace

bool request_close(const std::string& display, const std::string& title, std::string& why) {
  const std::unique_ptr<Display, CloseDisplay> owned_display(open_display(display));
  Display* dpy = owned_display.get();
  if (!dpy) {
    why = "cannot open " + display;
    return false;
  }
  const Window target = find_window(dpy, title);
  if (!target) {
    why = "no mapped window titled " + title;
    return false;
  }
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = target;
  // An ICCCM client message: WM_PROTOCOLS with WM_DELETE_WINDOW in the first slot, the form a
  // window manager uses to ask a client to close a window.
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, target, False, NoEventMask, &e);
  // XSync pushes the event to the server before the display closes on return; it says nothing of
  // how the app reacts.
  XSync(dpy, False);
  return true;
}

bool run_tool(const std::vector<std::string>& argv, const std::string& display, const fs::path& dir, std::string& why,
              std::string* output, std::chrono::milliseconds limit) {
  // Removed first so the log holds only this run's output.
  const fs::path log = dir / "tool.log";
  std::error_code ec;
  fs::remove(log, ec);
  Child tool;
  // Only DISPLAY is added; the tool inherits the rest of this process's environment.
  if (!tool.start(argv, {{"DISPLAY", display}}, log)) {
    why = "cannot start " + argv.front();
    return false;
  }
  const auto status = tool.wait(limit);
  // nullopt (no finish in time) compares unequal to 0, so only a zero exit succeeds. Exit 1 gives
  // "<tool> exited with 1: " followed by the log.
  if (status == 0) {
    if (output) *output = read_text(log);
    return true;
  }
  why = argv.front() + (status ? " exited with " + std::to_string(*status) : " did not finish") + ": " + read_text(log);
  return false;
}

std::optional<Point> window_origin(const std::string& display, const std::string& title) {
  const std::unique_ptr<Display, CloseDisplay> owned_display(open_display(display));
  Display* dpy = owned_display.get();
  if (!dpy) return std::nullopt;
  const Window target = find_window(dpy, title);
  Window child = 0;
  Point p;
  // Translating the window's (0,0) into root coordinates gives its top-left corner on screen.
  if (!target || !XTranslateCoordinates(dpy, target, DefaultRootWindow(dpy), 0, 0, &p.x, &p.y, &child))
    return std::nullopt;
  return p;
}

std::vector<WmIcon> window_icons(const std::string& display, const std::string& title, std::string& why) {
  const std::unique_ptr<Display, CloseDisplay> owned_display(open_display(display));
  Display* dpy = owned_display.get();
  if (!dpy) {
    why = "cannot open " + display;
    return {};
  }
  const Window target = find_window(dpy, title);
  if (!target) {
    why = "no mapped window titled " + title;
    return {};
  }
  // The property is read from offset 0 for up to 2^24 32-bit items, without being deleted, and
  // must have type CARDINAL.
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Xlib hands 32-bit items as longs.
  if (XGetWindowProperty(dpy, target, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1L << 24, False, XA_CARDINAL, &type,
                         &format, &items, &after, &data) != Success ||
      !data) {
    why = "no _NET_WM_ICON";
    return {};
  }
  const std::unique_ptr<unsigned char, XFreeData> owned_data(data);
  // With format 32, each item arrives as a long, so items are read as unsigned long, not uint32_t.
  const auto* v = reinterpret_cast<const unsigned long*>(data);
  std::vector<WmIcon> icons;
  // _NET_WM_ICON holds width, height, then width*height ARGB pixels, repeated per image: one 16x16
  // icon is 2 + 256 = 258 items. Parsing stops at a zero size or an image cut short.
  for (unsigned long at = 0; format == 32 && at + 2 <= items;) {
    WmIcon icon{static_cast<int>(v[at]), static_cast<int>(v[at + 1]), {}};
    const unsigned long n = static_cast<unsigned long>(icon.width) * static_cast<unsigned long>(icon.height);
    if (n == 0 || at + 2 + n > items) break;
    for (unsigned long i = 0; i < n; ++i) icon.argb.push_back(static_cast<uint32_t>(v[at + 2 + i]));
    icons.push_back(std::move(icon));
    at += 2 + n;
  }
  // `why` is set only when no image was read.
  if (icons.empty()) why = "_NET_WM_ICON holds no image";
  return icons;
}

int popups_shown(const std::string& display) {
  const std::unique_ptr<Display, CloseDisplay> owned_display(open_display(display));
  Display* dpy = owned_display.get();
  // -1 separates a display that would not open from a count of 0.
  if (!dpy) return -1;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  int shown = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    const std::unique_ptr<Window, XFreeData> owned_children(children);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      // Override-redirect windows bypass the window manager, as menus and pop-ups do; windows of 1
      // pixel or less in either dimension are not counted.
      if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable && attrs.override_redirect &&
          attrs.width > 1 && attrs.height > 1)
        ++shown;
    }
  }
  return shown;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The predicate runs before the deadline is checked, so it runs at least once even with a zero
  // limit, then every 20 ms.
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing or unreadable file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path output_dir() {
  // QUORVELIN_TEST_OUTPUT_DIR comes from the build. A failed create is ignored and the path is
  // returned anyway.
  const fs::path dir = fs::path(QUORVELIN_TEST_OUTPUT_DIR);
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

}  // namespace quorvelin::window_test
