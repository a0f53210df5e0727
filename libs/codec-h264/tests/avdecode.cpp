/*
 * Test helpers that build synthetic I420 pictures, decode Annex B H.264 or VP8 with libavcodec
 * into plain planes, and measure the results. Decoder owns a codec context, a packet and a frame.
 * decode and flush feed it and drain every ready picture, counting decode errors on the way. psnr
 * compares planes, and nal_types checks start-code framing.
 */
#include "avdecode.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace quorvelin::codec_h264::check {

// Luma is a diagonal ramp 40 + (c + 2r + 3*step) mod 160, so it stays in 40..199 and shifts with
// step: pixel (0,0) at step 1 is 43. U rises left to right from 40, and V falls top to bottom from
// 200.
Image pattern(uint32_t width, uint32_t height, int step) {
  Image im;
  im.width = width;
  im.height = height;
  im.y.resize(size_t{width} * height);
  im.u.resize(size_t{width / 2} * (height / 2));
  im.v.resize(im.u.size());
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t c = 0; c < width; ++c)
      im.y[r * width + c] = static_cast<uint8_t>(40 + ((c + 2 * r + 3 * static_cast<uint32_t>(step)) % 160));
  const uint32_t cw = width / 2, ch = height / 2;
  for (uint32_t r = 0; r < ch; ++r)
    for (uint32_t c = 0; c < cw; ++c) {
      im.u[r * cw + c] = static_cast<uint8_t>(40 + c * 150 / cw);
      im.v[r * cw + c] = static_cast<uint8_t>(200 - r * 150 / ch);
    }
  return im;
}

struct Decoder::State {
  // Frees whichever libavcodec object it is given.
  struct AvFree {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
  };
  // They go frame, packet, context.
  std::unique_ptr<AVCodecContext, AvFree> ctx;
  std::unique_ptr<AVPacket, AvFree> packet;
  std::unique_ptr<AVFrame, AvFree> frame;
};

Decoder::Decoder(Codec which) : state_(std::make_unique<State>()) {
  // Single threading and the low-delay flag are set on the context before avcodec_open2 opens the
  // codec.
  const AVCodec* codec = avcodec_find_decoder(which == Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_VP8);
  state_->ctx.reset(avcodec_alloc_context3(codec));
  state_->ctx->thread_count = 1;
  state_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(state_->ctx.get(), codec, nullptr);
  state_->packet.reset(av_packet_alloc());
  state_->frame.reset(av_frame_alloc());
}

Decoder::~Decoder() = default;

std::vector<Picture> Decoder::receive() {
  std::vector<Picture> out;
  // Drains every picture the decoder has ready; any nonzero return, including a request for more
  // input, ends the loop.
  while (avcodec_receive_frame(state_->ctx.get(), state_->frame.get()) == 0) {
    const AVFrame* f = state_->frame.get();
    if (f->decode_error_flags != 0) ++errors_;
    Picture p;
    p.width = f->width;
    p.height = f->height;
    p.type = av_get_picture_type_char(f->pict_type);
    // Copies w bytes per row and drops the linesize padding; chroma planes are copied at half
    // width and half height.
    auto copy = [&](int plane, int w, int h, std::vector<uint8_t>& dst) {
      dst.resize(static_cast<size_t>(w) * h);
      for (int r = 0; r < h; ++r)
        std::copy_n(f->data[plane] + static_cast<ptrdiff_t>(r) * f->linesize[plane], w, dst.begin() + r * w);
    };
    copy(0, f->width, f->height, p.y);
    copy(1, f->width / 2, f->height / 2, p.u);
    copy(2, f->width / 2, f->height / 2, p.v);
    out.push_back(std::move(p));
    // Unreferencing lets the same AVFrame receive the next picture.
    av_frame_unref(state_->frame.get());
  }
  return out;
}

std::vector<Picture> Decoder::decode(std::span<const uint8_t> annexb) {
  std::vector<uint8_t> padded(annexb.begin(), annexb.end());
  // libavcodec may read past the end of the input, so the copy gets AV_INPUT_BUFFER_PADDING_SIZE
  // zero bytes that the packet size leaves out.
  padded.resize(annexb.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  state_->packet->data = padded.data();
  state_->packet->size = static_cast<int>(annexb.size());
  if (avcodec_send_packet(state_->ctx.get(), state_->packet.get()) < 0) ++errors_;
  return receive();
}

std::vector<Picture> Decoder::flush() {
  // A null packet starts draining, so receive returns the pictures still held back.
  avcodec_send_packet(state_->ctx.get(), nullptr);
  return receive();
}

int Decoder::profile() const { return state_->ctx->profile; }

Colour Decoder::colour() const {
  const AVCodecContext* c = state_->ctx.get();
  auto name = [](const char* n) { return std::string(n != nullptr ? n : "?"); };
  return {name(av_color_space_name(c->colorspace)), name(av_color_primaries_name(c->color_primaries)),
          name(av_color_transfer_name(c->color_trc)), name(av_color_range_name(c->color_range))};
}

double psnr(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  // Identical inputs give 99 instead of infinity. Otherwise the result is 10*log10(255^2 * n /
  // se), so a mean squared error of 1 gives about 48.1 dB.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// True only when the data starts with a 4-byte start code and every unit does. types gets each
// unit's low five header bits, for example {7, 8, 5} for SPS, PPS and IDR.
bool nal_types(std::span<const uint8_t> d, std::vector<int>& types) {
  types.clear();
  auto start4 = [&](size_t i) {
    return i + 4 <= d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1;
  };
  if (!start4(0)) return false;
  size_t i = 0;
  while (i < d.size()) {
    if (!start4(i)) return false;
    i += 4;
    if (i >= d.size()) return false;
    types.push_back(d[i] & 0x1f);
    // Walk to the next 00 00 01; it must be the tail of a 4-byte code.
    size_t j = i;
    while (j + 3 <= d.size() && !(d[j] == 0 && d[j + 1] == 0 && d[j + 2] == 1)) ++j;
    if (j + 3 > d.size()) return true;
    if (j == 0 || d[j - 1] != 0) return false;
    // Steps back one byte, so the zero before 00 00 01 begins the next 4-byte code checked at the
    // loop's top.
    i = j - 1;
  }
  return true;
}

}  // namespace quorvelin::codec_h264::check
