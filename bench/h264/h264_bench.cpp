// Encoding one frame of a scrolling, text-like screen with x264 (through the H.264 encoder) against
// VP8 at the same settings, at 1280×720 and 1920×1080. CPU time is the whole process's, since x264
// and libvpx encode on threads of their own.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "quorvelin/codec/factory.h"

namespace {

using quorvelin::media_types::EncoderSettings;
using quorvelin::media_types::VideoCodec;

struct Screen {
  uint32_t width, height;
  std::vector<uint8_t> y, u, v;
};

// A page of "text" (short dark runs on a light background) scrolled by `step` rows per frame.
std::vector<Screen> scrolling_page(uint32_t width, uint32_t height, int frames) {
  std::mt19937 rng(7);
  const uint32_t page_height = height * 2;
  std::vector<uint8_t> page(size_t{width} * page_height, 235);
  for (uint32_t line = 8; line + 12 < page_height; line += 18)
    for (uint32_t x = 16; x + 8 < width; x += 7)
      if (rng() % 5 != 0)
        for (uint32_t r = 0; r < 10; ++r)
          for (uint32_t c = 0; c < 5; ++c)
            if ((rng() & 3) != 0) page[size_t{line + r} * width + x + c] = 30;
  std::vector<Screen> out;
  for (int f = 0; f < frames; ++f) {
    Screen s{width, height, {}, std::vector<uint8_t>(size_t{width / 2} * (height / 2), 128),
             std::vector<uint8_t>(size_t{width / 2} * (height / 2), 128)};
    const size_t offset = size_t(f * 6 % (page_height - height)) * width;
    s.y.assign(page.begin() + static_cast<ptrdiff_t>(offset),
               page.begin() + static_cast<ptrdiff_t>(offset + size_t{width} * height));
    out.push_back(std::move(s));
  }
  return out;
}

void encode(benchmark::State& state, VideoCodec codec) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  EncoderSettings settings;
  settings.width = width;
  settings.height = height;
  settings.fps = 30;
  settings.bitrate_kbps = width >= 1920 ? 6000 : 3500;
  settings.threads = 2;
  auto encoder = quorvelin::codec::create_encoder(codec, settings);
  if (!encoder) {
    state.SkipWithError(encoder.error().to_string().c_str());
    return;
  }
  const auto screens = scrolling_page(width, height, 60);
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const Screen& s = screens[i % screens.size()];
    const quorvelin::convert::I420Frame frame{s.y, s.u, s.v, width, height, width, width / 2};
    auto out = (*encoder)->encode(frame, std::chrono::milliseconds(33) * static_cast<int64_t>(i), i == 0);
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    if (out->has_value()) bytes += (*out)->data.size();
    ++i;
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(i));
  state.SetLabel((*encoder)->backend().value_or("libvpx"));
}

void BM_H264(benchmark::State& state) { encode(state, VideoCodec::H264); }
void BM_Vp8(benchmark::State& state) { encode(state, VideoCodec::Vp8); }

BENCHMARK(BM_H264)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Vp8)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
