// Per-tick costs of the video detector and the region pieces, each beside a memcpy of the bytes it
// stands for, run in the same process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "quorvelin/capture/video.h"
#include "quorvelin/convert/region.h"

namespace {

using namespace std::chrono_literals;
using quorvelin::capture::Activity;
using quorvelin::capture::LumaView;
using quorvelin::capture::Rect;
namespace video = quorvelin::capture::video;
namespace qc = quorvelin::convert;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed = 42) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// One tick with the history full (128 records in the last second) and 64 changed rectangles.
void BM_OnCaptureFullHistory(benchmark::State& state) {
  const auto start = quorvelin::base::Instant{} + 1h;
  auto detector = video::VideoDetector::starting_at(start);
  std::vector<Rect> rects;
  for (uint32_t i = 0; i < 64; ++i)
    rects.push_back(Rect{(i % 8) * 240, (i / 8) * 135, (i % 8) * 240 + 200, (i / 8) * 135 + 100});
  const Activity activity{rects, {}, 1920, 1080, 1, false};
  auto t = start;
  for (int k = 0; k < 256; ++k) detector.on_capture(t += 7ms, activity, std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(detector.on_capture(t += 7ms, activity, std::nullopt));
}
BENCHMARK(BM_OnCaptureFullHistory)->Unit(benchmark::kMicrosecond);

// The classifier on a whole 1920 x 1080 box whose content changes on every capture.
void BM_ClassifierFullBox(benchmark::State& state) {
  const auto a = random_bytes(1920 * 1080, 1), b = random_bytes(1920 * 1080, 2);
  video::LumaState luma;
  const Rect box = Rect::whole(1920, 1080);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const LumaView view{flip ? a : b, 1920, 1080, 1920};
    benchmark::DoNotOptimize(luma.classify(box, 1920, 1080, view));
  }
}
BENCHMARK(BM_ClassifierFullBox)->Unit(benchmark::kMicrosecond);

struct Picture {
  std::vector<uint8_t> y = random_bytes(1920 * 1080, 3), u = random_bytes(960 * 540, 4), v = random_bytes(960 * 540, 5);
  quorvelin::media_types::I420Frame frame() const {
    return quorvelin::media_types::I420Frame{y, u, v, 1920, 1080, 1920, 960};
  }
};

// The whole picture changed, with a video region masked out.
void BM_MaskedUpdateFull(benchmark::State& state) {
  const Picture picture;
  qc::region::MaskedFrame masked;
  const Rect region{640, 360, 1280, 720};
  const Rect whole[] = {Rect::whole(1920, 1080)};
  masked.update(picture.frame(), {}, region);
  for (auto _ : state) benchmark::DoNotOptimize(masked.update(picture.frame(), whole, region));
}
BENCHMARK(BM_MaskedUpdateFull)->Unit(benchmark::kMicrosecond);

// A 1920 x 1080 region scaled to 1280 x 720.
void BM_RegionCrop(benchmark::State& state) {
  const Picture picture;
  qc::region::RegionCrop crop;
  for (auto _ : state) benchmark::DoNotOptimize(crop.crop(picture.frame(), Rect::whole(1920, 1080), 1280, 720));
}
BENCHMARK(BM_RegionCrop)->Unit(benchmark::kMicrosecond);

// memcpy of one 1920 x 1080 I420 picture: the bytes both of the above read.
void BM_MemcpyI420(benchmark::State& state) {
  const Picture picture;
  std::vector<uint8_t> y(picture.y.size()), u(picture.u.size()), v(picture.v.size());
  for (auto _ : state) {
    std::memcpy(y.data(), picture.y.data(), y.size());
    std::memcpy(u.data(), picture.u.data(), u.size());
    std::memcpy(v.data(), picture.v.data(), v.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyI420)->Unit(benchmark::kMicrosecond);

}  // namespace
