// Whole-process figures of the command-line share: quorvelin-client shares a synthetic scene to the
// test room on loopback, and this program reads what the client process spends.
//
// CpuPerSecond: CPU time of the client process (all its threads, from the scheduler's nanosecond
// counts) over a window that starts 2 s after "media connected; sharing", as a percent of one core,
// beside the engine's own CPU budget (a fifth of each physical core up to 150 %, with optimize for
// video two fifths up to 300 %) and the target for the scene (a still screen: 1 %; anything else at
// 1440x900 and 15 fps: a third of one core). With optimize_video the same scene is shared at video
// settings.
// X11Scenes: the client shares a private 1440x900 Xvfb (the native source) while an X client draws
// one of four scenes on it (still, scroll, typing, video; see x11_scenes.h), at 15 fps and 3 Mbit/s
// in VP8 with the sound off; the client's CPU as a whole and per thread (threads of one name summed),
// each as a percent of one core. QV_BENCH_CLIENT names another client program to measure (another
// build of it, for before and after).
// GlassToWire: per frame, from the capture time the sender stamps on it (absolute capture time, on
// the wall clock both processes share) to the arrival of its last packet at the room; median and
// 99th percentile, beside one frame interval plus the mean encode time from the client's statistics.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "quorvelin/screen/xvfb.h"
#include "x11_scenes.h"

