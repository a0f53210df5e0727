/*
 * Runs a test peer that answers one WebRTC offer itself, or hands it to an outside program, and
 * reports what media reaches it. MediaRoom binds a UDP socket, runs an ice-lite rtc session on a
 * background thread and decodes the arriving Opus sound and VP8 or H.264 video into counts kept in
 * a Received record. It can drop datagrams in both directions to simulate loss and outages, and it
 * can record the streams to WAV, IVF, Annex B and PNG files. All shared state lives in State under
 * one mutex: the loop thread and every public call take it, and wait_for sleeps on the condition
 * variable the loop signals after each pass. CommandAnswerer writes the offer to a shell command's
 * stdin, ended by a "." line, and collects the command's stdout lines on a reader thread until an
 * SDP ends or the program exits.
 */
#include "quorvelin/test_room/media.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <opus/opus.h>
#include <zlib.h>

#include "quorvelin/rtc/rtc.h"
#include "quorvelin/rtc/sdp.h"

namespace quorvelin::test_room::media {
namespace {

using namespace std::chrono_literals;

// A packed RGB picture: pixels holds width * height * 3 bytes, and row y starts at byte y * width
// * 3.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // R, G, B per pixel, rows packed
};

// Appends v big-endian, most significant byte first; for example, 13 gives the bytes 00 00 00 0D.
void put_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Builds one PNG chunk: the length of data alone, then the type and data, then a CRC-32 over type
// and data together. Building body first lets the CRC cover the type as PNG requires.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Builds a message such as "cannot create <path>: " followed by the system's text for the error.
std::string cannot(const char* what, const std::string& path, int error) {
  return std::string("cannot ") + what + " " + path + ": " + std::strerror(error);
}

// A plain PNG (8-bit RGB, no filtering), written beside the target and renamed over it, so a reader
// never sees half a file. Returns why it could not be written, if so.
std::optional<std::string> write_png(const std::string& path, const Rgb& picture) {
  // Each scanline is prefixed with filter byte 0 (none), so a 640-pixel row takes 1 + 1920 bytes
  // in raw.
  std::string raw;
  const std::size_t row = static_cast<std::size_t>(picture.width) * 3;
  raw.reserve((row + 1) * static_cast<std::size_t>(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(&picture.pixels[static_cast<std::size_t>(y) * row]), row);
  }
  // compressBound is the worst-case output size, so compress2 cannot run short of room; it then
  // overwrites packed_size with the real length. Level 1 favours speed over size.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 1) != Z_OK)
    return "cannot compress the picture for " + path;
  packed.resize(packed_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_be32(header, static_cast<std::uint32_t>(picture.width));
  put_be32(header, static_cast<std::uint32_t>(picture.height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  png_chunk(png, "IHDR", header);
  png_chunk(png, "IDAT", packed);
  png_chunk(png, "IEND", "");
  // Writing goes to path + ".part" first; only a complete file is renamed into place.
  const std::string temporary = path + ".part";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) return cannot("create", temporary, errno);
  std::optional<std::string> error;
  // The explicit flush makes a full disk show up here instead of only at fclose.
  if (std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fflush(f) != 0)
    error = cannot("write", temporary, errno);
  // The first error wins, so a close failure is recorded only when writing succeeded.
  if (std::fclose(f) != 0 && !error) error = cannot("close", temporary, errno);
  if (!error && std::rename(temporary.c_str(), path.c_str()) != 0) error = cannot("rename to", path, errno);
  // On any failure the partial temporary file is removed, so no ".part" file is left behind.
  if (error) std::remove(temporary.c_str());
  return error;
}

// A file being recorded. The first failure to create, write, flush or close it is kept (a full disk
// shows only at a flush or at the close); nothing more is written after it.
class OutFile {
 public:
  // fopen reads path_, which is already built because path_ is declared before file_.
  explicit OutFile(std::string path) : path_(std::move(path)), file_(std::fopen(path_.c_str(), "wb")) {
    if (!file_) error_ = cannot("create", path_, errno);
  }
  ~OutFile() { close(); }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // This is false once the file is closed or after any failure, so every later write is silently
  // dropped.
  bool ok() const { return file_ && !error_; }
  void write(const void* data, std::size_t size) {
    if (ok() && std::fwrite(data, 1, size, file_) != size) error_ = cannot("write", path_, errno);
  }
  // Writes the low `bytes` bytes of v little-endian (bytes is at most 8); for example, 48000 with
  // 4 bytes gives 80 BB 00 00.
  void put_le(std::uint64_t v, int bytes) {
    std::uint8_t b[8];
    for (int i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
    write(b, static_cast<std::size_t>(bytes));
  }
  // Rewinds so that a header can be rewritten in place with its final sizes.
  void seek_start() {
    if (ok() && std::fseek(file_, 0, SEEK_SET) != 0) error_ = cannot("write", path_, errno);
  }
  // Flushes and closes; the first failure, if any, from the start.
  const std::optional<std::string>& close() {
    // Closing is idempotent: a later call, including the destructor's, just returns the stored
    // error.
    if (!file_) return error_;
    if (std::fflush(file_) != 0 && !error_) error_ = cannot("write", path_, errno);
    if (std::fclose(file_) != 0 && !error_) error_ = cannot("close", path_, errno);
    file_ = nullptr;
    return error_;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::string path_;
  std::FILE* file_;
  std::optional<std::string> error_;
};

// Frees whichever libavcodec object it is given.
struct AvFree {
  void operator()(AVCodecContext* ctx) const noexcept { avcodec_free_context(&ctx); }
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};

// Decoded sound as a 16-bit stereo WAV file at 48 kHz; the sizes in the header are set on close.
class WavWriter {
 public:
  // The header is written at once with a zero data size as a placeholder; close rewrites it with
  // the real sizes.
  explicit WavWriter(const std::string& path) : file_(path) { header(); }
  ~WavWriter() { close(); }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // samples counts interleaved values for both channels, so a stereo frame is two of them. Each
  // value is clamped to [-1, 1] and scaled by 32767 with round-to-nearest; for example, 0.5
  // becomes 16384 and 1.7 becomes 32767.
  void write(const float* interleaved, std::size_t samples) {
    if (!file_.ok()) return;
    std::vector<std::int16_t> pcm(samples);
    for (std::size_t i = 0; i < samples; ++i)
      pcm[i] = static_cast<std::int16_t>(std::lrint(std::clamp(interleaved[i], -1.0f, 1.0f) * 32767.0f));
    file_.write(pcm.data(), pcm.size() * 2);
    // Only bytes that were written successfully are counted, so the header matches what is really
    // in the file.
    if (file_.ok()) data_bytes_ += pcm.size() * 2;
  }
  // Sets the sizes in the header and closes the file; why it could not be written, if so.
  const std::optional<std::string>& close() {
    // closed_ makes the header rewrite happen once; repeat calls only return the OutFile's stored
    // error.
    if (!closed_) {
      closed_ = true;
      file_.seek_start();
      header();
    }
    return file_.close();
  }
  const std::optional<std::string>& error() const { return file_.error(); }

 private:
  void header() {
    file_.write("RIFF", 4);
    // The RIFF size covers everything after its own 8 bytes: 36 bytes of header plus the data. One
    // second of sound is 192000 data bytes, which gives 192036.
    file_.put_le(36 + data_bytes_, 4);
    file_.write("WAVEfmt ", 8);
    // The fmt chunk size is 16 bytes for plain PCM.
    file_.put_le(16, 4);
    file_.put_le(1, 2);          // PCM
    file_.put_le(2, 2);          // channels
    file_.put_le(48000, 4);      // sample rate
    file_.put_le(48000 * 4, 4);  // bytes per second
    file_.put_le(4, 2);          // bytes per frame
    file_.put_le(16, 2);         // bits per sample
    file_.write("data", 4);
    file_.put_le(data_bytes_, 4);
  }
  OutFile file_;
  std::size_t data_bytes_ = 0;
  bool closed_ = false;
};

// libavcodec's own decoder for one video line.
class Decoder {
 public:
  // Any codec name other than "H264" gets the VP8 decoder. If opening fails, ctx_ is left empty
  // and every decode returns nothing.
  explicit Decoder(const std::string& codec) {
    const AVCodec* c = avcodec_find_decoder(codec == "H264" ? AV_CODEC_ID_H264 : AV_CODEC_ID_VP8);
    if (!c) return;
    ctx_.reset(avcodec_alloc_context3(c));
    ctx_->thread_count = 1;
    if (avcodec_open2(ctx_.get(), c, nullptr) < 0) ctx_.reset();
    frame_.reset(av_frame_alloc());
    last_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Copies the data into a freshly allocated packet, sends it, and takes at most one frame back.
  // It returns nothing when the decoder is unusable, when the packet is rejected, or when no frame
  // is ready yet. Only the luma plane is returned; the full frame is kept in last_ for take_last.
  std::optional<Picture> decode(const std::vector<std::uint8_t>& data) {
    if (!ctx_ || av_new_packet(packet_.get(), static_cast<int>(data.size())) < 0) return std::nullopt;
    std::memcpy(packet_->data, data.data(), data.size());
    int r = avcodec_send_packet(ctx_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (r < 0 || avcodec_receive_frame(ctx_.get(), frame_.get()) < 0) return std::nullopt;
    Picture p;
    p.width = frame_->width;
    p.height = frame_->height;
    // The copy is made row by row to drop the padding that linesize may add beyond the width.
    p.luma.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
    for (int y = 0; y < p.height; ++y)
      std::memcpy(&p.luma[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width)],
                  frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0],
                  static_cast<std::size_t>(p.width));
    // Moving the frame's reference leaves frame_ empty for the next receive, and last_ then holds
    // only the newest picture.
    av_frame_unref(last_.get());
    av_frame_move_ref(last_.get(), frame_.get());
    fresh_ = true;
    return p;
  }

  // The last decoded picture as 8-bit RGB (BT.601, limited range), once per new picture.
  std::optional<Rgb> take_last() {
    // fresh_ is cleared even when the format cannot be converted, so each decoded picture is
    // offered at most once.
    if (!fresh_ || !last_->data[0]) return std::nullopt;
    fresh_ = false;
    const auto format = static_cast<AVPixelFormat>(last_->format);
    // Only planar 4:2:0 frames are converted.
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) return std::nullopt;
    // A full-range picture is either the JPEG-range pixel format or a frame tagged with the JPEG
    // colour range.
    const bool full = format == AV_PIX_FMT_YUVJ420P || last_->color_range == AVCOL_RANGE_JPEG;
    Rgb out{last_->width, last_->height, {}};
    out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
    // Adds 0.5 so that the cast rounds, then clamps to 0..255.
    auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); };
    for (int y = 0; y < out.height; ++y) {
      const std::uint8_t* yr = last_->data[0] + static_cast<std::ptrdiff_t>(y) * last_->linesize[0];
      // Chroma is halved in both directions: pixel (5, 3) reads chroma row 1, column 2.
      const std::uint8_t* ur = last_->data[1] + static_cast<std::ptrdiff_t>(y / 2) * last_->linesize[1];
      const std::uint8_t* vr = last_->data[2] + static_cast<std::ptrdiff_t>(y / 2) * last_->linesize[2];
      std::uint8_t* o = &out.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width) * 3];
      for (int x = 0; x < out.width; ++x) {
        // Limited-range luma 16..235 is stretched to 0..255, so Y = 16 becomes 0 and Y = 235
        // becomes 255; chroma around 128 is scaled by 255/224 in the same way.
        const double l = full ? yr[x] : (yr[x] - 16) * 255.0 / 219.0;
        const int cx = x / 2;  // chroma column
        const double cb = (ur[cx] - 128) * (full ? 1.0 : 255.0 / 224.0);
        const double cr = (vr[cx] - 128) * (full ? 1.0 : 255.0 / 224.0);
        *o++ = clamp(l + 1.402 * cr);
        *o++ = clamp(l - 0.344136 * cb - 0.714136 * cr);
        *o++ = clamp(l + 1.772 * cb);
      }
    }
    return out;
  }

