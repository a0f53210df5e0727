// H.264 encode time per frame through the encoder (on Linux: the system-encoder interface over x264,
// with its NV12 upload, worker thread and Annex B framing), beside x264 driven directly with the same
// settings, so the encoder's own cost shows as the ratio of the two ("vs_x264").
//
// Like for like: the direct side applies the parameters the system encoder's session does (preset,
// tuning, baseline profile, rate control, key-frame interval, colour description, no scene cuts,
// x264's own thread count) and is fed the same pictures with the same time stamps; the only keyframe
// is the one forced on the first frame. The two outputs are not byte-identical and cannot be: with
// more than one thread x264 encodes slices in parallel and its VBV rate control reads how far the
// other slices have got, so even two direct encoders given the same input differ. Instead every frame
// must have the same slices of the same type on both sides, and the run stops with an error when the
// total sizes differ by more than 5 % ("size_vs_x264" reports the ratio). Each side reads its own
// copy of the pictures and the side that goes first alternates every frame. A run is a fixed 300
// frames (ten seconds of video), so the keyframe is one frame in three hundred, not the figure.
// The "CPU" column is the benchmark thread's time over both sides (and none of the encoders' own
// threads): read the manual time and the counters.
#include <benchmark/benchmark.h>

#include <x264.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/base/annex_b.h"
#include "quorvelin/codec/factory.h"

namespace {

using quorvelin::media_types::EncoderSettings;
using quorvelin::media_types::I420Frame;
using quorvelin::media_types::VideoCodec;
using Bytes = std::vector<uint8_t>;

constexpr int kFrames = 300;
constexpr uint32_t kFps = 30;

struct Screen {
  uint32_t width, height;
  std::vector<uint8_t> y, u, v;
  I420Frame frame() const { return {y, u, v, width, height, width, width / 2}; }
};

// A page of "text" (short dark runs on a light background) scrolled by 6 rows per frame.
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
    Screen s{width,
             height,
             {},
             std::vector<uint8_t>(size_t{width / 2} * (height / 2), 128),
             std::vector<uint8_t>(size_t{width / 2} * (height / 2), 128)};
    const size_t offset = size_t(f * 6 % (page_height - height)) * width;
    s.y.assign(page.begin() + static_cast<ptrdiff_t>(offset),
               page.begin() + static_cast<ptrdiff_t>(offset + size_t{width} * height));
    out.push_back(std::move(s));
  }
  return out;
}

uint32_t rate_for(uint32_t width) { return width >= 1920 ? 6000 : 3500; }

// x264 with the parameters the system encoder's session applies for these settings.
struct DirectX264 {
  x264_t* enc = nullptr;

  DirectX264(uint32_t width, uint32_t height, uint32_t kbps) {
    x264_param_t p;
    x264_param_default_preset(&p, "superfast", "zerolatency");
    p.i_width = static_cast<int>(width);
    p.i_height = static_cast<int>(height);
    p.i_csp = X264_CSP_I420;  // the pictures as the converter gives them; x264 keeps NV12 inside either way
    p.i_log_level = X264_LOG_ERROR;
    p.b_annexb = 0;
    p.b_repeat_headers = 0;
    p.i_bframe = 0;
    p.b_vfr_input = 0;
    p.i_timebase_num = 1;
    p.i_timebase_den = 1000000;
    p.i_fps_num = kFps;
    p.i_fps_den = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = static_cast<int>(kbps);
    p.vui.i_colorprim = p.vui.i_transfer = p.vui.i_colmatrix = 6;
    p.vui.b_fullrange = 0;
    p.i_scenecut_threshold = 0;
    p.i_keyint_max = static_cast<int>(kFps * 600);
    if (x264_param_apply_profile(&p, "baseline") < 0) return;
    enc = x264_encoder_open(&p);
  }
  ~DirectX264() {
    if (enc != nullptr) x264_encoder_close(enc);
  }

