#include "quorvelin/codec_vp8/encoder.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <vpx/vp8cx.h>

#include "encoder_state.h"
#include "quorvelin/base/unicode.h"

namespace quorvelin::codec_vp8 {

using media_types::CodecError;
using media_types::EncodedFrame;
using media_types::EncoderSettings;

namespace {

// Library texts are meant to be ASCII; anything that is not valid UTF-8 becomes U+FFFD.
std::string library_text(const char* text) { return text == nullptr ? std::string() : base::lossy_utf8(text); }

constexpr std::string_view kSizeText = "width and height must be even and at least 2";
constexpr std::string_view kBitrateText = "bitrate must be positive";
constexpr std::string_view kCpuUsedText = "cpu_used must be in -16..=16";
constexpr std::string_view kPlanesText = "I420 planes too small for their size and stride";

}  // namespace

Params Params::resolve(const EncoderSettings& s) {
  return Params{
      .width = s.width,
      .height = s.height,
      .bitrate_kbps = s.bitrate_kbps,
      .cpu_used = s.vp8.cpu_used.value_or(8),
      .threads = s.threads,
      .static_threshold = s.vp8.static_threshold.value_or(100),
      .refresh_max_q = s.vp8.refresh_max_q.value_or(20),
      .screen_content = s.vp8.screen_content.value_or(true),
  };
}

CodecError Error::to_codec_error() const {
  if (const auto* e = std::get_if<InvalidSettings>(&v_)) return CodecError::invalid_settings(e->message);
  if (const auto* e = std::get_if<SizeMismatch>(&v_)) return CodecError::size_mismatch(e->got, e->want);
  const auto& e = std::get<Vpx>(v_);
  return CodecError::codec_failure(media_types::VideoCodec::Vp8, e.op, e.message);
}

std::expected<void, Error> check(std::string_view op, const vpx_codec_ctx_t* ctx, vpx_codec_err_t status) {
  if (status == VPX_CODEC_OK) return {};
  std::string message = library_text(vpx_codec_err_to_string(status));
  if (ctx != nullptr) {
    if (const char* detail = vpx_codec_error_detail(const_cast<vpx_codec_ctx_t*>(ctx)); detail != nullptr)
      message = fmt::format("{} ({})", message, library_text(detail));
  }
  return std::unexpected(Error::Vpx{op, std::move(message)});
}

std::expected<Encoder, Error> Encoder::create(const Params& p) {
  if (p.width < 2 || p.height < 2 || p.width % 2 != 0 || p.height % 2 != 0)
    return std::unexpected(Error::InvalidSettings{kSizeText});
  if (p.bitrate_kbps == 0) return std::unexpected(Error::InvalidSettings{kBitrateText});
  if (p.cpu_used < -16 || p.cpu_used > 16) return std::unexpected(Error::InvalidSettings{kCpuUsedText});

  auto state = std::make_unique<State>();
  vpx_codec_iface_t* iface = vpx_codec_vp8_cx();
  if (auto r = check("enc_config_default", nullptr, vpx_codec_enc_config_default(iface, &state->cfg, 0)); !r)
    return std::unexpected(r.error());

  vpx_codec_enc_cfg_t& cfg = state->cfg;
  cfg.g_w = p.width;
  cfg.g_h = p.height;
  cfg.g_timebase = {1, 1000};
  cfg.g_threads = std::clamp<uint32_t>(p.threads, 1, 2);
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = 0;  // a dropped frame would stall the picture on a static screen
  cfg.g_error_resilient = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = p.bitrate_kbps;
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

  if (auto r = check("enc_init", nullptr,
                     vpx_codec_enc_init_ver(&state->ctx, iface, &state->cfg, 0, VPX_ENCODER_ABI_VERSION));
      !r)
    return std::unexpected(r.error());
  state->initialised = true;  // from here the state's destructor destroys the context

  vpx_codec_ctx_t* ctx = &state->ctx;
  if (auto r = check("set cpu_used", ctx, vpx_codec_control(ctx, VP8E_SET_CPUUSED, static_cast<int>(p.cpu_used))); !r)
    return std::unexpected(r.error());
  if (auto r = check("set screen content mode", ctx,
                     vpx_codec_control(ctx, VP8E_SET_SCREEN_CONTENT_MODE, p.screen_content ? 1u : 0u));
      !r)
    return std::unexpected(r.error());
  if (auto r = check("set static threshold", ctx,
                     vpx_codec_control(ctx, VP8E_SET_STATIC_THRESHOLD, static_cast<unsigned>(p.static_threshold)));
      !r)
    return std::unexpected(r.error());
  if (auto r = check("set noise sensitivity", ctx, vpx_codec_control(ctx, VP8E_SET_NOISE_SENSITIVITY, 0u)); !r)
    return std::unexpected(r.error());

  vpx_image_t& img = state->image;
  img.fmt = VPX_IMG_FMT_I420;
  img.cs = VPX_CS_BT_601;
  img.range = VPX_CR_STUDIO_RANGE;
  img.w = img.d_w = p.width;
  img.h = img.d_h = p.height;
  img.bit_depth = 8;
  img.x_chroma_shift = 1;
  img.y_chroma_shift = 1;
  img.bps = 12;

  state->keyframe_copy.reserve(static_cast<std::size_t>(p.width) * p.height * 3);
  state->refresh_max_q = p.refresh_max_q;
  state->width = p.width;
  state->height = p.height;

  EncoderSettings settings{.vp8 = {.cpu_used = p.cpu_used,
                                   .static_threshold = p.static_threshold,
                                   .refresh_max_q = p.refresh_max_q,
                                   .screen_content = p.screen_content},
                           .width = p.width,
                           .height = p.height,
                           .fps = 0,
                           .bitrate_kbps = p.bitrate_kbps,
                           .threads = p.threads};
  return Encoder(std::move(state), settings);
}

std::expected<Encoder, CodecError> Encoder::from_settings(const EncoderSettings& settings) {
  auto made = create(Params::resolve(settings));
  if (!made) return std::unexpected(made.error().to_codec_error());
  made->settings_ = settings;
  return std::move(*made);
}

Encoder::Encoder(std::unique_ptr<State> state, EncoderSettings settings)
    : state_(std::move(state)), settings_(settings) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

std::string Encoder::debug() const {
  return fmt::format("Encoder {{ width: {}, height: {}, .. }}", state_->width, state_->height);
}

std::expected<void, Error> Encoder::apply_config() {
  State& s = *state_;
  return check("enc_config_set", &s.ctx, s.calls.config_set(&s.ctx, &s.cfg));
}

std::expected<std::optional<EncodedFrame>, Error> Encoder::encode_inner(const media_types::I420Frame& frame,
                                                                        media_types::Pts pts, bool force) {
  State& s = *state_;
  if (frame.width != s.width || frame.height != s.height)
    return std::unexpected(Error::SizeMismatch{{frame.width, frame.height}, {s.width, s.height}});

  const uint64_t w = frame.width;
  const uint64_t h = frame.height;
  const uint64_t ys = frame.y_stride;
  const uint64_t uvs = frame.uv_stride;
  if (ys < w || frame.y.size() < (h - 1) * ys + w || uvs < w / 2 || frame.u.size() < (h / 2 - 1) * uvs + w / 2 ||
      frame.v.size() < (h / 2 - 1) * uvs + w / 2)
    return std::unexpected(Error::InvalidSettings{kPlanesText});

  const auto ns = pts.count();
  int64_t t = ns / 1'000'000;
  uint64_t duration = 1;
  if (s.previous_time) {
    if (t <= *s.previous_time) t = *s.previous_time + 1;
    const int64_t gap = t - *s.previous_time;
    if (gap >= 2) duration = static_cast<uint64_t>(gap);
  }
  s.previous_time = t;

  // The library reads the caller's planes directly; nothing is copied.
  s.image.planes[VPX_PLANE_Y] = const_cast<unsigned char*>(frame.y.data());
  s.image.planes[VPX_PLANE_U] = const_cast<unsigned char*>(frame.u.data());
  s.image.planes[VPX_PLANE_V] = const_cast<unsigned char*>(frame.v.data());
  s.image.stride[VPX_PLANE_Y] = static_cast<int>(frame.y_stride);
  s.image.stride[VPX_PLANE_U] = static_cast<int>(frame.uv_stride);
  s.image.stride[VPX_PLANE_V] = static_cast<int>(frame.uv_stride);
  const vpx_codec_err_t status = s.calls.encode(&s.ctx, &s.image, t, static_cast<unsigned long>(duration),
                                                force ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
  for (auto& plane : s.image.planes) plane = nullptr;
  for (auto& stride : s.image.stride) stride = 0;
  if (auto r = check("encode", &s.ctx, status); !r) return std::unexpected(r.error());

  std::optional<EncodedFrame> result;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&s.ctx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT || result) continue;
    const auto* bytes = static_cast<const uint8_t*>(pkt->data.frame.buf);
    const bool key = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    std::span<const uint8_t> data(bytes, pkt->data.frame.sz);
    if (key) {
      s.keyframe_copy.assign(data.begin(), data.end());
      // Lend our copy: a refresh keyframe changes the configuration after encoding, and its bytes
      // must not depend on the library leaving its output buffer alone meanwhile.
      data = s.keyframe_copy;
    }
    s.last_was_keyframe = key;
    result = EncodedFrame{data, key};
  }
  return result;
}