 private:
  // Declared so that they go context, frame, last picture, packet.
  std::unique_ptr<AVPacket, AvFree> packet_;
  std::unique_ptr<AVFrame, AvFree> last_;
  std::unique_ptr<AVFrame, AvFree> frame_;
  std::unique_ptr<AVCodecContext, AvFree> ctx_;
  bool fresh_ = false;
};

// One video line written to a file for inspection: IVF for VP8, a plain Annex B stream for H.264.
class Recorder {
 public:
  // ivf_ is initialised before file_ because it is declared first. The IVF header starts with zero
  // width, height and count, and close rewrites them.
  Recorder(const std::string& path, bool ivf) : ivf_(ivf), file_(path) {
    if (ivf_) write_ivf_header(0, 0);
  }
  ~Recorder() { close(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The recorded width and height come from the first decoded picture only. In IVF, each frame
  // gets a 4-byte size and an 8-byte timestamp, here the RTP time. For H.264, the bytes are
  // appended unchanged.
  void write(const std::vector<std::uint8_t>& frame, std::uint32_t rtp_time, const Picture* picture) {
    if (!file_.ok()) return;
    if (picture && width_ == 0) {
      width_ = picture->width;
      height_ = picture->height;
    }
    if (ivf_) {
      file_.put_le(frame.size(), 4);
      file_.put_le(rtp_time, 8);
    }
    file_.write(frame.data(), frame.size());
    ++count_;
  }
  // Sets the size and frame count in the IVF header and closes the file; why it could not be
  // written, if so.
  const std::optional<std::string>& close() {
    // A second call skips the rewrite and only returns the stored error.
    if (!closed_) {
      closed_ = true;
      if (ivf_) {
        file_.seek_start();
        write_ivf_header(width_, height_);
      }
    }
    return file_.close();
  }
  const std::optional<std::string>& error() const { return file_.error(); }

 private:
  // The IVF header is 32 bytes: signature, version 0, header length, fourcc, width, height, rate
  // 90000 over scale 1 (so timestamps count 90 kHz ticks like RTP video times), frame count and an
  // unused word.
  void write_ivf_header(int width, int height) {
    file_.write("DKIF", 4);
    file_.put_le(0, 2);
    file_.put_le(32, 2);
    file_.write("VP80", 4);
    file_.put_le(static_cast<std::uint64_t>(width), 2);
    file_.put_le(static_cast<std::uint64_t>(height), 2);
    file_.put_le(90000, 4);
    file_.put_le(1, 4);
    file_.put_le(count_, 4);
    file_.put_le(0, 4);
  }
  bool ivf_;
  OutFile file_;
  int width_ = 0, height_ = 0;
  std::uint64_t count_ = 0;
  bool closed_ = false;
};

struct OpusDecoderDestroy {
  void operator()(OpusDecoder* decoder) const noexcept { opus_decoder_destroy(decoder); }
};

}  // namespace

// Everything the loop thread and the public calls share. The mutex guards all of it except stop,
// which is atomic so the destructor can set it without locking.
struct MediaRoom::State {
  Options options;
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> stop{false};
  base::UniqueFd fd;
  // The bound address, given to rtc as the local candidate and as the destination of every
  // received datagram.
  rtc::SocketAddr local;
  std::unique_ptr<rtc::Rtc> rtc;
  // The next instant rtc wants handle_timeout, set by drain.
  base::Instant timeout{};
  std::string audio_mid;
  // Maps each video mid to its index in received.video; decoders, recorders, broken and asked use
  // the same index.
  std::map<std::string, std::size_t> video_index;  // mid -> line index
  std::vector<std::unique_ptr<Decoder>> decoders;
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::unique_ptr<OpusDecoder, OpusDecoderDestroy> opus;
  std::unique_ptr<WavWriter> sound_file;
  // Set by close_recordings; after it, nothing more is written and no new file is created.
  bool recordings_closed = false;
  // The wall-clock time of the datagram being handled, compared with the sender's absolute capture
  // time.
  std::chrono::system_clock::time_point arrival{};  // of the datagram being handled
  Received received;
  // The lossy path.
  // From when the media connection is up: the path under test is the media's, and the handshake
  // before it would otherwise decide, by chance, whether there is any media to test.
  std::optional<base::Instant> lossy_from;
  // Separate xorshift states for incoming and outgoing datagrams, so the two directions draw
  // independent sequences; a state must not be zero, which xorshift would keep at zero forever.
  std::uint64_t loss_in = 0x2545F4914F6CDD1D, loss_out = 0x9E3779B97F4A7C15;
  std::optional<base::Instant> last_media;
  // Per video line: a frame was lost for good and no keyframe has come since; when a keyframe was
  // last asked for.
  std::vector<bool> broken;
  std::vector<base::Instant> asked;

