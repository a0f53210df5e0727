// A still screen of dense terminal text (6x13 bitmap glyphs, black on white, every row full) through
// both encoders as a share drives them, decoded by libavcodec: the H.264 share's text has to come out
// at least as sharp as the VP8 share's, within the session's bit rate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "avdecode.h"
#include "fixed_font.h"
#include "quorvelin/codec/factory.h"

namespace quorvelin::codec {
namespace {

using codec_h264::check::Decoder;
using codec_h264::check::Image;
using codec_h264::check::psnr;
using media_types::EncoderSettings;
using media_types::VideoCodec;
using testing_font::kCellHeight;
using testing_font::kCellWidth;

constexpr uint32_t kW = 1440, kH = 900;
constexpr uint32_t kKbps = 3000;  // the share's bit rate
constexpr int kRefreshSeconds = 3;  // a still screen's refresh interval in the share
constexpr int kRefreshes = 11;      // half a minute of a still screen

constexpr std::string_view kProse =
    "The meeting had started late, and by the time the second speaker reached the slide with the "
    "quarterly figures most of the room was reading ahead. Column after column of numbers: orders "
    "received (1,204 in March, 1,377 in April), returns {42; 39}, the average delay in days = 3.5, "
    "and a footnote saying #7 & #9 were estimates. Someone asked whether the totals in the last row "
    "included the regional offices; nobody knew. \"Look at line 12,\" she said, \"it's all there\" - "
    "but on a screen that soft, a 3 looks like an 8, a comma like a full stop, and l, 1 and | are one "
    "smudge. Small text is where a shared screen fails first: it has to be sharp to be read at all. ";

// Luma of white and black paper in limited range, as the share converts them.
constexpr uint8_t kPaper = 235, kInk = 16;

// The text flowed word by word into rows as wide as the screen, each cell a glyph of the font.
Image text_screen() {
  Image im;
  im.width = kW;
  im.height = kH;
  im.y.assign(size_t{kW} * kH, kPaper);
  im.u.assign(size_t{kW / 2} * (kH / 2), 128);
  im.v.assign(size_t{kW / 2} * (kH / 2), 128);
  const size_t columns = kW / kCellWidth;
  size_t at = 0;
  for (uint32_t row = 0; row + kCellHeight <= kH; row += kCellHeight) {
    std::string line;
    while (true) {
      const size_t end = kProse.find(' ', at);
      const std::string_view word = kProse.substr(at, end - at + 1);
      if (line.size() + word.size() - 1 > columns) break;
      line += word;
      at = (end + 1) % kProse.size();
    }
    for (size_t col = 0; col < line.size() && col < columns; ++col)
      for (int y = 0; y < kCellHeight; ++y)
        for (int x = 0; x < kCellWidth; ++x)
          if (testing_font::ink(line[col], x, y))
            im.y[(row + static_cast<uint32_t>(y)) * kW + col * kCellWidth + static_cast<uint32_t>(x)] = kInk;
  }
  return im;
}

struct Result {
  double text_db = 0;  // luma PSNR of the last picture the room decoded, over the text rows
  double kbps = 0;     // what the refreshes sent over the time they cover
  int errors = 0;
};

// The share on a still screen: a refresh encode when the encoder starts, then at every refresh the
// keyframe the encoder keeps, sent again, or else a new refresh encode.
Result share_still(VideoCodec codec, const Image& screen) {
  Result r;
  EncoderSettings s;
  s.vp8.screen_content = true;
  s.width = kW;
  s.height = kH;
  s.fps = 15;
  s.bitrate_kbps = kKbps;
  s.threads = 2;
  auto enc = create_encoder(codec, s);
  EXPECT_TRUE(enc.has_value()) << enc.error().to_string();
  if (!enc) return r;
  Decoder dec(codec == VideoCodec::H264 ? Decoder::Codec::H264 : Decoder::Codec::Vp8);
  size_t bytes = 0;
  for (int i = 0; i < kRefreshes; ++i) {
    const auto t = std::chrono::seconds(kRefreshSeconds * i);
    std::vector<uint8_t> sent;
    if (auto repeated = (*enc)->repeat_keyframe(); i > 0 && repeated) {
      sent.assign(repeated->begin(), repeated->end());
    } else {
      auto out = (*enc)->encode_refresh(screen.frame(), t);
      EXPECT_TRUE(out.has_value()) << out.error().to_string();
      if (!out || !out->has_value()) return r;
      EXPECT_TRUE((**out).keyframe);
      sent.assign((**out).data.begin(), (**out).data.end());
    }
    bytes += sent.size();
    const auto pictures = dec.decode(sent);
    EXPECT_EQ(pictures.size(), 1u);
    if (pictures.empty()) return r;
    const size_t text = size_t{kW} * (kH / kCellHeight * kCellHeight);
    r.text_db = psnr(std::span(pictures[0].y).first(text), std::span(screen.y).first(text));
    std::printf("%s refresh at %2d s: %zu bytes, text %.2f dB\n", codec == VideoCodec::H264 ? "h264" : "vp8 ",
                kRefreshSeconds * i, sent.size(), r.text_db);
  }
  r.kbps = static_cast<double>(bytes) * 8 / (kRefreshSeconds * kRefreshes) / 1000;
  r.errors = dec.errors();
  return r;
}

TEST(TextSharpness, StillDenseTextIsAtLeastAsSharpInH264AsInVp8) {
  const Image screen = text_screen();
  const Result vp8 = share_still(VideoCodec::Vp8, screen);
  const Result h264 = share_still(VideoCodec::H264, screen);
  std::printf("still text at %u kbit/s: vp8 %.2f dB at %.0f kbit/s, h264 %.2f dB at %.0f kbit/s\n", kKbps, vp8.text_db,
              vp8.kbps, h264.text_db, h264.kbps);
  EXPECT_GT(vp8.text_db, 30) << "the VP8 side has to be a real reference";
  EXPECT_GE(h264.text_db, vp8.text_db);
  EXPECT_LE(h264.kbps, kKbps);
  EXPECT_EQ(h264.errors, 0);
  EXPECT_EQ(vp8.errors, 0);
}

}  // namespace
}  // namespace quorvelin::codec
