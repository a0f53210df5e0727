// Real encoder output through packets and back: H.264 from x264 is decoded by libavcodec from both the
// original stream and the depacketised one; VP8 from libvpx must come back byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <x264.h>
}

#include "quorvelin/rtp/depacketizer.h"
#include "quorvelin/rtp/h264.h"
#include "quorvelin/rtp/vp8.h"

namespace quorvelin::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 24;

struct Encoded {
  Bytes data;
  bool key;
};

// Owners for the encoders, pictures and decoder objects below; the pointer-to-local ones release what
// the library allocated inside a struct that lives on the stack.
struct X264Close {
  void operator()(x264_t* encoder) const noexcept { x264_encoder_close(encoder); }
};
struct X264PictureClean {
  void operator()(x264_picture_t* picture) const noexcept { x264_picture_clean(picture); }
};
struct VpxDestroy {
  void operator()(vpx_codec_ctx_t* codec) const noexcept { vpx_codec_destroy(codec); }
};
struct VpxImageFree {
  void operator()(vpx_image_t* image) const noexcept { vpx_img_free(image); }
};
struct AvContextFree {
  void operator()(AVCodecContext* ctx) const noexcept { avcodec_free_context(&ctx); }
};
struct AvPacketFree {
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct AvFrameFree {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};

// A moving picture with detail, so frames have many slices and P frames carry real change.
void fill_picture(int n, std::uint8_t* y, int y_stride, std::uint8_t* u, std::uint8_t* v, int c_stride) {
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < kWidth; ++c)
      y[r * y_stride + c] = static_cast<std::uint8_t>((c * 3 + r * 2 + n * 5) ^ ((c + n) / 8 % 2 ? 0x35 : 0));
  for (int r = 0; r < kHeight / 2; ++r)
    for (int c = 0; c < kWidth / 2; ++c) {
      u[r * c_stride + c] = static_cast<std::uint8_t>(128 + (c - n) % 40);
      v[r * c_stride + c] = static_cast<std::uint8_t>(100 + (r + n) % 60);
    }
}

std::vector<Encoded> encode_h264() {
  x264_param_t param;
  x264_param_default_preset(&param, "ultrafast", "zerolatency");
  param.i_width = kWidth;
  param.i_height = kHeight;
  param.i_csp = X264_CSP_I420;
  param.i_threads = 1;
  param.i_log_level = X264_LOG_NONE;
  param.i_keyint_max = 10;
  param.b_annexb = 1;
  param.b_repeat_headers = 1;
  param.i_slice_max_size = 700;  // several slices a frame: both start code lengths appear
  param.rc.i_rc_method = X264_RC_CQP;
  param.rc.i_qp_constant = 24;
  const std::unique_ptr<x264_t, X264Close> encoder(x264_encoder_open(&param));
  x264_t* enc = encoder.get();
  EXPECT_NE(enc, nullptr);
  x264_picture_t pic, out;
  x264_picture_alloc(&pic, X264_CSP_I420, kWidth, kHeight);
  const std::unique_ptr<x264_picture_t, X264PictureClean> picture(&pic);
  std::vector<Encoded> frames;
  for (int n = 0; n < kFrames; ++n) {
    fill_picture(n, pic.img.plane[0], pic.img.i_stride[0], pic.img.plane[1], pic.img.plane[2], pic.img.i_stride[1]);
    pic.i_pts = n;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(enc, &nals, &count, &pic, &out);
    EXPECT_GT(size, 0);
    if (size > 0) frames.push_back({Bytes(nals[0].p_payload, nals[0].p_payload + size), bool(out.b_keyframe)});
  }
  return frames;
}