  // Notes why a recording could not be written, once per file.
  void note(const std::optional<std::string>& error) {
    // Errors are matched by text, so a file that keeps failing is listed once.
    auto& errors = received.record_errors;
    if (error && std::find(errors.begin(), errors.end(), *error) == errors.end()) errors.push_back(*error);
  }

  // Nothing is lost before the media connection is up. During the window [lossy_from +
  // outage_after, that + outage_for), every datagram is lost. Otherwise one xorshift step yields
  // 0.00..99.99, and loss_pct 5 drops the 500 of those 10000 values below 5.
  bool lost(std::uint64_t& state) {
    if (!lossy_from) return false;
    const auto now = base::SteadyClock::instance().now();
    if (options.outage_for > 0ms && now >= *lossy_from + options.outage_after &&
        now < *lossy_from + options.outage_after + options.outage_for)
      return true;
    if (!(options.loss_pct > 0)) return false;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return options.loss_pct > static_cast<double>(state % 10000) / 100.0;
  }

  // Notes a datagram that reached the socket, before the simulated loss; true when it is lost.
  bool arrives(std::span<const std::uint8_t> d) {
    // RTP and RTCP start with version 2, so the first byte is 128..191; this excludes STUN and
    // DTLS. RTCP packet types 192..223 have 0x40 in the 0x60 bits of the second byte, so the test
    // keeps only RTP. Gaps are measured before the simulated loss.
    const bool media = d.size() >= 12 && d[0] >= 128 && d[0] <= 191 && (d[1] & 0x60) != 0x40;
    if (media) {
      const auto now = base::SteadyClock::instance().now();
      if (last_media)
        received.longest_media_gap_us = std::max<std::int64_t>(
            received.longest_media_gap_us,
            std::chrono::duration_cast<std::chrono::microseconds>(now - *last_media).count());
      last_media = now;
    }
    if (!lost(loss_in)) return true;
    ++received.lost_in;
    return false;
  }