std::expected<void, Error> Encoder::restore_max_q() {
  State& s = *state_;
  if (!s.max_q_to_restore) return {};
  const unsigned capped = s.cfg.rc_max_quantizer;
  if (capped == *s.max_q_to_restore) {
    s.max_q_to_restore.reset();
    return {};
  }
  s.cfg.rc_max_quantizer = *s.max_q_to_restore;
  if (auto r = apply_config(); !r) {
    s.cfg.rc_max_quantizer = capped;  // the library still runs with the cap
    return r;
  }
  s.max_q_to_restore.reset();
  return {};
}

media_types::EncodeResult Encoder::encode(const media_types::I420Frame& frame, media_types::Pts pts,
                                          bool force_keyframe) {
  // A cap left behind by a refresh keyframe is lifted first; while that keeps failing frames are only
  // better than asked for, so encoding goes on.
  (void)restore_max_q();
  auto r = encode_inner(frame, pts, force_keyframe);
  if (!r) return std::unexpected(r.error().to_codec_error());
  return *r;
}

media_types::EncodeResult Encoder::encode_refresh(const media_types::I420Frame& frame, media_types::Pts pts) {
  State& s = *state_;
  (void)restore_max_q();
  const unsigned m = s.max_q_to_restore.value_or(s.cfg.rc_max_quantizer);
  const unsigned cap = std::min<unsigned>(s.refresh_max_q, m);
  if (cap != s.cfg.rc_max_quantizer) {
    const unsigned before = s.cfg.rc_max_quantizer;
    s.cfg.rc_max_quantizer = cap;
    if (auto r = apply_config(); !r) {
      s.cfg.rc_max_quantizer = before;
      return std::unexpected(r.error().to_codec_error());
    }
  }
  if (cap != m) s.max_q_to_restore = m;

  auto encoded = encode_inner(frame, pts, true);
  const auto restored = restore_max_q();
  if (!encoded) return std::unexpected(encoded.error().to_codec_error());
  // A keyframe that was produced is returned even when the cap could not be lifted yet: dropping it
  // would leave the room with deltas on a keyframe it never saw. The cap is lifted on a later call.
  (void)restored;
  return *encoded;
}