std::vector<Encoded> encode_vp8() {
  vpx_codec_enc_cfg_t cfg;
  EXPECT_EQ(vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
  cfg.g_w = kWidth;
  cfg.g_h = kHeight;
  cfg.g_threads = 1;
  cfg.g_lag_in_frames = 0;
  cfg.kf_max_dist = 10;
  cfg.rc_target_bitrate = 2000;
  vpx_codec_ctx_t codec;
  EXPECT_EQ(vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
  const std::unique_ptr<vpx_codec_ctx_t, VpxDestroy> encoder(&codec);
  vpx_image_t img;
  vpx_img_alloc(&img, VPX_IMG_FMT_I420, kWidth, kHeight, 16);
  const std::unique_ptr<vpx_image_t, VpxImageFree> image(&img);
  std::vector<Encoded> frames;
  for (int n = 0; n < kFrames; ++n) {
    fill_picture(n, img.planes[0], img.stride[0], img.planes[1], img.planes[2], img.stride[1]);
    EXPECT_EQ(vpx_codec_encode(&codec, &img, n, 1, 0, VPX_DL_REALTIME), VPX_CODEC_OK);
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&codec, &it)) {
      if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const std::uint8_t*>(p->data.frame.buf);
      frames.push_back({Bytes(b, b + p->data.frame.sz), bool(p->data.frame.flags & VPX_FRAME_IS_KEY)});
    }
  }
  return frames;
}

// Packetises every frame, delivers the packets with neighbours swapped, and depacketises.
std::vector<Encoded> through_rtp(Codec codec, const std::vector<Encoded>& frames, std::size_t max_payload) {
  h264::Packetizer h264;
  vp8::Packetizer vp8(300);
  Depacketizer depack(codec);
  std::vector<Encoded> out;
  std::uint16_t seq = 65500;
  std::uint32_t ts = 0;
  Bytes buf(1500);
  for (const auto& f : frames) {
    std::vector<Bytes> packets;
    Header h;
    h.payload_type = 96;
    h.ssrc = 1234;
    h.timestamp = ts;
    auto started = codec == Codec::H264 ? h264.start(f.data, max_payload) : vp8.start(f.data, max_payload);
    EXPECT_TRUE(started);
    for (;;) {
      auto payload_area = std::span(buf).subspan(h.size());
      auto pl = codec == Codec::H264 ? h264.next(payload_area) : vp8.next(payload_area);
      if (!pl) break;
      EXPECT_LE(pl->size, max_payload);
      h.sequence = seq++;
      h.marker = pl->marker;
      auto len = finish_packet(h, buf, pl->size);
      EXPECT_TRUE(len);
      packets.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
    }
    for (std::size_t i = 0; i + 1 < packets.size(); i += 2) std::swap(packets[i], packets[i + 1]);
    for (const auto& p : packets) {
      auto v = parse_packet(p);
      EXPECT_TRUE(v);
      depack.push(*v);
    }
    while (auto fr = depack.pop()) {
      EXPECT_EQ(fr->timestamp, ts);
      out.push_back({Bytes(fr->data.begin(), fr->data.end()), fr->keyframe});
    }
    ts += 3000;
  }
  EXPECT_EQ(depack.frames_dropped(), 0u);
  return out;
}

