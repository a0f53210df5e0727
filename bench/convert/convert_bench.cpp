// Frame conversion against references run in the same process: libyuv's ARGBToI420 (+ I420Scale with
// the box filter when the output is smaller) and a memcpy of the source bytes.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <cstring>
#include <random>
#include <vector>

#include "quorvelin/convert/converter.h"
#include "quorvelin/convert/scale.h"

namespace {

using quorvelin::capture::Frame;
using quorvelin::capture::Rect;
namespace qc = quorvelin::convert;

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(42);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Args: source width, height, maximum width, height.
void BM_Convert(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  const auto pixels = random_bytes(size_t{w} * h * 4);
  const Rect whole = Rect::whole(w, h);
  const Frame frame{pixels, w, h, w * 4, {&whole, 1}, {}, {}};
  qc::Converter conv;
  conv.set_max(static_cast<uint32_t>(state.range(2)), static_cast<uint32_t>(state.range(3)));
  (void)conv.convert(frame);
  for (auto _ : state) benchmark::DoNotOptimize(conv.convert(frame));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pixels.size());
}

void BM_LibyuvConvertBoxScale(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto out = qc::output_size(w, h, false, static_cast<uint32_t>(state.range(2)),
                                   static_cast<uint32_t>(state.range(3)), 0);
  const auto pixels = random_bytes(size_t(w) * h * 4);
  std::vector<uint8_t> y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size());
  std::vector<uint8_t> sy(size_t(out.width) * out.height), su(size_t(out.width / 2) * (out.height / 2)), sv(su.size());
  const bool scaled = out.width != uint32_t(w) || out.height != uint32_t(h);
  for (auto _ : state) {
    libyuv::ARGBToI420(pixels.data(), w * 4, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
    if (scaled)
      libyuv::I420Scale(y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h, sy.data(), int(out.width), su.data(),
                        int(out.width / 2), sv.data(), int(out.width / 2), int(out.width), int(out.height),
                        libyuv::kFilterBox);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pixels.size());
}

void BM_MemcpySource(benchmark::State& state) {
  const size_t n = size_t(state.range(0)) * size_t(state.range(1)) * 4;
  const auto pixels = random_bytes(n);
  std::vector<uint8_t> copy(n);
  for (auto _ : state) {
    std::memcpy(copy.data(), pixels.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

#define FRAME_SIZES                    \
  Args({1920, 1080, 1920, 1080})       \
      ->Args({2880, 1800, 1440, 900})  \
      ->Args({3840, 2160, 1920, 1080}) \
      ->Args({5120, 2880, 1920, 1080}) \
      ->Unit(benchmark::kMillisecond)

BENCHMARK(BM_Convert)->FRAME_SIZES;
BENCHMARK(BM_LibyuvConvertBoxScale)->FRAME_SIZES;
BENCHMARK(BM_MemcpySource)->FRAME_SIZES;

// One 100 x 100 changed rectangle on a 2880 x 1800 screen shown at 1440 x 900 (arg 0) or, through
// the general path, at 1728 x 1080 (arg 1).
void BM_DirtyRect100(benchmark::State& state) {
  const uint32_t w = 2880, h = 1800;
  const auto pixels = random_bytes(size_t{w} * h * 4);
  const Rect whole = Rect::whole(w, h);
  const Rect small{1001, 501, 1101, 601};
  qc::Converter conv;
  if (state.range(0) == 0) conv.set_max(1440, 900);
  (void)conv.convert(Frame{pixels, w, h, w * 4, {&whole, 1}, {}, {}});
  const Frame frame{pixels, w, h, w * 4, {&small, 1}, {}, {}};
  for (auto _ : state) benchmark::DoNotOptimize(conv.convert(frame));
}
BENCHMARK(BM_DirtyRect100)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The general path alone on a 5120 x 2880 luma plane to 1920 x 1080. Arg 0 scalar, 1 AVX2.
void BM_ScaleGeneral(benchmark::State& state) {
  if (state.range(0) == 1 && !qc::scale::avx2_available()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const auto plane = random_bytes(size_t{5120} * 2880);
  std::vector<uint8_t> out(size_t{1920} * 1080);
  qc::scale::PlaneScaler scaler(5120, 2880, 1920, 1080);
  const Rect all = Rect::whole(1920, 1080);
  for (auto _ : state) {
    if (state.range(0) == 0) scaler.scale_region_scalar(plane, 5120, out, 1920, all);
    else scaler.scale_region_avx2(plane, 5120, out, 1920, all);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScaleGeneral)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The exact 2:1 path, 2880 x 1800 to 1440 x 900, scalar against AVX2.
void BM_ScaleHalf(benchmark::State& state) {
  const auto plane = random_bytes(size_t{2880} * 1800);
  std::vector<uint8_t> out(size_t{1440} * 900);
  qc::scale::PlaneScaler scaler(2880, 1800, 1440, 900);
  const Rect all = Rect::whole(1440, 900);
  for (auto _ : state) {
    if (state.range(0) == 0) scaler.scale_region_scalar(plane, 2880, out, 1440, all);
    else scaler.scale_region_avx2(plane, 2880, out, 1440, all);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScaleHalf)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The exact 3:1 path, 5760 x 3240 to 1920 x 1080, scalar against AVX2.
void BM_ScaleThird(benchmark::State& state) {
  const auto plane = random_bytes(size_t{5760} * 3240);
  std::vector<uint8_t> out(size_t{1920} * 1080);
  qc::scale::PlaneScaler scaler(5760, 3240, 1920, 1080);
  const Rect all = Rect::whole(1920, 1080);
  for (auto _ : state) {
    if (state.range(0) == 0) scaler.scale_region_scalar(plane, 5760, out, 1920, all);
    else scaler.scale_region_avx2(plane, 5760, out, 1920, all);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScaleThird)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// A typing scene on a 1440 x 900 screen: the caret cell, the word under it and the text line all
// reported changed (they overlap), plus a tooltip across the line. Shown at full size (arg 0) or
// scaled down to 960 x 600 through the general path (arg 1). Measures one frame's conversion of
// these rectangles into an output that is already complete.
void BM_TypingOverlap(benchmark::State& state) {
  const uint32_t w = 1440, h = 900;
  const auto pixels = random_bytes(size_t{w} * h * 4);
  const Rect whole = Rect::whole(w, h);
  const Rect typed[] = {{651, 399, 653, 419}, {600, 400, 681, 418}, {40, 400, 1400, 418}, {620, 381, 761, 431}};
  qc::Converter conv;
  if (state.range(0) == 1) conv.set_max(960, 600);
  (void)conv.convert(Frame{pixels, w, h, w * 4, {&whole, 1}, {}, {}});
  const Frame frame{pixels, w, h, w * 4, typed, {}, {}};
  for (auto _ : state) benchmark::DoNotOptimize(conv.convert(frame));
}
BENCHMARK(BM_TypingOverlap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
