#pragma once
// The encoder's libvpx state; private to the library and its tests.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "quorvelin/codec_vp8/encoder.h"

namespace quorvelin::codec_vp8 {

// The two libvpx calls that tests need to watch or make fail; the real ones unless replaced.
struct VpxCalls {
  std::function<vpx_codec_err_t(vpx_codec_ctx_t*, const vpx_codec_enc_cfg_t*)> config_set = vpx_codec_enc_config_set;
  std::function<vpx_codec_err_t(vpx_codec_ctx_t*, const vpx_image_t*, vpx_codec_pts_t, unsigned long,
                                vpx_enc_frame_flags_t, unsigned long)>
      encode = vpx_codec_encode;
};

struct Encoder::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (initialised) vpx_codec_destroy(&ctx);
  }

  vpx_codec_ctx_t ctx{};
  bool initialised = false;
  // The configuration in force; the context points at it, so it never moves and mirrors every
  // successful change.
  vpx_codec_enc_cfg_t cfg{};
  vpx_image_t image{};
  std::optional<int64_t> previous_time;
  std::vector<uint8_t> keyframe_copy;
  uint32_t refresh_max_q = 20;
  uint32_t width = 0;
  uint32_t height = 0;
  bool last_was_keyframe = false;
  // The maximum quantizer a refresh keyframe lowered and could not yet put back.
  std::optional<unsigned> max_q_to_restore;
  VpxCalls calls;
};

}  // namespace quorvelin::codec_vp8