namespace {

using namespace quorvelin::e2e;

struct FileClose {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
struct DirClose {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Nanoseconds on a CPU of every thread that `pid` has now.
double cpu_ns(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const std::unique_ptr<DIR, DirClose> dir(::opendir(tasks.c_str()));
  if (!dir) return total;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    const File f(std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r"));
    if (!f) continue;
    unsigned long long on_cpu = 0;
    if (std::fscanf(f.get(), "%llu", &on_cpu) == 1) total += static_cast<double>(on_cpu);
  }
  return total;
}

// Nanoseconds on a CPU of each thread `pid` has now, summed by thread name.
std::map<std::string, double> cpu_ns_by_thread(pid_t pid) {
  std::map<std::string, double> by_name;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const std::unique_ptr<DIR, DirClose> dir(::opendir(tasks.c_str()));
  if (!dir) return by_name;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    const File comm(std::fopen((task + "/comm").c_str(), "r"));
    const File stat(std::fopen((task + "/schedstat").c_str(), "r"));
    char name[64] = {};
    unsigned long long on_cpu = 0;
    if (!comm || !stat || !std::fgets(name, sizeof name, comm.get()) || std::fscanf(stat.get(), "%llu", &on_cpu) != 1)
      continue;
    std::string n(name);
    while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
    by_name[n] += static_cast<double>(on_cpu);
  }
  return by_name;
}

// The client program to run.
const char* client_bin() {
  const char* other = std::getenv("QV_BENCH_CLIENT");
  return other && *other ? other : QV_CLIENT_BIN;
}

struct Share {
  double cpu_pct = 0;       // of one core, over the window
  std::map<std::string, double> thread_pct;  // of one core, by thread name
  std::string room_final;   // the room's last summary
  std::string stats;        // the client's statistics line, when the share lasted 10 s
  bool ok = false;
  std::string error;
};

// Shares the synthetic scene, or with `native` the screen of $DISPLAY.
Share share(const std::vector<std::string>& client_args, double window_s, bool native = false) {
  Share result;
  Scratch dir;
  Process room({QV_ROOM_BIN, "--port", "0", "--code", "123456", "--audio", "--media"}, dir / "room.out",
               dir / "room.err");
  if (!room.wait_for_output("room listening on ", 10s)) {
    result.error = "the room did not start";
    return result;
  }
  const std::string out = room.out();
  const auto at = out.find("room listening on ") + 18;
  const std::string address = out.substr(at, out.find(' ', at) - at);
  const double warm_s = 2;
  const int seconds = static_cast<int>(std::ceil(warm_s + window_s + 1.5));
  std::vector<std::string> argv{client_bin(), address,
                                "--code",     "123456",
                                "--source",   native ? "native" : "synthetic",
                                "--seconds",  std::to_string(seconds)};
  argv.insert(argv.end(), client_args.begin(), client_args.end());
  Process client(argv, dir / "client.out", dir / "client.err");
  if (!client.wait_for_output("media connected; sharing", 20s)) {
    result.error = "the share did not start: " + client.out() + client.err();
    return result;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warm_s));
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_ns(client.pid());
  const auto threads0 = cpu_ns_by_thread(client.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
  const double c1 = cpu_ns(client.pid());
  const auto threads1 = cpu_ns_by_thread(client.pid());
  const double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  result.cpu_pct = (c1 - c0) / wall_ns * 100.0;
  for (const auto& [name, ns] : threads1) {
    const auto before = threads0.find(name);
    result.thread_pct[name] = (ns - (before == threads0.end() ? 0.0 : before->second)) / wall_ns * 100.0;
  }
  if (!client.wait(30s)) {
    result.error = "the client did not end";
    return result;
  }
  room.signal(SIGTERM);
  room.wait(10s);
  for (const auto& l : log_lines(room.out()))
    if (l.text.starts_with("media: final ")) result.room_final = l.text;
  for (const auto& l : log_lines(client.out()))
    if (l.text.starts_with("stats: ")) result.stats = l.text;
  result.ok = true;
  return result;
}

// Physical cores as the engine counts them: distinct (package, core) pairs; at least 1.
int physical_cores() {
  std::vector<std::pair<int, int>> seen;
  for (int cpu = 0;; ++cpu) {
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    const File core(std::fopen((base + "core_id").c_str(), "r"));
    if (!core) break;
    const File package(std::fopen((base + "physical_package_id").c_str(), "r"));
    int c = 0, p = 0;
    if (std::fscanf(core.get(), "%d", &c) == 1 && package && std::fscanf(package.get(), "%d", &p) == 1)
      seen.emplace_back(p, c);
  }
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  return std::max<int>(1, static_cast<int>(seen.size()));
}

double engine_budget(bool optimize_video) {
  const double cores = physical_cores();
  return optimize_video ? std::min(cores * 100 * 0.4, 300.0) : std::min(cores * 100 * 0.2, 150.0);
}

void report(benchmark::State& state, const Share& s, double window_s, double target_pct, bool optimize_video = false) {
  if (!s.ok) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  state.SetIterationTime(window_s);
  state.counters["cpu_pct_of_core"] = s.cpu_pct;
  state.counters["target_pct"] = target_pct;
  state.counters["budget_pct"] = engine_budget(optimize_video);
  state.counters["room_fps"] = field(s.room_final, "fps").value_or(0);
  state.counters["decoded"] = field(s.room_final, "decoded").value_or(0);
}

const char* const kScenes[] = {"static", "scroll", "typing", "video"};

void CpuPerSecond(benchmark::State& state) {
  const std::string scene = kScenes[state.range(0)];
  const bool optimize = state.range(1) != 0;
  state.SetLabel(scene + (optimize ? " --optimize-video" : " default"));
  const double window_s = 6;
  for (auto _ : state) {
    std::vector<std::string> args{"--scenario", scene};
    if (optimize) args.push_back("--optimize-video");
    report(state, share(args, window_s), window_s, scene == "static" ? 1.0 : 100.0 / 3, optimize);
  }
}
BENCHMARK(CpuPerSecond)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A still picture for 10 s, with the test tone on (the default) and with the sound off, which leaves
// the screen's own cost.
void StillScreenTenSeconds(benchmark::State& state) {
  const double window_s = 10;
  const bool sound = state.range(0) != 0;
  state.SetLabel(sound ? "sound on" : "--audio off");
  std::vector<std::string> args{"--scenario", "static"};
  if (!sound) args.insert(args.end(), {"--audio", "off"});
  for (auto _ : state) report(state, share(args, window_s), window_s, 1.0);
}
BENCHMARK(StillScreenTenSeconds)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void X11Scenes(benchmark::State& state) {
  static constexpr quorvelin::bench::Scene kX11Scenes[] = {quorvelin::bench::Scene::Still,
                                                           quorvelin::bench::Scene::Scroll,
                                                           quorvelin::bench::Scene::Typing,
                                                           quorvelin::bench::Scene::Video};
  static constexpr const char* kNames[] = {"still", "scroll", "typing", "video"};
  state.SetLabel(kNames[state.range(0)]);
  const double window_s = 6;
  for (auto _ : state) {
    auto server = quorvelin::screen::Xvfb::start("1440x900x24");
    if (!server) {
      state.SkipWithError(("no X server: " + server.error()).c_str());
      return;
    }
    const quorvelin::bench::ScenePainter painter((*server)->name(), kX11Scenes[state.range(0)], 1440, 900);
    if (!painter.ok()) {
      state.SkipWithError("the scene's X client could not connect");
      return;
    }
    ::setenv("DISPLAY", (*server)->name().c_str(), 1);
    const Share s = share({"--codec", "vp8", "--fps", "15", "--bitrate-kbps", "3000", "--audio", "off"}, window_s,
                          true);
    report(state, s, window_s, state.range(0) == 0 ? 1.0 : 100.0 / 3);
    for (const auto& [name, pct] : s.thread_pct) state.counters["thread:" + name] = pct;
  }
}
BENCHMARK(X11Scenes)->DenseRange(0, 3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void GlassToWire(benchmark::State& state) {
  const double window_s = 9;  // the share lasts past 10 s, so the client's statistics line is there
  for (auto _ : state) {
    const Share s = share({"--scenario", "scroll"}, window_s);
    report(state, s, window_s, 100.0 / 3);
    if (!s.ok) continue;
    const auto video = s.room_final.substr(s.room_final.find("video0 "));
    state.counters["p50_ms"] = field(video, "latency-ms").value_or(-1);
    state.counters["p99_ms"] = field(video, "p99").value_or(-1);
    const auto encode = s.stats.find("encode avg=");
    const double encode_ms = encode == std::string::npos ? -1 : std::stod(s.stats.substr(encode + 11));
    state.counters["encode_avg_ms"] = encode_ms;
    state.counters["interval_plus_encode_ms"] = 1000.0 / 15 + encode_ms;
  }
}
BENCHMARK(GlassToWire)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