  // Pulls outputs from rtc until it returns a deadline: transmits are sent or dropped by simulated
  // loss, and events go to on_event. Every call that feeds rtc must be followed by drain under the
  // mutex, or packets and events wait until the next pass. Send errors are ignored.
  void drain() {
    for (;;) {
      rtc::Output out = rtc->poll_output();
      if (auto* t = std::get_if<rtc::Transmit>(&out)) {
        if (lost(loss_out)) {
          ++received.lost_out;
          continue;
        }
        sockaddr_storage ss{};
        socklen_t len = t->destination.to_sockaddr(ss);
        (void)::sendto(fd.get(), t->contents.data(), t->contents.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss),
                       len);
      } else if (auto* e = std::get_if<rtc::Event>(&out)) {
        on_event(*e);
      } else {
        timeout = std::get<base::Instant>(out);
        return;
      }
    }
  }

  // Handles one rtc event: connection state, Opus sound, or video frames routed by mid.
  void on_event(rtc::Event& e) {
    if (std::holds_alternative<rtc::Connected>(e)) {
      received.connected = true;
      // Only the first Connected starts the lossy period, so a reconnect does not move the outage
      // window.
      if (!lossy_from) lossy_from = base::SteadyClock::instance().now();
    } else if (auto* s = std::get_if<rtc::IceStateChange>(&e)) {
      if (s->state == rtc::IceConnectionState::Disconnected) received.connected = false;
    } else if (auto* m = std::get_if<rtc::MediaData>(&e)) {
      if (m->mid == audio_mid) {
        ++received.audio_packets;
        received.audio_rtp_times.push_back(m->rtp_time);
        // 5760 samples per channel is 120 ms at 48 kHz, the longest Opus frame, times two
        // channels.
        float pcm[5760 * 2];
        // Without an Opus decoder, the packet is counted but nothing is decoded.
        const int samples = opus ? opus_decode_float(opus.get(), m->data.data(),
                                                     static_cast<opus_int32>(m->data.size()), pcm, 5760, 0)
                                 : 0;
        if (samples > 0) {
          ++received.audio_decoded;
          if (!options.record_prefix.empty() && !recordings_closed) {
            if (!sound_file) sound_file = std::make_unique<WavWriter>(options.record_prefix + "sound.wav");
            sound_file->write(pcm, 2 * static_cast<std::size_t>(samples));
            note(sound_file->error());
          }
          if (options.keep_sound) received.sound.insert(received.sound.end(), pcm, pcm + 2 * samples);
        }
        return;
      }
      auto it = video_index.find(m->mid);
      if (it == video_index.end()) return;
      VideoTrack& t = received.video[it->second];
      // The codec is learnt from the negotiated payload parameters matching this frame's mid and
      // payload type; if none match, it stays empty, and the decoder then falls back to VP8.
      if (t.codec.empty())
        for (const auto& p : rtc->payload_params())
          if (p.mid == m->mid && p.pt == m->pt) t.codec = p.name;
      if (!decoders[it->second]) decoders[it->second] = std::make_unique<Decoder>(t.codec);
      ++t.frames;
      t.bytes += m->data.size();
      // Arrival wall clock minus the sender's capture time; it can be negative when the two clocks
      // disagree.
      if (m->abs_capture_time)
        t.capture_to_arrival_us.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(arrival - *m->abs_capture_time).count());
      if (m->keyframe) ++t.keyframes;
      t.rtp_times.push_back(m->rtp_time);
      // Before the first keyframe, and after a frame lost for good, what follows would not decode or
      // decode against the wrong picture: wait for a keyframe, and ask for one (again every 300 ms).
      const std::size_t line = it->second;
      // broken starts true for each line, so frames are skipped until the first keyframe.
      if (m->keyframe) broken[line] = false;
      else if (m->follows_loss) broken[line] = true;
      if (broken[line]) {
        ++t.skipped;
        const auto now = base::SteadyClock::instance().now();
        // Keyframe requests are limited to one every 300 ms per line while it stays broken.
        if (now - asked[line] >= 300ms) {
          asked[line] = now;
          rtc->request_keyframe(t.mid);
        }
        return;
      }
      auto picture = decoders[it->second]->decode(m->data);
      if (picture) {
        picture->rtp_time = m->rtp_time;
        ++t.decoded;
        // A size entry is added for the first picture and at each resolution change, tagged with
        // the frame's number, counted from 1.
        if (t.sizes.empty() || t.sizes.back().width != picture->width || t.sizes.back().height != picture->height)
          t.sizes.push_back({t.frames, picture->width, picture->height, m->keyframe});
      } else {
        ++t.undecodable;
      }
      if (!options.record_prefix.empty() && !recordings_closed) {
        if (!recorders[it->second])
          recorders[it->second] = std::make_unique<Recorder>(options.record_prefix + std::to_string(it->second) +
                                                                 (t.codec == "H264" ? ".h264" : ".ivf"),
                                                             t.codec != "H264");
        recorders[it->second]->write(m->data, m->rtp_time, picture ? &*picture : nullptr);
        note(recorders[it->second]->error());
      }
      // The picture is moved only after the recorder has read its size.
      if (picture && options.keep_pictures) t.pictures.push_back(std::move(*picture));
    }
  }
};