std::optional<std::span<const uint8_t>> Encoder::repeat_keyframe() const {
  if (!state_->last_was_keyframe) return std::nullopt;
  return std::span<const uint8_t>(state_->keyframe_copy);
}

std::expected<void, CodecError> Encoder::configure(EncoderSettings next) {
  const EncoderSettings& cur = settings_;
  const bool same_shape = next.width == cur.width && next.height == cur.height && next.threads == cur.threads &&
                          next.vp8 == cur.vp8;
  if (same_shape) {
    if (next.bitrate_kbps == cur.bitrate_kbps) {
      settings_ = next;
      return {};
    }
    if (next.bitrate_kbps == 0) return std::unexpected(CodecError::invalid_settings(kBitrateText));
    State& s = *state_;
    const unsigned before = s.cfg.rc_target_bitrate;
    s.cfg.rc_target_bitrate = next.bitrate_kbps;
    if (auto r = apply_config(); !r) {
      s.cfg.rc_target_bitrate = before;
      return std::unexpected(r.error().to_codec_error());
    }
    settings_ = next;
    return {};
  }

  auto made = create(Params::resolve(next));
  if (!made) return std::unexpected(made.error().to_codec_error());
  made->state_->calls = std::move(state_->calls);
  state_ = std::move(made->state_);
  settings_ = next;
  return {};
}

}  // namespace quorvelin::codec_vp8