// Decoded pictures as tightly packed I420.
std::vector<Bytes> decode(AVCodecID id, const std::vector<Encoded>& frames) {
  const AVCodec* dec = avcodec_find_decoder(id);
  EXPECT_NE(dec, nullptr);
  const std::unique_ptr<AVCodecContext, AvContextFree> context(avcodec_alloc_context3(dec));
  AVCodecContext* ctx = context.get();
  ctx->thread_count = 1;
  EXPECT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
  const std::unique_ptr<AVPacket, AvPacketFree> packet(av_packet_alloc());
  AVPacket* pkt = packet.get();
  const std::unique_ptr<AVFrame, AvFrameFree> picture(av_frame_alloc());
  AVFrame* frame = picture.get();
  std::vector<Bytes> pictures;
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      Bytes pic;
      for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? frame->width / 2 : frame->width;
        const int h = plane ? frame->height / 2 : frame->height;
        for (int r = 0; r < h; ++r) {
          const std::uint8_t* row = frame->data[plane] + r * frame->linesize[plane];
          pic.insert(pic.end(), row, row + w);
        }
      }
      pictures.push_back(std::move(pic));
    }
  };
  for (const auto& f : frames) {
    EXPECT_EQ(av_new_packet(pkt, static_cast<int>(f.data.size())), 0);
    std::memcpy(pkt->data, f.data.data(), f.data.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    receive();
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  return pictures;
}

double luma_psnr(const Bytes& decoded, int n) {
  Bytes y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
  fill_picture(n, y.data(), kWidth, u.data(), v.data(), kWidth / 2);
  double se = 0;
  for (std::size_t i = 0; i < y.size(); ++i) se += std::pow(double(decoded[i]) - y[i], 2);
  const double mse = se / static_cast<double>(y.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(CodecRoundTrip, H264DepacketisedDecodesToTheSamePictures) {
  const auto frames = encode_h264();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  // The stream must exercise both start code forms.
  bool short_code = false;
  for (const auto& f : frames)
    for (std::size_t i = 1; i + 3 <= f.data.size(); ++i)
      short_code |= f.data[i - 1] != 0 && f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 1;
  ASSERT_TRUE(short_code);
  const auto reference = decode(AV_CODEC_ID_H264, frames);
  ASSERT_EQ(reference.size(), frames.size());
  for (int n = 0; n < kFrames; ++n) ASSERT_GT(luma_psnr(reference[n], n), 30.0) << n;
  for (std::size_t max : {1200u, 700u, 160u}) {
    SCOPED_TRACE(max);
    const auto received = through_rtp(Codec::H264, frames, max);
    ASSERT_EQ(received.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(received[i].key, frames[i].key) << i;
    EXPECT_EQ(decode(AV_CODEC_ID_H264, received), reference);
  }
}

// Bytes before an access unit's first start code are not a NAL unit: libavcodec skips them, and so
// must the packetizer, even when they look like the header of an IDR slice.
TEST(CodecRoundTrip, H264BytesBeforeTheFirstStartCodeAreNotSent) {
  const auto frames = encode_h264();
  const auto reference = decode(AV_CODEC_ID_H264, frames);
  ASSERT_EQ(reference.size(), frames.size());
  std::vector<Encoded> prefixed = frames;
  for (auto& f : prefixed) f.data.insert(f.data.begin(), {0x65, 0x88, 0x84, 0x21, 0xff});
  EXPECT_EQ(decode(AV_CODEC_ID_H264, prefixed), reference);  // the decoder's own reading
  const auto clean = through_rtp(Codec::H264, frames, 1200);
  const auto received = through_rtp(Codec::H264, prefixed, 1200);
  ASSERT_EQ(received.size(), clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) EXPECT_EQ(received[i].data, clean[i].data) << i;
  EXPECT_EQ(decode(AV_CODEC_ID_H264, received), reference);
}

TEST(CodecRoundTrip, Vp8FramesComeBackByteForByte) {
  const auto frames = encode_vp8();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  ASSERT_TRUE(frames[0].key);
  ASSERT_FALSE(frames[1].key);
  for (std::size_t max : {1200u, 300u}) {
    SCOPED_TRACE(max);
    const auto received = through_rtp(Codec::Vp8, frames, max);
    ASSERT_EQ(received.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(received[i].data, frames[i].data) << i;
      EXPECT_EQ(received[i].key, frames[i].key) << i;
    }
  }
  // And the decoder agrees the pictures are the ones encoded.
  const auto pictures = decode(AV_CODEC_ID_VP8, frames);
  ASSERT_EQ(pictures.size(), frames.size());
  for (int n = 0; n < kFrames; ++n) EXPECT_GT(luma_psnr(pictures[n], n), 25.0) << n;
}

}  // namespace
}  // namespace quorvelin::rtp