MediaRoom::MediaRoom(Options options) : state_(std::make_unique<State>()) { state_->options = std::move(options); }

// The loop checks stop at least every 5 ms of poll wait, so the join returns soon after.
MediaRoom::~MediaRoom() {
  state_->stop = true;
  if (thread_.joinable()) thread_.join();
}

// Must be called once, before the loop thread exists. It parses the offer, opens and binds the
// socket, builds an ice-lite session, sets up per-line state and starts the loop. Any failure
// returns a message, and no thread is started.
std::expected<std::string, std::string> MediaRoom::answer(std::string_view offer_text) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.rtc) return std::unexpected(std::string("the room has answered already"));
  auto offer = rtc::sdp::parse(offer_text);
  if (!offer) return std::unexpected(offer.error().to_string());

  // Non-blocking, so the loop's read-everything inner loop ends when the socket is empty.
  s.fd.reset(::socket(s.options.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.fd) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // As large as the client's own: on a busy machine this thread can be starved for a while, and the
  // default buffer would then overflow during a keyframe's burst (losses the test did not ask for).
  int buffer = 4194304;
  (void)::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_storage ss{};
  // Port 0 lets the kernel pick a port; getsockname then reads the real address back.
  socklen_t len = rtc::SocketAddr{s.options.ip, 0}.to_sockaddr(ss);
  if (::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return std::unexpected(std::string("bind: ") + std::strerror(errno));
  len = sizeof ss;
  if (::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(std::string("getsockname: ") + std::strerror(errno));
  s.local = *rtc::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));

  rtc::RtcConfig config = rtc::RtcConfig::standard();
  // Ice-lite: the room only answers connectivity checks. Extension id 5 carries the absolute
  // capture time used for capture_to_arrival_us.
  config.ice_lite = true;
  config.set_extension(5, rtc::kAbsCaptureTimeUri);
  auto session = rtc::Rtc::create(std::move(config), base::SteadyClock::instance().now(),
                                  std::chrono::system_clock::now());
  if (!session) return std::unexpected(session.error().to_string());
  s.rtc = std::move(*session);
  if (auto r = s.rtc->add_local_candidate(s.local); !r) return std::unexpected(r.error().to_string());
  auto answer = s.rtc->accept_offer(*offer);
  if (!answer) return std::unexpected(answer.error().to_string());

  // Video lines are numbered in offer order over sections that were not rejected; only the first
  // audio section is used.
  for (const auto& m : offer->media) {
    if (m.rejected()) continue;
    if (m.kind == "video") {
      s.video_index[m.mid] = s.received.video.size();
      s.received.video.push_back(VideoTrack{m.mid, {}, 0, 0, 0, 0, 0, {}, {}, {}, {}, 0});
      s.decoders.emplace_back();
      s.recorders.emplace_back();
      s.broken.push_back(true);  // nothing decodes before the first keyframe
      s.asked.emplace_back();
    } else if (m.kind == "audio" && s.audio_mid.empty()) {
      s.audio_mid = m.mid;
    }
  }
  int err = 0;
  // The decoder runs at 48 kHz stereo. If it cannot be created, opus stays empty and sound is
  // counted but not decoded.
  s.opus.reset(opus_decoder_create(48000, 2, &err));
  // Sends the first outputs and sets the timeout before the thread starts; the thread then waits
  // on the mutex until this call returns.
  s.drain();
  thread_ = std::thread([this] { loop(); });
  return *answer;
}

