#include "av_decoder.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

AvVp8Decoder::AvVp8Decoder() {
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_VP8);
  if (codec == nullptr) throw std::runtime_error("libavcodec has no VP8 decoder");
  ctx_.reset(avcodec_alloc_context3(codec));
  ctx_->thread_count = 1;
  if (avcodec_open2(ctx_.get(), codec, nullptr) < 0) throw std::runtime_error("cannot open the VP8 decoder");
  frame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
}

void AvVp8Decoder::AvFree::operator()(AVCodecContext* ctx) const noexcept { avcodec_free_context(&ctx); }
void AvVp8Decoder::AvFree::operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
void AvVp8Decoder::AvFree::operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }

std::optional<DecodedPicture> AvVp8Decoder::decode(std::span<const uint8_t> bytes) {
  if (av_new_packet(packet_.get(), static_cast<int>(bytes.size())) < 0) return std::nullopt;
  std::memcpy(packet_->data, bytes.data(), bytes.size());
  const int sent = avcodec_send_packet(ctx_.get(), packet_.get());
  av_packet_unref(packet_.get());
  if (sent < 0) return std::nullopt;
  if (avcodec_receive_frame(ctx_.get(), frame_.get()) < 0) return std::nullopt;
  DecodedPicture pic;
  pic.width = frame_->width;
  pic.height = frame_->height;
  pic.keyframe = frame_->key_frame != 0;
  auto copy = [&](int plane, int w, int h, std::vector<uint8_t>& out) {
    out.resize(static_cast<size_t>(w) * h);
    for (int row = 0; row < h; ++row)
      std::memcpy(out.data() + static_cast<size_t>(row) * w,
                  frame_->data[plane] + static_cast<ptrdiff_t>(row) * frame_->linesize[plane], static_cast<size_t>(w));
  };
  copy(0, pic.width, pic.height, pic.y);
  copy(1, (pic.width + 1) / 2, (pic.height + 1) / 2, pic.u);
  copy(2, (pic.width + 1) / 2, (pic.height + 1) / 2, pic.v);
  av_frame_unref(frame_.get());
  return pic;
}

double psnr(const DecodedPicture& got, std::span<const uint8_t> y, std::span<const uint8_t> u,
            std::span<const uint8_t> v) {
  double sq = 0;
  size_t n = 0;
  auto add = [&](const std::vector<uint8_t>& a, std::span<const uint8_t> b) {
    const size_t m = std::min(a.size(), b.size());
    for (size_t i = 0; i < m; ++i) {
      const double d = static_cast<double>(a[i]) - b[i];
      sq += d * d;
    }
    n += m;
  };
  add(got.y, y);
  add(got.u, u);
  add(got.v, v);
  if (n == 0) return 0;
  const double mse = sq / static_cast<double>(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}
