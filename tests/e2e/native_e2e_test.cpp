// The native sources end to end: quorvelin-client shares a private Xvfb screen and the sound of a
// private PulseAudio null sink to the test room. The room's last decoded picture (PNG, read back
// with libavcodec's own PNG decoder) shows the shapes drawn on the screen, and its decoded sound
// carries the tone played into the sink, a different one per channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "harness.h"
#include "quorvelin/screen/xvfb.h"
#include "quorvelin/sound/pulse_daemon.h"
#include "quorvelin/sound/spectrum.h"

namespace {

using namespace quorvelin::e2e;
namespace qs = quorvelin::screen;
namespace qst = quorvelin::sound::testing;

struct Rgb {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // R, G, B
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

Rgb decode_png(const std::string& file) {
  Rgb out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  if (!codec || file.empty()) return out;
  const std::unique_ptr<AVCodecContext, AvContextFree> owned_ctx(avcodec_alloc_context3(codec));
  const std::unique_ptr<AVPacket, AvPacketFree> owned_packet(av_packet_alloc());
  const std::unique_ptr<AVFrame, AvFrameFree> owned_frame(av_frame_alloc());
  AVCodecContext* ctx = owned_ctx.get();
  AVPacket* packet = owned_packet.get();
  AVFrame* frame = owned_frame.get();
  if (avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(packet, static_cast<int>(file.size())) == 0) {
    std::memcpy(packet->data, file.data(), file.size());
    if (avcodec_send_packet(ctx, packet) == 0 && avcodec_receive_frame(ctx, frame) == 0 &&
        frame->format == AV_PIX_FMT_RGB24) {
      out.width = frame->width;
      out.height = frame->height;
      for (int y = 0; y < frame->height; ++y)
        out.pixels.insert(out.pixels.end(), frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0],
                          frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0] + frame->width * 3);
    }
  }
  return out;
}

// The largest difference of any channel from `rgb` over the inside of a box (its edges left out,
// where the codec's blocks and the colour subsampling blur the border).
int worst_difference(const Rgb& picture, const qs::Painter::Fill& box, int inset = 8) {
  int worst = 0;
  const int want[3] = {static_cast<int>(box.rgb >> 16 & 0xff), static_cast<int>(box.rgb >> 8 & 0xff),
                       static_cast<int>(box.rgb & 0xff)};
  for (int y = box.y + inset; y < box.y + box.h - inset; ++y)
    for (int x = box.x + inset; x < box.x + box.w - inset; ++x)
      for (int c = 0; c < 3; ++c) {
        const int got = picture.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                                        static_cast<std::size_t>(x)) *
                                           3 +
                                       static_cast<std::size_t>(c)];
        worst = std::max(worst, std::abs(got - want[c]));
      }
  return worst;
}

// A 16-bit stereo WAV as interleaved floats.
std::vector<float> wav_samples(const std::string& file) {
  std::vector<float> out;
  for (std::size_t at = 44; at + 1 < file.size(); at += 2) {
    const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(file[at]) |
                                             (static_cast<unsigned char>(file[at + 1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

TEST(NativeShareEndToEnd, ScreenShapesAndSinkToneReachTheRoom) {
  auto server = qs::Xvfb::start("1440x900x24");
  if (!server) GTEST_SKIP() << "no Xvfb: " << server.error();
  auto daemon = qst::PulseDaemon::start();
  if (!daemon) GTEST_SKIP() << "no private PulseAudio daemon: " << daemon.error();
  setenv("DISPLAY", server.value()->name().c_str(), 1);
  qs::Painter painter(server.value()->name());
  ASSERT_TRUE(painter.ok());
  // First picture: a background and three boxes; the second moves and recolours them, so only a
  // share that follows the screen shows it.
  const std::vector<qs::Painter::Fill> first = {{0, 0, 1440, 900, 0x203040},
                                                {64, 64, 320, 192, 0xff0000},
                                                {512, 128, 256, 256, 0x00ff00},
                                                {896, 448, 384, 256, 0x0000ff}};
  const std::vector<qs::Painter::Fill> second = {{0, 0, 1440, 900, 0xe0e0e0},
                                                 {96, 480, 352, 224, 0xffd000},
                                                 {640, 96, 320, 160, 0x8000c0},
                                                 {1056, 160, 256, 320, 0x101010}};
  painter.fill_at_once(first);
  qst::TonePlayer tone(qst::PulseDaemon::kSink, 700, 1100);

  Scratch dir;
  Process room({QV_ROOM_BIN, "--port", "0", "--code", "123456", "--audio", "--media", "--record", dir / "rec"},
               dir / "room.out", dir / "room.err");
  ASSERT_TRUE(room.wait_for_output("room listening on ", 10s)) << room.out() << room.err();
  const std::string listening = room.out();
  const auto at = listening.find("room listening on ") + 18;
  const std::string address = listening.substr(at, listening.find(' ', at) - at);
  Process client({QV_CLIENT_BIN, address, "--code", "123456", "--seconds", "7"}, dir / "client.out",
                 dir / "client.err");
  ASSERT_TRUE(room.wait_for_output("media: video0 picture 1440x900", 15s)) << room.out() << client.out();
  painter.fill_at_once(second);
  const auto status = client.wait(30s);
  ASSERT_TRUE(status) << "the client did not end";
  room.signal(SIGTERM);
  ASSERT_TRUE(room.wait(10s));
  const auto log = log_lines(client.out());
  SCOPED_TRACE("client:\n" + client.out() + client.err() + "room:\n" + room.out());
  EXPECT_EQ(*status, 0);
  ASSERT_FALSE(tone.failed());
  EXPECT_GE(find_line(log, "capturing "), 0);
  EXPECT_NE(client.out().find("1440×900 (X11) (CPU convert)"), std::string::npos);
  EXPECT_GE(find_line(log, "audio on: "), 0);

  const Rgb picture = decode_png(read_file(dir / "rec0.png"));
  ASSERT_EQ(picture.width, 1440);
  ASSERT_EQ(picture.height, 900);
  // Each box and a patch of the background, within the codec's error.
  for (const auto& box : second) {
    const auto patch = box.w == 1440 ? qs::Painter::Fill{16, 16, 40, 40, box.rgb} : box;
    EXPECT_LE(worst_difference(picture, patch), 16)
        << "box at (" << box.x << ", " << box.y << ") colour " << std::hex << box.rgb;
  }

  // The sound: 700 Hz on the left, 1100 Hz on the right, decoded by libopus in the room.
  const auto sound = wav_samples(read_file(dir / "recsound.wav"));
  ASSERT_GE(sound.size(), 2u * 48000) << "at least a second of sound";
  // Within one step of the 10 Hz grid: on a starved machine the player's underruns put gaps in the
  // sound that move the peak to the next step (1110 Hz was seen). A wrong sample rate moves it by 9 %.
  EXPECT_NEAR(quorvelin::sound::dominant_frequency(sound, 0, 4000), 700, 10);
  EXPECT_NEAR(quorvelin::sound::dominant_frequency(sound, 1, 4000), 1100, 10);
}

}  // namespace
