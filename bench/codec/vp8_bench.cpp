// VP8 encode time per frame through the encoder, beside the same work done through libvpx directly,
// so the encoder's own cost shows as the ratio of the two ("vs_libvpx").
//
// Like for like: both sides run the same configuration and controls at a fixed speed (a negative
// cpu_used; a positive one lets libvpx change its speed by the encode times it measures, so the two
// sides would do different work), with the same pictures, time stamps, durations and flags, and every
// frame's output is checked to be byte-identical (the run stops with an error otherwise). Each side
// reads its own copy of the pictures and the side that goes first alternates every frame, so neither
// finds its input or the machine warmed by the other.
// The "CPU" column is the benchmark thread's time over both sides (and none of the encoders' own
// threads): read the manual time and the counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "quorvelin/codec_vp8/encoder.h"

namespace {

using quorvelin::codec_vp8::Encoder;
using quorvelin::codec_vp8::Params;
using quorvelin::media_types::I420Frame;

struct Clip {
  uint32_t w, h;
  std::vector<std::vector<uint8_t>> y, u, v;
  I420Frame frame(size_t i) const {
    const size_t k = i % y.size();
    return I420Frame{y[k], u[k], v[k], w, h, w, w / 2};
  }
};

// Screen: a static desktop where a line of text changes each frame. Moving: the whole picture scrolls
// by 8 rows a frame.
Clip make_clip(uint32_t w, uint32_t h, bool moving) {
  constexpr int kFrames = 30;
  Clip c{w, h, {}, {}, {}};
  auto base_luma = [&](uint32_t x, uint32_t r) -> uint8_t {
    const uint32_t cell = ((x / 9) * 2654435761u) ^ ((r / 18) * 40503u);
    const bool glyph = (r % 18) > 4 && (r % 18) < 14 && ((cell >> 11) ^ (x + r)) % 5 == 0;
    const bool window = x > w / 10 && x < w * 6 / 10 && r > h / 8 && r < h * 7 / 10;
    const uint8_t bg = window ? 235 : static_cast<uint8_t>(120 + (x * 60 / w));
    return glyph ? static_cast<uint8_t>(255 - bg) : bg;
  };
  for (int f = 0; f < kFrames; ++f) {
    // One declaration each: clang-tidy 16 takes a later declarator's use of u for a use after the
    // previous frame's move.
    std::vector<uint8_t> y(static_cast<size_t>(w) * h);
    std::vector<uint8_t> u(static_cast<size_t>(w / 2) * (h / 2));
    std::vector<uint8_t> v(u.size());
    const uint32_t shift = moving ? static_cast<uint32_t>(f) * 8 : 0;
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t x = 0; x < w; ++x) y[static_cast<size_t>(r) * w + x] = base_luma(x, (r + shift) % h);
    if (!moving) {
      // Typing: one text row changes.
      const uint32_t row = h / 8 + 18 * static_cast<uint32_t>(3 + f % 20);
      for (uint32_t r = row; r < row + 18 && r < h; ++r)
        for (uint32_t x = w / 10; x < w / 10 + static_cast<uint32_t>(f) * 9 && x < w; ++x)
          y[static_cast<size_t>(r) * w + x] ^= 0x80;
    }
    for (uint32_t r = 0; r < h / 2; ++r)
      for (uint32_t x = 0; x < w / 2; ++x) {
        u[static_cast<size_t>(r) * (w / 2) + x] = static_cast<uint8_t>(128 + ((x + (r + shift / 2)) / 64) % 8);
        v[static_cast<size_t>(r) * (w / 2) + x] = static_cast<uint8_t>(128 - ((x / 32) % 6));
      }
    c.y.push_back(std::move(y));
    c.u.push_back(std::move(u));
    c.v.push_back(std::move(v));
  }
  return c;
}

uint32_t rate_for(uint32_t w) { return w == 1280 ? 2500 : 4000; }

// libvpx's fixed speed 8: the speed the encoder's default (8) asks for, without the adaptation.
constexpr int32_t kFixedSpeed = -8;

// The libvpx configuration, controls and picture description the encoder applies, set up by hand.
struct DirectLibvpx {
  vpx_codec_ctx_t ctx{};
  vpx_codec_enc_cfg_t cfg{};
  vpx_image_t img{};
  bool ok = false;