// Each pass waits on the socket until data arrives, rtc's deadline or 5 ms, whichever comes first.
// Under the lock it then reads every pending datagram, fires the timeout if due, drains, copies
// stats and wakes any wait_for.
void MediaRoom::loop() {
  State& s = *state_;
  std::vector<std::uint8_t> buffer(2000);
  while (!s.stop) {
    base::Duration wait = 5ms;
    {
      std::lock_guard lock(s.mutex);
      auto now = base::SteadyClock::instance().now();
      // A deadline 12 ms away waits 5 ms, and one already past waits 0.
      wait = std::clamp<base::Duration>(s.timeout - now, 0ms, 5ms);
    }
    pollfd p{s.fd.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    std::lock_guard lock(s.mutex);
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(s.fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Any error ends the batch, including EAGAIN when the non-blocking socket is empty.
      if (n < 0) break;
      s.arrival = std::chrono::system_clock::now();
      auto source = rtc::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (!source) continue;
      // A dropped datagram never reaches rtc, as if the network had lost it.
      if (!s.arrives(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) continue;
      auto r = s.rtc->handle_receive(base::SteadyClock::instance().now(), *source, s.local,
                                     std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      // Errors are collected for the test and do not stop the loop.
      if (!r) s.received.errors.push_back(r.error().to_string());
      s.drain();
    }
    auto now = base::SteadyClock::instance().now();
    if (now >= s.timeout) {
      if (auto r = s.rtc->handle_timeout(now); !r) s.received.errors.push_back(r.error().to_string());
    }
    s.drain();
    s.received.retransmissions = s.rtc->stats().rtx_received;
    s.received.nacks_sent = s.rtc->stats().nacks_sent;
    // Wakes wait_for callers so they re-check their condition against the updated record.
    s.changed.notify_all();
  }
}

// Ignored before answer or for a line that does not exist. drain sends the request now rather than
// on the next pass.
void MediaRoom::request_keyframe(std::size_t track) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.rtc || track >= s.received.video.size()) return;
  s.rtc->request_keyframe(s.received.video[track].mid);
  s.drain();
}

// Returns a copy, so the caller can read it without holding the lock.
Received MediaRoom::received() {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// look runs under the room's mutex, so it must not call back into the room.
void MediaRoom::inspect(const std::function<void(const Received&)>& look) {
  std::lock_guard lock(state_->mutex);
  look(state_->received);
}

// Gathers the newest fresh picture of each line under the lock, then writes the PNGs without it,
// so slow disks do not stall the loop. It retakes the lock only to note errors and returns the
// paths written.
std::vector<std::string> MediaRoom::write_pictures() {
  std::vector<std::pair<std::string, Rgb>> pictures;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->options.record_prefix.empty()) return {};
    for (std::size_t i = 0; i < state_->decoders.size(); ++i)
      if (state_->decoders[i])
        if (auto rgb = state_->decoders[i]->take_last())
          pictures.emplace_back(state_->options.record_prefix + std::to_string(i) + ".png", std::move(*rgb));
  }
  std::vector<std::string> written;
  for (const auto& [path, rgb] : pictures) {
    if (auto error = write_png(path, rgb)) {
      std::lock_guard lock(state_->mutex);
      state_->note(error);
    } else {
      written.push_back(path);
    }
  }
  return written;
}

