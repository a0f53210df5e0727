#pragma once
// For tests and benchmarks: a private PulseAudio daemon with a float32 48 kHz stereo null sink as its
// default sink, on a socket of its own in a scratch folder, and a player that sends a sine tone into it.
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quorvelin::sound::testing {

class PulseDaemon {
 public:
  // Starts the daemon and waits (bounded) until it answers; on success this process's PULSE_SERVER
  // and HOME point at it. The error says why it could not start.
  static std::expected<std::unique_ptr<PulseDaemon>, std::string> start();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  static constexpr const char* kSink = "testsink";
  const std::string& server() const { return server_; }
  // Runs pactl against the daemon; true when it exits with 0.
  bool pactl(const std::vector<std::string>& args) const;
  // Stops the daemon (by its process id) and waits for it.
  void stop();

 private:
  PulseDaemon() = default;
  std::string dir_;
  std::string server_;
  pid_t pid_ = -1;
};

// Plays a stereo sine tone (amplitude 0.5) into a sink until destroyed: `left_hz` on the left channel
// and `right_hz` on the right, so that a test can tell the channels apart.
class TonePlayer {
 public:
  TonePlayer(std::string sink, double left_hz, double right_hz);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  // Whether the playback stream could be opened (checked once the thread tried).
  bool failed() const { return failed_.load(); }

 private:
  void run();
  std::string sink_;
  double left_hz_, right_hz_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace quorvelin::sound::testing