  DirectLibvpx(uint32_t w, uint32_t h, uint32_t threads) {
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
    cfg.g_w = w;
    cfg.g_h = h;
    cfg.g_timebase = {1, 1000};
    cfg.g_threads = threads;
    cfg.g_lag_in_frames = 0;
    cfg.rc_dropframe_thresh = 0;
    cfg.g_error_resilient = 0;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = rate_for(w);
    cfg.rc_min_quantizer = 2;
    cfg.rc_max_quantizer = 56;
    cfg.rc_undershoot_pct = 100;
    cfg.rc_overshoot_pct = 15;
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.kf_mode = VPX_KF_AUTO;
    cfg.kf_min_dist = 0;
    cfg.kf_max_dist = 100000;
    if (vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return;
    ok = vpx_codec_control(&ctx, VP8E_SET_CPUUSED, kFixedSpeed) == VPX_CODEC_OK &&
         vpx_codec_control(&ctx, VP8E_SET_SCREEN_CONTENT_MODE, 1u) == VPX_CODEC_OK &&
         vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 100u) == VPX_CODEC_OK &&
         vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 0u) == VPX_CODEC_OK;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, w, h, 1, nullptr);
    img.cs = VPX_CS_BT_601;
    img.range = VPX_CR_STUDIO_RANGE;
  }
  ~DirectLibvpx() { vpx_codec_destroy(&ctx); }

  // The first compressed frame of the call, lent until the next call.
  std::span<const uint8_t> encode(const I420Frame& f, int64_t t, unsigned long duration) {
    img.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(f.y.data());
    img.planes[VPX_PLANE_U] = const_cast<uint8_t*>(f.u.data());
    img.planes[VPX_PLANE_V] = const_cast<uint8_t*>(f.v.data());
    img.stride[VPX_PLANE_Y] = static_cast<int>(f.y_stride);
    img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = static_cast<int>(f.uv_stride);
    if (vpx_codec_encode(&ctx, &img, t, duration, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) return {};
    std::span<const uint8_t> out;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &iter))
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT && out.empty())
        out = {static_cast<const uint8_t*>(pkt->data.frame.buf), pkt->data.frame.sz};
    return out;
  }
};

// Args: width, height, moving (0/1), threads. The reported time is the encoder's per frame;
// "libvpx_ms" is the direct side's and "vs_libvpx" the ratio of the two totals.
void BM_Vp8Encode(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto w = static_cast<uint32_t>(state.range(0));
  const auto h = static_cast<uint32_t>(state.range(1));
  const bool moving = state.range(2) != 0;
  const auto threads = static_cast<uint32_t>(state.range(3));
  const Clip ours_clip = make_clip(w, h, moving);
  const Clip direct_clip = ours_clip;
  auto enc = Encoder::create(
      Params{.width = w, .height = h, .bitrate_kbps = rate_for(w), .cpu_used = kFixedSpeed, .threads = threads});
  DirectLibvpx direct(w, h, threads);
  if (!enc || !direct.ok) {
    state.SkipWithError("cannot make the encoders");
    return;
  }
  size_t i = 0, bytes = 0;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // The encoder's time stamps: 33 ms apart; its first frame has duration 1, later ones the gap.
    const auto t = static_cast<int64_t>(33 * i);
    const unsigned long duration = i == 0 ? 1 : 33;
    std::optional<std::span<const uint8_t>> a;
    std::span<const uint8_t> b;
    double ta = 0, tb = 0;
    auto run_ours = [&] {
      const auto t0 = Clock::now();
      auto r = enc->encode(ours_clip.frame(i), std::chrono::milliseconds(t), false);
      ta = std::chrono::duration<double>(Clock::now() - t0).count();
      if (r && *r) a = (*r)->data;
    };
    auto run_direct = [&] {
      const auto t0 = Clock::now();
      b = direct.encode(direct_clip.frame(i), t, duration);
      tb = std::chrono::duration<double>(Clock::now() - t0).count();
    };
    if (i % 2 == 0) {
      run_ours();
      run_direct();
    } else {
      run_direct();
      run_ours();
    }
    // Both lent spans stay valid: each side's next call is the one that invalidates them.
    if (!a || a->size() != b.size() || !std::equal(a->begin(), a->end(), b.begin())) {
      state.SkipWithError(("outputs differ at frame " + std::to_string(i)).c_str());
      return;
    }
    bytes += b.size();
    ours += ta;
    theirs += tb;
    state.SetIterationTime(ta);
    ++i;
  }
  state.counters["libvpx_ms"] = theirs * 1000 / static_cast<double>(i);
  state.counters["vs_libvpx"] = ours / theirs;
  state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(i);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1280, 720}, {1920, 1080}})
    for (int moving : {0, 1})
      for (int threads : {1, 2}) b->Args({w, h, moving, threads});
  // A fixed 300 frames (the clip ten times): with a time limit a slow case would run a handful of
  // frames and the first one, a keyframe, would be the figure.
  b->ArgNames({"w", "h", "moving", "threads"})->Unit(benchmark::kMillisecond)->Iterations(300)->UseManualTime();
}

BENCHMARK(BM_Vp8Encode)->Apply(sizes);

}  // namespace