  // The slices of one frame (NAL units without their length), or none on failure.
  std::vector<std::span<const uint8_t>> encode(const I420Frame& f, int64_t pts_us, bool idr) {
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = const_cast<uint8_t*>(f.y.data());
    in.img.plane[1] = const_cast<uint8_t*>(f.u.data());
    in.img.plane[2] = const_cast<uint8_t*>(f.v.data());
    in.img.i_stride[0] = static_cast<int>(f.y_stride);
    in.img.i_stride[1] = in.img.i_stride[2] = static_cast<int>(f.uv_stride);
    in.i_pts = pts_us;
    in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    std::vector<std::span<const uint8_t>> slices;
    if (x264_encoder_encode(enc, &nals, &count, &in, &out) < 0) return slices;
    for (int i = 0; i < count; ++i)
      if (nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR)
        slices.emplace_back(nals[i].p_payload + 4, static_cast<size_t>(nals[i].i_payload - 4));
    return slices;
  }
};

std::vector<std::span<const uint8_t>> slices_of(std::span<const uint8_t> annexb) {
  std::vector<std::span<const uint8_t>> slices;
  for (auto nal : quorvelin::base::split_annex_b(annexb))
    if ((nal[0] & 0x1f) == 1 || (nal[0] & 0x1f) == 5) slices.push_back(nal);
  return slices;
}

// The same slices: as many, each of the same NAL type.
bool same_slices(const std::vector<std::span<const uint8_t>>& a, const std::vector<std::span<const uint8_t>>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](auto x, auto y) { return x[0] == y[0]; });
}

size_t total(const std::vector<std::span<const uint8_t>>& slices) {
  size_t n = 0;
  for (auto s : slices) n += s.size();
  return n;
}

// Args: width, height. Each benchmark iteration is one frame; the reported time is the encoder's,
// "x264_ms" the direct side's, "vs_x264" the ratio of the totals.
void BM_H264Encode(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  EncoderSettings settings;
  settings.width = width;
  settings.height = height;
  settings.fps = kFps;
  settings.bitrate_kbps = rate_for(width);
  auto encoder = quorvelin::codec::create_encoder(VideoCodec::H264, settings);
  DirectX264 direct(width, height, rate_for(width));
  if (!encoder || direct.enc == nullptr) {
    state.SkipWithError(encoder ? "cannot open x264" : encoder.error().to_string().c_str());
    return;
  }
  const auto ours_screens = scrolling_page(width, height, 60);
  const auto direct_screens = ours_screens;
  size_t i = 0, bytes = 0, keyframes = 0, slice_bytes = 0, direct_slice_bytes = 0;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const Screen& a_in = ours_screens[i % ours_screens.size()];
    const Screen& b_in = direct_screens[i % direct_screens.size()];
    const auto pts = std::chrono::milliseconds(33) * static_cast<int64_t>(i);
    const bool idr = i == 0;
    std::vector<std::span<const uint8_t>> a, b;
    double ta = 0, tb = 0;
    bool failed = false;
    auto run_ours = [&] {
      const auto t0 = Clock::now();
      auto out = (*encoder)->encode(a_in.frame(), pts, idr);
      ta = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!out || !out->has_value()) {
        failed = true;
        return;
      }
      a = slices_of((*out)->data);
      bytes += (*out)->data.size();
      keyframes += (*out)->keyframe ? 1 : 0;
    };
    auto run_direct = [&] {
      const auto t0 = Clock::now();
      b = direct.encode(b_in.frame(), std::chrono::duration_cast<std::chrono::microseconds>(pts).count(), idr);
      tb = std::chrono::duration<double>(Clock::now() - t0).count();
    };
    if (i % 2 == 0) {
      run_ours();
      run_direct();
    } else {
      run_direct();
      run_ours();
    }
    if (failed || a.empty() || !same_slices(a, b)) {
      state.SkipWithError(("different slices at frame " + std::to_string(i)).c_str());
      return;
    }
    slice_bytes += total(a);
    direct_slice_bytes += total(b);
    ours += ta;
    theirs += tb;
    state.SetIterationTime(ta);
    ++i;
  }
  const double size_ratio = double(slice_bytes) / double(direct_slice_bytes);
  if (size_ratio < 0.95 || size_ratio > 1.05) {
    state.SkipWithError(("output sizes differ: ratio " + std::to_string(size_ratio)).c_str());
    return;
  }
  state.counters["size_vs_x264"] = size_ratio;
  state.counters["x264_ms"] = theirs * 1000 / static_cast<double>(i);
  state.counters["vs_x264"] = ours / theirs;
  state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(i);
  state.counters["keyframes"] = static_cast<double>(keyframes);
  state.SetLabel((*encoder)->backend().value_or(""));
}

BENCHMARK(BM_H264Encode)
    ->ArgNames({"w", "h"})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
