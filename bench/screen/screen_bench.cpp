// X11 capture costs on a private Xvfb (1920x1080): one sample after a 100x100 damage against one
// after a whole-screen damage, each beside the cost of the drawing alone; the CPU an open stream
// takes while nothing changes; and the copy of a sample's pixels out of the shared segment against
// a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "quorvelin/screen/pixels.h"
#include "quorvelin/screen/x11.h"
#include "quorvelin/screen/xvfb.h"

namespace qs = quorvelin::screen;
using namespace std::chrono_literals;

namespace {

// Draws rectangles of changing colour.
class Painter {
 public:
  explicit Painter(const std::string& display) : painter_(display) {}
  void fill(int16_t x, int16_t y, uint16_t w, uint16_t h) {
    rgb_ = rgb_ * 1103515245u + 12345u;
    painter_.fill(x, y, w, h, rgb_ & 0xffffff);
  }

 private:
  qs::Painter painter_;
  uint32_t rgb_ = 1;
};

// Counts samples and lets the benchmark wait for the next one.
class Counter final : public qs::StreamOutput {
 public:
  void did_output_sample(const qs::SampleBuffer& sample, qs::OutputType) override {
    // Touch the image as a consumer would read it.
    if (auto img = sample.image->lock_read_only()) {
      benchmark::DoNotOptimize(img->base[0]);
      sample.image->unlock();
    }
    std::lock_guard lock(mutex_);
    ++samples_;
    cv_.notify_all();
  }
  void did_stop(const qs::SystemError&) override {}
  uint64_t samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  bool wait_beyond(uint64_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return samples_ > n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t samples_ = 0;
};

struct Rig {
  std::unique_ptr<qs::Xvfb> xvfb;
  std::unique_ptr<qs::X11System> system;
  std::unique_ptr<Painter> painter;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::shared_ptr<quorvelin::dispatch::SerialQueue> queue = std::make_shared<quorvelin::dispatch::SerialQueue>(
      "org.quorvelin.client.screen");
  std::unique_ptr<qs::Stream> stream;
  std::string error;

  explicit Rig(std::chrono::nanoseconds interval) {
    auto server = qs::Xvfb::start("1920x1080x24");
    if (!server) {
      error = server.error();
      return;
    }
    xvfb = std::move(*server);
    system = std::make_unique<qs::X11System>(xvfb->name());
    painter = std::make_unique<Painter>(xvfb->name());
    auto filter = std::make_shared<qs::ContentFilter>();
    filter->display_id = system->main_display();
    qs::StreamConfiguration config;
    config.width = 1920;
    config.height = 1080;
    config.minimum_frame_interval = interval;
    stream = system->create_stream(filter, config, counter);
    (void)stream->add_output(counter, qs::OutputType::Screen, queue);
    quorvelin::dispatch::Completion<std::optional<qs::SystemError>> started;
    stream->start(started.completer());
    auto answer = started.wait_for(10s);
    if (!answer || *answer) error = answer && *answer ? (*answer)->description : "no start";
    else if (!counter->wait_beyond(0)) error = "no first sample";
  }
  ~Rig() {
    if (stream) {
      quorvelin::dispatch::Completion<std::optional<qs::SystemError>> stopped;
      stream->stop(stopped.completer());
      stream.reset();
    }
  }
};

// Draw, then wait for the sample that carries it; pacing is off so only the work counts.
void run(benchmark::State& state, uint16_t w, uint16_t h, bool capture) {
  Rig rig(capture ? 0ns : 24h);
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  if (!capture) rig.stream.reset();
  for (auto _ : state) {
    const uint64_t before = capture ? rig.counter->samples() : 0;
    rig.painter->fill(0, 0, w, h);
    if (capture && !rig.counter->wait_beyond(before)) {
      state.SkipWithError("no sample within 5 s");
      break;
    }
  }
  state.counters["pixels"] = double(w) * h;
}

void BM_Draw100x100(benchmark::State& s) { run(s, 100, 100, false); }
void BM_Sample100x100(benchmark::State& s) { run(s, 100, 100, true); }
void BM_DrawWhole1920x1080(benchmark::State& s) { run(s, 1920, 1080, false); }
void BM_SampleWhole1920x1080(benchmark::State& s) { run(s, 1920, 1080, true); }
BENCHMARK(BM_Draw100x100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sample100x100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawWhole1920x1080)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleWhole1920x1080)->Unit(benchmark::kMicrosecond);

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// An open stream with nothing drawn: CPU time of this process per wall second (expect ~0).
// The same with the stream stopped: the reference for what the process spends anyway.
void idle(benchmark::State& state, bool open) {
  Rig rig(std::chrono::nanoseconds(1'000'000'000 / 60));
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  if (!open) rig.stream.reset();
  double cpu = 0, wall = 0;
  const uint64_t samples = rig.counter->samples();
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    cpu += process_cpu_seconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["cpu_ms_per_s"] = wall > 0 ? cpu / wall * 1000 : 0;
  state.counters["samples"] = double(rig.counter->samples() - samples);
}
void BM_IdleStream(benchmark::State& s) { idle(s, true); }
void BM_IdleNoStream(benchmark::State& s) { idle(s, false); }
BENCHMARK(BM_IdleStream)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleNoStream)->Iterations(4)->Unit(benchmark::kMillisecond);

// A whole 1440x900 sample leaving the shared segment: the opaque copy the stream makes and a memcpy
// of the same bytes between the same two buffers, timed in turn in each iteration. `ratio` is
// copy time over memcpy time (1.0 is memory speed).
void BM_SampleCopyVsMemcpy1440x900(benchmark::State& state) {
  constexpr size_t kPixels = 1440 * 900;
  std::vector<uint8_t> src(kPixels * 4), dst(kPixels * 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + i / 4096);
  std::memset(dst.data(), 1, dst.size());
  using Clock = std::chrono::steady_clock;
  Clock::duration copy{}, plain{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    qs::copy_opaque(dst.data(), src.data(), kPixels);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    plain += t1 - t0;
    copy += t2 - t1;
  }
  const double n = double(state.iterations());
  state.counters["copy_ms"] = std::chrono::duration<double, std::milli>(copy).count() / n;
  state.counters["memcpy_ms"] = std::chrono::duration<double, std::milli>(plain).count() / n;
  state.counters["ratio"] = plain.count() > 0 ? double(copy.count()) / double(plain.count()) : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()) * 2);
}
BENCHMARK(BM_SampleCopyVsMemcpy1440x900)->Unit(benchmark::kMillisecond);

}  // namespace
