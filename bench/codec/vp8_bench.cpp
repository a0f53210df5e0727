// VP8 encode time per frame through the encoder, beside the same configuration driven through libvpx
// directly, so the encoder's own cost shows as the ratio of the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "quorvelin/codec_vp8/encoder.h"

namespace {

using quorvelin::codec_vp8::Encoder;
using quorvelin::codec_vp8::Params;
using quorvelin::convert::I420Frame;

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
    std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(w / 2) * (h / 2)), v(u.size());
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

const Clip& clip(uint32_t w, uint32_t h, bool moving) {
  static const Clip screen720 = make_clip(1280, 720, false), moving720 = make_clip(1280, 720, true);
  static const Clip screen1080 = make_clip(1920, 1080, false), moving1080 = make_clip(1920, 1080, true);
  if (w == 1280) return moving ? moving720 : screen720;
  (void)h;
  return moving ? moving1080 : screen1080;
}

uint32_t rate_for(uint32_t w) { return w == 1280 ? 2500 : 4000; }

// The libvpx configuration and controls the encoder applies, set up vpxenc-style by hand.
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
    vpx_codec_control(&ctx, VP8E_SET_CPUUSED, 8);
    vpx_codec_control(&ctx, VP8E_SET_SCREEN_CONTENT_MODE, 1u);
    vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 100u);
    vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 0u);
    ok = true;
  }
  ~DirectLibvpx() {
    if (ok) vpx_codec_destroy(&ctx);
  }
  size_t encode(const I420Frame& f, int64_t t) {
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, f.width, f.height, 1, const_cast<uint8_t*>(f.y.data()));
    img.planes[VPX_PLANE_U] = const_cast<uint8_t*>(f.u.data());
    img.planes[VPX_PLANE_V] = const_cast<uint8_t*>(f.v.data());
    img.stride[VPX_PLANE_Y] = static_cast<int>(f.y_stride);
    img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = static_cast<int>(f.uv_stride);
    vpx_codec_encode(&ctx, &img, t, 33, 0, VPX_DL_REALTIME);
    size_t bytes = 0;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &iter))
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) bytes += pkt->data.frame.sz;
    return bytes;
  }
};

// Each iteration encodes the same frame through the encoder and through libvpx directly, one after
// the other, so both see the same machine load; the reported time is the encoder's, and
// "vs_libvpx" is the ratio of the two totals.
void BM_Vp8Encode(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto w = static_cast<uint32_t>(state.range(0));
  const auto h = static_cast<uint32_t>(state.range(1));
  const bool moving = state.range(2) != 0;
  const auto threads = static_cast<uint32_t>(state.range(3));
  const Clip& c = clip(w, h, moving);
  auto enc = Encoder::create(Params{.width = w, .height = h, .bitrate_kbps = rate_for(w), .threads = threads});
  DirectLibvpx direct(w, h, threads);
  if (!enc || !direct.ok) {
    state.SkipWithError("cannot make the encoders");
    return;
  }
  size_t i = 0, bytes = 0, direct_bytes = 0;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const I420Frame f = c.frame(i);
    const auto t0 = Clock::now();
    auto r = enc->encode(f, std::chrono::milliseconds(33 * i), false);
    const auto t1 = Clock::now();
    direct_bytes += direct.encode(f, static_cast<int64_t>(33 * i));
    const auto t2 = Clock::now();
    if (r && *r) bytes += (*r)->data.size();
    const double a = std::chrono::duration<double>(t1 - t0).count();
    ours += a;
    theirs += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(a);
    ++i;
  }
  state.counters["libvpx_ms"] = theirs * 1000 / static_cast<double>(i);
  state.counters["vs_libvpx"] = ours / theirs;
  state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(i);
  state.counters["libvpx_kbit_per_frame"] = static_cast<double>(direct_bytes) * 8 / 1000 / static_cast<double>(i);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1280, 720}, {1920, 1080}})
    for (int moving : {0, 1})
      for (int threads : {1, 2}) b->Args({w, h, moving, threads});
  b->ArgNames({"w", "h", "moving", "threads"})->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseManualTime();
}

BENCHMARK(BM_Vp8Encode)->Apply(sizes);

}  // namespace