// Sets the flag first so the loop writes nothing more. It returns every recording error so far,
// including PNG ones.
std::vector<std::string> MediaRoom::close_recordings() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.recordings_closed = true;
  for (auto& r : s.recorders)
    if (r) s.note(r->close());
  if (s.sound_file) s.note(s.sound_file->close());
  return s.received.record_errors;
}

// done is evaluated under the mutex, first at once and again on each notification; the result is
// false if the limit passes while it is still false.
bool MediaRoom::wait_for(const std::function<bool(const Received&)>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->received); });
}

CommandAnswerer::CommandAnswerer(std::string command, std::chrono::milliseconds limit)
    : command_(std::move(command)), limit_(limit) {}

// Closing stdin is the program's signal to finish. It then gets 200 tries of 10 ms (2 s) to exit
// before its whole process group is killed and reaped. The reader thread is joined last, once the
// program's stdout has closed.
CommandAnswerer::~CommandAnswerer() {
  to_.reset();  // end of input: the program may finish
  if (pid_ > 0) {
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) ::usleep(10000);
    }
    if (!gone) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
}

// Does nothing when the program is already running. Both pipes are close-on-exec, so only the
// copies dup2 places on 0 and 1 survive exec.
std::expected<void, std::string> CommandAnswerer::start() {
  if (pid_ > 0) return {};
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  base::UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  base::UniqueFd out_read(out[0]), out_write(out[1]);
  pid_ = ::fork();
  // In the child: it becomes its own process group so the destructor can kill everything it
  // starts, and exits with 127 if exec fails.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in_read.get(), 0);
    ::dup2(out_write.get(), 1);
    ::execl("/bin/sh", "sh", "-c", command_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The program's ends are the program's alone, so its exit ends our read.
  in_read.reset();
  out_write.reset();
  // A failed fork is reported only after the parent's copies are closed; the remaining ends close
  // with their UniqueFd.
  if (pid_ < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  to_ = std::move(in_write);
  from_ = std::move(out_read);
  reader_ = std::thread([this] { read_output(); });
  // A program that went away must not take the room with it.
  ::signal(SIGPIPE, SIG_IGN);
  return {};
}

// Answers once: it sends the offer ended by a "." line, then waits up to limit_ for an SDP on the
// program's output.
std::expected<std::string, std::string> CommandAnswerer::answer(std::string_view offer) {
  if (answered_) return std::unexpected(std::string("the room has answered already"));
  answered_ = true;
  if (auto started = start(); !started) return std::unexpected(started.error());
  std::string text(offer);
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += ".\n";
  // The loop handles partial writes and retries after EINTR.
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(to_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("the answering program does not read its input"));
    done += static_cast<std::size_t>(n);
  }

  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Rescans all lines each time it is woken. Lines before the first "v=" are ignored, and the SDP
  // ends at "." or "answer-end", joined with CRLF. Lines "ready", "v=0", "." give "v=0\r\n". If
  // the program exits mid-SDP, the partial SDP is taken; if it exits before any "v=", there is no
  // answer.
  auto complete = [&] {
    std::string sdp;
    bool in_sdp = false;
    for (const auto& l : lines_) {
      if (!in_sdp && l.starts_with("v=")) in_sdp = true;
      if (!in_sdp) continue;
      if (l == "." || l == "answer-end") {
        found = sdp;
        return true;
      }
      sdp += l + "\r\n";
    }
    if (ended_) {
      if (in_sdp) found = sdp;
      return true;
    }
    return false;
  };
  changed_.wait_for(lock, limit_, complete);
  if (!found)
    return std::unexpected(ended_ ? std::string("the answering program ended without an answer")
                                  : "the answering program gave no answer within " +
                                        std::to_string(std::chrono::duration<double>(limit_).count()) + " s");
  return *found;
}

// Reads outside the lock and splits the text into lines without their trailing CR, keeping an
// unterminated tail until more arrives. On EOF or error, it stores the tail, sets ended_ and wakes
// answer.
void CommandAnswerer::read_output() {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(from_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      if (!partial.empty()) lines_.push_back(partial);
      ended_ = true;
      changed_.notify_all();
      return;
    }
    partial.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
}

// A copy of every line read so far.
std::vector<std::string> CommandAnswerer::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace quorvelin::test_room::media
