// The screen source on a private 1440x900 Xvfb, from the X server's damage to the frame the share
// reads: per frame, the CPU this process spends (all threads, and the capture thread and the screen
// queue apart), for a large change each frame (the size of scrolling text) and a small one (a typed
// character). The drawing client's requests are cheap beside it; the server's own work is not counted.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "quorvelin/capture/sck.h"
#include "quorvelin/screen/x11.h"
#include "quorvelin/screen/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace qc = quorvelin::capture;
namespace qs = quorvelin::screen;

// Nanoseconds on a CPU of each thread of this process, summed by thread name.
std::map<std::string, double> cpu_ns_by_thread() {
  std::map<std::string, double> by_name;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir);
  if (!dir) return by_name;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> comm(std::fopen((task + "/comm").c_str(), "r"), std::fclose);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> stat(std::fopen((task + "/schedstat").c_str(), "r"),
                                                               std::fclose);
    char name[64] = {};
    unsigned long long on_cpu = 0;
    if (!comm || !stat || !std::fgets(name, sizeof name, comm.get()) || std::fscanf(stat.get(), "%llu", &on_cpu) != 1)
      continue;
    std::string n(name);
    while (!n.empty() && n.back() == '\n') n.pop_back();
    by_name[n] += static_cast<double>(on_cpu);
  }
  return by_name;
}

void ScreenSourceFrame(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  state.SetLabel(large ? "1400x800 changed" : "16x16 changed");
  auto server = qs::Xvfb::start("1440x900x24");
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  qs::X11System system((*server)->name());
  qs::Painter painter((*server)->name());
  qc::Env env;
  env.system = &system;
  auto source = qc::sck::Sck::create(0, env);
  if (!source || !painter.ok()) {
    state.SkipWithError("no screen source");
    return;
  }
  (void)(*source)->next_frame(5s);
  uint32_t rgb = 1;
  int16_t x = 0;
  uint64_t frames = 0, samples = 0;
  const auto before = cpu_ns_by_thread();
  for (auto _ : state) {
    rgb = rgb * 1103515245u + 12345u;
    if (large) painter.fill(20, 50, 1400, 800, rgb & 0xffffff);
    else painter.fill(int16_t(20 + x), 300, 16, 16, rgb & 0xffffff);
    x = int16_t((x + 16) % 1400);
    auto f = (*source)->next_frame(5s);
    if (!f || !*f) {
      state.SkipWithError("no frame");
      return;
    }
    benchmark::DoNotOptimize((**f).pixels[0]);
    ++frames;
    samples += (*source)->activity().merged;
  }
  const auto after = cpu_ns_by_thread();
  double total = 0, capture = 0, queue = 0;
  for (const auto& [name, ns] : after) {
    const auto b = before.find(name);
    const double spent = ns - (b == before.end() ? 0.0 : b->second);
    total += spent;
    if (name == "x11-capture") capture += spent;
    if (name.ends_with(".screen")) queue += spent;
  }
  const double n = frames ? double(frames) : 1.0;
  state.counters["process_us_per_frame"] = total / n / 1000;
  state.counters["capture_thread_us_per_frame"] = capture / n / 1000;
  state.counters["screen_queue_us_per_frame"] = queue / n / 1000;
  state.counters["samples_per_frame"] = double(samples) / n;
}
BENCHMARK(ScreenSourceFrame)->Arg(1)->Arg(0)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
