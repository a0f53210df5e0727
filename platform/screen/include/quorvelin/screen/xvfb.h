#pragma once
// A private Xvfb for tests and benchmarks: started on a free display number of its own, waited for
// with a bounded loop, stopped by its process id. It listens on the abstract socket only, so it
// leaves nothing in /tmp once stopped, and it is stopped when the thread that started it ends.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

struct xcb_connection_t;

namespace quorvelin::screen {

class Xvfb {
 public:
  // Starts `Xvfb :N -screen 0 <geometry>`; the error says why no server came up.
  static std::expected<std::unique_ptr<Xvfb>, std::string> start(const std::string& geometry = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& name() const { return name_; }
  int number() const { return number_; }
  pid_t pid() const { return pid_; }
  // Runs a shell command against this server; its exit status (-1 when it could not run).
  int run(const std::string& command) const;
  // Stops the server now (a client then sees its connection lost).
  void kill();

 private:
  Xvfb(pid_t pid, int number, std::string name) : pid_(pid), number_(number), name_(std::move(name)) {}
  pid_t pid_;
  int number_;
  std::string name_;
};

// A plain X client that draws on the root window and reads it back with GetImage.
class Painter {
 public:
  explicit Painter(const std::string& display);
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  bool ok() const;
  // Fills a rectangle with 0xRRGGBB and waits until the server has done it.
  void fill(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb);
  struct Fill {
    int16_t x, y;
    uint16_t w, h;
    uint32_t rgb;
  };
  // Several fills with the server grabbed: other clients see them all or none.
  void fill_at_once(const std::vector<Fill>& fills);
  // Pixels as B,G,R,A words with opaque alpha; empty when the read fails.
  std::vector<uint32_t> read(int16_t x, int16_t y, uint16_t w, uint16_t h);
  // An existing atom's number, 0 when there is none.
  uint32_t atom(const std::string& name);

 private:
  void sync();
  struct Disconnect {
    void operator()(xcb_connection_t* c) const;
  };
  std::unique_ptr<xcb_connection_t, Disconnect> conn_;
  uint32_t root_ = 0;
  uint32_t gc_ = 0;
};

}  // namespace quorvelin::screen
