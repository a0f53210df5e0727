#include "media_codecs.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#include <opus/opus.h>

namespace quorvelin::rtc::testing {

std::vector<std::uint8_t> test_picture(int frame, int width, int height) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(width * height * 3 / 2));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int v = ((x + frame * 4) / 16 + y / 16) % 2 ? 200 : 40;
      v += ((x * 3 + y * 2 + frame) % 32);
      p[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(v);
    }
  std::memset(p.data() + width * height, 128, static_cast<std::size_t>(width * height / 2));
  return p;
}

double luma_psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

struct VideoEncoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  int index = 0;
  ~Impl() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
};

std::unique_ptr<VideoEncoder> VideoEncoder::open(const std::string& name, int width, int height) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (!codec) return nullptr;
  std::unique_ptr<VideoEncoder> e(new VideoEncoder());
  e->impl_ = std::make_unique<Impl>();
  auto& i = *e->impl_;
  i.ctx = avcodec_alloc_context3(codec);
  i.ctx->width = width;
  i.ctx->height = height;
  i.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  i.ctx->time_base = {1, 30};
  i.ctx->framerate = {30, 1};
  i.ctx->bit_rate = 2000000;
  i.ctx->gop_size = 1000;
  i.ctx->max_b_frames = 0;
  if (name == "libx264") {
    av_opt_set(i.ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(i.ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(i.ctx->priv_data, "profile", "baseline", 0);
  } else {
    av_opt_set(i.ctx->priv_data, "deadline", "realtime", 0);
    av_opt_set_int(i.ctx->priv_data, "cpu-used", 8, 0);
    av_opt_set_int(i.ctx->priv_data, "lag-in-frames", 0, 0);
  }
  if (avcodec_open2(i.ctx, codec, nullptr) < 0) return nullptr;
  i.frame = av_frame_alloc();
  i.frame->format = AV_PIX_FMT_YUV420P;
  i.frame->width = width;
  i.frame->height = height;
  av_frame_get_buffer(i.frame, 0);
  i.pkt = av_packet_alloc();
  return e;
}

VideoEncoder::~VideoEncoder() = default;

std::vector<EncodedFrame> VideoEncoder::encode(const std::vector<std::uint8_t>& src, bool force_key) {
  auto& i = *impl_;
  av_frame_make_writable(i.frame);
  int w = i.ctx->width, h = i.ctx->height;
  for (int y = 0; y < h; ++y)
    std::memcpy(i.frame->data[0] + y * i.frame->linesize[0], &src[static_cast<std::size_t>(y) * w],
                static_cast<std::size_t>(w));
  for (int y = 0; y < h / 2; ++y) {
    std::memcpy(i.frame->data[1] + y * i.frame->linesize[1],
                &src[static_cast<std::size_t>(w) * h + static_cast<std::size_t>(y) * w / 2],
                static_cast<std::size_t>(w / 2));
    std::memcpy(i.frame->data[2] + y * i.frame->linesize[2],
                &src[static_cast<std::size_t>(w) * h * 5 / 4 + static_cast<std::size_t>(y) * w / 2],
                static_cast<std::size_t>(w / 2));
  }
  i.frame->pts = i.index++;
  i.frame->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  i.frame->key_frame = force_key ? 1 : 0;
  std::vector<EncodedFrame> out;
  if (avcodec_send_frame(i.ctx, i.frame) < 0) return out;
  while (avcodec_receive_packet(i.ctx, i.pkt) == 0) {
    out.push_back(
        {std::vector<std::uint8_t>(i.pkt->data, i.pkt->data + i.pkt->size), (i.pkt->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(i.pkt);
  }
  return out;
}

struct VideoDecoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  ~Impl() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
};

std::unique_ptr<VideoDecoder> VideoDecoder::open(const std::string& name) {
  const AVCodec* codec = avcodec_find_decoder_by_name(name.c_str());
  if (!codec) return nullptr;
  std::unique_ptr<VideoDecoder> d(new VideoDecoder());
  d->impl_ = std::make_unique<Impl>();
  d->impl_->ctx = avcodec_alloc_context3(codec);
  d->impl_->ctx->thread_count = 1;
  if (avcodec_open2(d->impl_->ctx, codec, nullptr) < 0) return nullptr;
  d->impl_->frame = av_frame_alloc();
  d->impl_->pkt = av_packet_alloc();
  return d;
}

VideoDecoder::~VideoDecoder() = default;

std::optional<std::vector<std::uint8_t>> VideoDecoder::decode(const std::vector<std::uint8_t>& data, int& width,
                                                              int& height) {
  auto& i = *impl_;
  av_new_packet(i.pkt, static_cast<int>(data.size()));
  std::memcpy(i.pkt->data, data.data(), data.size());
  int r = avcodec_send_packet(i.ctx, i.pkt);
  av_packet_unref(i.pkt);
  if (r < 0) return std::nullopt;
  if (avcodec_receive_frame(i.ctx, i.frame) < 0) return std::nullopt;
  width = i.frame->width;
  height = i.frame->height;
  std::vector<std::uint8_t> y(static_cast<std::size_t>(width * height));
  for (int row = 0; row < height; ++row)
    std::memcpy(&y[static_cast<std::size_t>(row) * width], i.frame->data[0] + row * i.frame->linesize[0],
                static_cast<std::size_t>(width));
  av_frame_unref(i.frame);
  return y;
}

OpusPair::OpusPair() {
  int err = 0;
  enc_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  dec_ = opus_decoder_create(48000, 2, &err);
}

OpusPair::~OpusPair() {
  opus_encoder_destroy(static_cast<OpusEncoder*>(enc_));
  opus_decoder_destroy(static_cast<OpusDecoder*>(dec_));
}

std::vector<std::uint8_t> OpusPair::encode_tone(int index) {
  std::vector<float> pcm(960 * 2);
  for (int n = 0; n < 960; ++n) {
    float v = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * float(index * 960 + n) / 48000.0f);
    pcm[2 * static_cast<std::size_t>(n)] = v;
    pcm[2 * static_cast<std::size_t>(n) + 1] = v;
  }
  std::vector<std::uint8_t> out(1500);
  int n = opus_encode_float(static_cast<OpusEncoder*>(enc_), pcm.data(), 960, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

int OpusPair::decode(const std::vector<std::uint8_t>& packet) {
  std::vector<float> pcm(5760 * 2);
  return opus_decode_float(static_cast<OpusDecoder*>(dec_), packet.data(), static_cast<int>(packet.size()), pcm.data(),
                           5760, 0);
}

}  // namespace quorvelin::rtc::testing
