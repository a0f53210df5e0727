// The real app with a scripted engine in place of the share engine, for window tests. The room
// text picks the script; the test steers it through files in QUORVELIN_TEST_ENGINE_DIR:
//   engine.log    one line per thing the engine saw ("start ...", "command pause", "end"), flushed
//   go-<step>     the engine waits for this file before it reports <step> (pairing, connecting, sharing)
// Rooms: "scripted-ok" runs until Stop; "scripted-slow-stop" takes 300 ms to stop; "scripted-stubborn"
// goes on for 20 s after Stop, still asking the process-wide sound system (as a running sound
// capture does); "scripted-wrong-code", "scripted-permission", "scripted-html" fail with the texts
// below.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "quorvelin/client_ui/commands.h"
#include "quorvelin/sound/sound.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cmd = quorvelin::client::command;

fs::path dir() {
  const char* d = std::getenv("QUORVELIN_TEST_ENGINE_DIR");
  return d ? fs::path(d) : fs::temp_directory_path();
}

void log_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream(dir() / "engine.log", std::ios::app) << line << "\n" << std::flush;
}

// Waits for the test's go-ahead; false after 30 s, or when Stop came first.
bool gate(const std::string& step, const quorvelin::base::Receiver<quorvelin::client::Command>& commands) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(dir() / ("go-" + step))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (auto c = commands.try_recv(); c && std::holds_alternative<cmd::Stop>(*c)) {
      log_line("command stop");
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string name(const quorvelin::client::Command& c) {
  if (std::holds_alternative<cmd::Pause>(c)) return "pause";
  if (std::holds_alternative<cmd::Resume>(c)) return "resume";
  if (std::holds_alternative<cmd::Stop>(c)) return "stop";
  if (auto* a = std::get_if<cmd::SetAudio>(&c)) return a->on ? "set_audio on" : "set_audio off";
  if (auto* v = std::get_if<cmd::SetOptimizeVideo>(&c))
    return v->on ? "set_optimize_video on" : "set_optimize_video off";
  if (auto* d = std::get_if<cmd::SetAudioDevice>(&c)) return "set_audio_device " + d->device.value_or("(default)");
  return "other";
}

quorvelin::EngineOutcome run(const quorvelin::client::Options& o,
                             const quorvelin::base::Receiver<quorvelin::client::Command>& commands,
                             const quorvelin::client::EventCallback& events) {
  namespace ev = quorvelin::client::event;
  log_line("start pid=" + std::to_string(getpid()) + " room=" + o.server + " code=" + o.code +
           " display=" + std::to_string(o.display) + " audio=" + std::string(quorvelin::client::to_string(o.audio)) +
           " optimize=" + (o.optimize_video ? "true" : "false"));
  const std::string& room = o.server;
  if (room == "scripted-stubborn") log_line("sound from " + quorvelin::sound::default_system().component());
  if (!gate("pairing", commands)) return std::string("stopped");
  events(ev::Pairing{});
  if (room == "scripted-wrong-code") return std::unexpected(std::string("not paired: wrong code"));
  if (room == "scripted-permission")
    return std::unexpected(std::string("can't capture the screen: screen recording isn't allowed"));
  if (room == "scripted-html")
    return std::unexpected(
        std::string("the room said: <img src=x onerror=\"document.title='owned'\"><b>busy</b> &amp;"));
  if (!gate("connecting", commands)) return std::string("stopped");
  events(ev::Connecting{});
  if (!gate("sharing", commands)) return std::string("stopped");
  events(ev::Sharing{});
  events(ev::Audio{std::string("system sound"), true, true, false});
  log_line("sharing");
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (auto c = commands.recv_until(deadline)) {
    log_line("command " + name(*c));
    if (std::holds_alternative<cmd::Pause>(*c)) events(ev::Paused{});
    if (std::holds_alternative<cmd::Resume>(*c)) events(ev::Sharing{});
    if (std::holds_alternative<cmd::Stop>(*c)) {
      if (room == "scripted-stubborn") {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
          if (quorvelin::sound::default_system().component().empty()) log_line("no sound component");
          std::this_thread::sleep_for(100us);
        }
      } else if (room == "scripted-slow-stop") {
        std::this_thread::sleep_for(300ms);
      }
      break;
    }
  }
  log_line("end");
  return std::string("stopped");
}

}  // namespace

int main(int argc, char** argv) { return quorvelin::run_app(run, argc, argv); }
