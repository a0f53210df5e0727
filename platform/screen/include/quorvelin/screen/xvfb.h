#pragma once
// A private Xvfb for tests and benchmarks: started on a free display number of its own, waited for
// with a bounded loop, stopped by its process id.
#include <expected>
#include <memory>
#include <string>

#include <sys/types.h>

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
  // Runs a shell command against this server; its exit status (-1 when it could not run).
  int run(const std::string& command) const;
  // Stops the server now (a client then sees its connection lost).
  void kill();

 private:
  Xvfb(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_;
  std::string name_;
};

}  // namespace quorvelin::screen
