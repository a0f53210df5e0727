/*
 * Wraps one compression session of the encoder service as a synchronous H.264 encoder and probes
 * whether the hardware and software engines work. Session owns the service session together with
 * the GuardedSlot its callback writes into. Encoder::encode clears the slot, uploads the I420
 * frame into an NV12 pixel buffer, submits it, waits for completion and takes the slot. on_output
 * has filled the slot on the service's thread with the status, the Annex B frame and the parameter
 * sets. System runs each probe once and keeps the result for every later caller.
 */
#include "quorvelin/codec_h264/vt_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "quorvelin/base/invariant.h"

namespace quorvelin::codec_h264::vt_encoder {

using media_types::VideoCodec;
namespace ve = videoenc;

namespace {

CodecError codec(std::string_view op, std::string message) {
  return CodecError::codec_failure(VideoCodec::H264, op, std::move(message));
}

// Clamps to at least 1 kbps before scaling: 0 gives 1000 bit/s and 2500 gives 2,500,000.
int64_t bits_per_second(const EncoderSettings& s) { return int64_t{std::max<uint32_t>(s.bitrate_kbps, 1)} * 1000; }
// A zero rate becomes 1, so the frame duration 1/fps has a nonzero timescale.
int64_t frame_rate(const EncoderSettings& s) { return std::max<uint32_t>(s.fps, 1); }

}  // namespace

CodecError codec_error(std::string message) { return codec("encode", std::move(message)); }

// Runs with the slot locked, so take_slot sees either nothing or the whole result. The status is
// stored even without a sample or data. The frame is set only when its bytes copy out, and the
// parameter sets only when the sample has a format description.
void on_output(void* refcon, ve::Status status, const ve::SampleBuffer* sample) {
  auto* guarded = static_cast<GuardedSlot*>(refcon);
  std::lock_guard lock(guarded->mutex);
  Slot& slot = guarded->slot;
  slot.status = status;
  if (sample == nullptr) return;
  const ve::DataBuffer* data = sample->data_buffer();
  if (data == nullptr) return;
  std::vector<uint8_t> avcc(data->data_length());
  if (data->copy_data_bytes(0, avcc) != ve::status::ok) return;
  slot.frame = framing::avcc_to_annexb(avcc);
  if (const ve::FormatDescription* format = sample->format_description())
    slot.parameter_sets = framing::parameter_sets_to_annexb(*format);
}

// --- Session ---

std::expected<Session, CodecError> Session::create(ve::Backend& backend, const EncoderSettings& settings,
                                                   bool software) {
  ve::EncoderSpecification encoder_spec;
  // A hardware session both enables and requires hardware, so creation fails instead of running in
  // software. Software sessions keep the default specification.
  if (!software) {
    encoder_spec.enable_hardware = true;
    encoder_spec.require_hardware = true;
  }
  const auto width = static_cast<int32_t>(settings.width);
  const auto height = static_cast<int32_t>(settings.height);
  const ve::ImageAttributes attributes{ve::PixelFormat::Nv12VideoRange, width, height};
  // The slot is allocated first because its address goes to the session as the callback reference
  // and must stay valid while the session lives.
  auto slot = std::make_unique<GuardedSlot>();
  auto created = backend.create_session(width, height, ve::CodecType::H264, encoder_spec, attributes, &on_output,
                                        slot.get());
  // A success that yields no session is reported as invalid_session.
  if (!created || *created == nullptr) {
    const ve::Status s = created ? ve::status::invalid_session : created.error();
    return std::unexpected(codec("create", fmt::format("compression session: {}", backend.describe(s))));
  }
  Session session(std::move(slot), std::move(*created));
  ve::CompressionSession& cs = *session.session_;
  using ve::Property;
  using ve::PropertyValue;
  (void)cs.set_property(Property::RealTime, PropertyValue::boolean(true));
  (void)cs.set_property(Property::AllowFrameReordering, PropertyValue::boolean(false));
  // Constrained baseline is tried first, then plain baseline, and creation fails only when both
  // are refused. Real time and no reordering are set best effort, and their results are ignored.
  if (cs.set_property(Property::ProfileLevel, PropertyValue::profile(ve::ProfileLevel::H264ConstrainedBaselineAuto)) !=
      ve::status::ok) {
    const ve::Status s = cs.set_property(Property::ProfileLevel,
                                         PropertyValue::profile(ve::ProfileLevel::H264BaselineAuto));
    if (s != ve::status::ok) return std::unexpected(codec("profile", backend.describe(s)));
  }
  // The bitrate is required, so a refused value fails creation. The frame rate, the keyframe
  // interval and preparation are set best effort. The interval is 600 seconds of frames, for
  // example 18000 at 30 fps.
  if (ve::Status s = cs.set_property(Property::AverageBitRate, {bits_per_second(settings)}); s != ve::status::ok)
    return std::unexpected(codec("bitrate", backend.describe(s)));
  (void)cs.set_property(Property::ExpectedFrameRate, {frame_rate(settings)});
  (void)cs.set_property(Property::MaxKeyFrameInterval, {frame_rate(settings) * 600});
  (void)cs.prepare_to_encode_frames();
  return session;
}

// Closes the current session first, invalidating it before its slot is freed. It then takes both
// pointers from other, which is left empty.
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
    session_ = std::move(other.session_);
  }
  return *this;
}

Session::~Session() { close(); }

// Invalidates before releasing, and releases the session before the slot, keeping the rule that
// the slot outlives the session.
void Session::close() {
  if (session_ != nullptr) session_->invalidate();
  session_.reset();
  slot_.reset();
}

// Cleared before each submission, so a status or frame left from an earlier frame is not taken for
// this one.
void Session::reset_slot() {
  std::lock_guard lock(slot_->mutex);
  slot_->slot = Slot{};
}

// Hands over the slot's contents and leaves a fresh Slot, under the same lock that on_output
// takes.
Slot Session::take_slot() {
  std::lock_guard lock(slot_->mutex);
  return std::exchange(slot_->slot, Slot{});
}

// --- Encoder ---

Encoder::Encoder(ve::Backend& backend, EncoderSettings settings, Session session, bool software)
    : backend_(&backend), settings_(std::move(settings)), session_(std::move(session)), software_(software) {
  // Reserves three eighths of a luma plane for the framed output: 1280x720 reserves 345,600 bytes.
  framer_.reserve(size_t{settings_.width} * settings_.height * 3 / 8);
}

std::expected<Encoder, CodecError> Encoder::create(ve::Backend& backend, EncoderSettings settings, bool software) {
  auto session = Session::create(backend, settings, software);
  if (!session) return std::unexpected(session.error());
  return Encoder(backend, std::move(settings), std::move(*session), software);
}

// Copies I420 into the buffer's two NV12 planes. Luma is copied row by row, then U and V are
// interleaved into one chroma plane of half height. Every return after a successful lock unlocks
// first.
std::expected<void, CodecError> Encoder::upload(const media_types::I420Frame& frame, ve::PixelBuffer& buffer) {
  const size_t w = frame.width;
  const size_t h = frame.height;
  const size_t cw = w / 2;
  const size_t ch = h / 2;
  // The frame comes from our own converter; planes that do not hold its size are a program error.
  base::invariant(frame.y_stride >= w && frame.uv_stride >= cw, "frame strides shorter than its width");
  // Row h-1 starts at (h-1)*stride and needs w bytes, so 640x480 with a stride of 704 needs
  // 479*704+640 = 337,856 luma bytes.
  base::invariant(h == 0 || frame.y.size() >= (h - 1) * frame.y_stride + w, "luma plane shorter than the frame");
  base::invariant(ch == 0 || (frame.u.size() >= (ch - 1) * frame.uv_stride + cw &&
                              frame.v.size() >= (ch - 1) * frame.uv_stride + cw),
                  "chroma plane shorter than the frame");

  if (buffer.lock() != ve::status::ok) return std::unexpected(codec_error("can't lock the pixel buffer"));
  auto luma = buffer.plane(0);
  auto chroma = buffer.plane(1);
  if (!luma || !chroma || luma->base == nullptr || chroma->base == nullptr) {
    buffer.unlock();
    return std::unexpected(codec_error("no pixel buffer planes"));
  }
  // The service's buffers must hold the picture; writing past a short plane would corrupt memory.
  if (luma->bytes_per_row < w || luma->width < w || luma->height < h || chroma->bytes_per_row < cw * 2 ||
      chroma->width < cw || chroma->height < ch) {
    buffer.unlock();
    return std::unexpected(codec_error("pixel buffer planes smaller than the frame"));
  }
  for (size_t row = 0; row < h; ++row)
    std::memcpy(luma->base + row * luma->bytes_per_row, frame.y.data() + row * frame.y_stride, w);
  // Each destination chroma row holds cw pairs, U at even and V at odd offsets, which is why
  // bytes_per_row must be at least cw*2.
  for (size_t row = 0; row < ch; ++row) {
    uint8_t* dst = chroma->base + row * chroma->bytes_per_row;
    const uint8_t* u = frame.u.data() + row * frame.uv_stride;
    const uint8_t* v = frame.v.data() + row * frame.uv_stride;
    for (size_t x = 0; x < cw; ++x) {
      dst[2 * x] = u[x];
      dst[2 * x + 1] = v[x];
    }
  }
  buffer.unlock();
  return {};
}

media_types::EncodeResult Encoder::encode(const media_types::I420Frame& frame, media_types::Pts pts,
                                          bool force_keyframe) {
  // The session was built for the size in settings_, so any other size is refused before a buffer
  // is taken.
  if (frame.width != settings_.width || frame.height != settings_.height)
    return std::unexpected(CodecError::size_mismatch({frame.width, frame.height}, {settings_.width, settings_.height}));

  ve::PixelBufferPool* pool = session_.session().pixel_buffer_pool();
  if (pool == nullptr) return std::unexpected(codec_error("no pixel buffer pool"));
  auto buffer = pool->create_pixel_buffer();
  if (!buffer) return std::unexpected(codec_error(fmt::format("pixel buffer: {}", describe(buffer.error()))));
  if (*buffer == nullptr) return std::unexpected(codec_error("pixel buffer: none"));
  if (auto up = upload(frame, **buffer); !up) return std::unexpected(up.error());

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t nanos = pts.count();
  const int64_t seconds = nanos / 1'000'000'000;
  const int64_t micros_in_second = (nanos % 1'000'000'000) / 1000;
  // Nanoseconds are split into whole seconds and leftover microseconds so the product can be
  // checked first. For example, 1,500,000,000 ns gives 1 s and 500,000 us, which is 1,500,000 us.
  // A time beyond the int64 microsecond range saturates at the maximum.
  const int64_t micros = seconds > (kMax - micros_in_second) / 1'000'000 ? kMax
                                                                         : seconds * 1'000'000 + micros_in_second;
  const ve::Time presentation{micros, 1'000'000};
  // Each frame lasts one tick of 1/fps seconds.
  const ve::Time duration{1, static_cast<int32_t>(frame_rate(settings_))};
  std::optional<ve::FrameOptions> options;
  // Without a forced keyframe no options are passed, and the session chooses.
  if (force_keyframe) options = ve::FrameOptions{true};

  session_.reset_slot();
  ve::CompressionSession& cs = session_.session();
  // The slot is read only after complete_frames returns for this frame's time, which is how encode
  // waits for on_output. A failed submit or completion is a codec error.
  if (ve::Status s = cs.encode_frame(std::move(*buffer), presentation, duration, options); s != ve::status::ok)
    return std::unexpected(codec_error(describe(s)));
  if (ve::Status s = cs.complete_frames(presentation); s != ve::status::ok)
    return std::unexpected(codec_error(fmt::format("complete: {}", describe(s))));

  Slot slot = session_.take_slot();
  // A non-ok callback status is a failure, while an ok status with no frame is a frame without
  // output, which callers can count as silence.
  if (slot.status != ve::status::ok) return std::unexpected(codec_error(describe(slot.status)));
  if (!slot.frame) return std::optional<media_types::EncodedFrame>{};
  // Sets are stored before framing, so a keyframe gets the sets it came with. The returned span
  // points into framer_ and is valid until the next encode.
  framer_.set_parameter_sets(slot.parameter_sets);
  const bool keyframe = framer_.frame(*slot.frame);
  return std::optional<media_types::EncodedFrame>{media_types::EncodedFrame{framer_.out(), keyframe}};
}

std::expected<void, CodecError> Encoder::configure(EncoderSettings settings) {
  // Only a bitrate change is applied to the live session. A new size or fps needs a new session
  // and a fresh Framer, which drops the stored parameter sets. If the new session fails, the old
  // session and settings_ stay in use.
  if (settings.width == settings_.width && settings.height == settings_.height && settings.fps == settings_.fps) {
    if (settings.bitrate_kbps != settings_.bitrate_kbps) {
      const ve::Status s = session_.session().set_property(ve::Property::AverageBitRate, {bits_per_second(settings)});
      if (s != ve::status::ok) return std::unexpected(codec("bitrate", describe(s)));
    }
  } else {
    auto fresh = Session::create(*backend_, settings, software_);
    if (!fresh) return std::unexpected(fresh.error());
    session_ = std::move(*fresh);
    framer_ = framing::Framer{};
    framer_.reserve(size_t{settings.width} * settings.height * 3 / 8);
  }
  settings_ = std::move(settings);
  return {};
}

// --- Probes ---

std::expected<void, std::string> probe(ve::Backend& backend, bool software) {
  // Every plane at 128 gives a mid-grey 320x240 frame. The first of four frames is forced as a
  // keyframe, and the first output ends the probe with success, matching the four-frame silence
  // limit of the share encoder.
  EncoderSettings settings;
  settings.width = 320;
  settings.height = 240;
  settings.fps = 30;
  settings.bitrate_kbps = 1000;
  settings.threads = 1;
  auto encoder = Encoder::create(backend, settings, software);
  if (!encoder) return std::unexpected(encoder.error().to_string());
  const std::vector<uint8_t> luma(320 * 240, 128);
  const std::vector<uint8_t> chroma(160 * 120, 128);
  const media_types::I420Frame grey{luma, chroma, chroma, 320, 240, 320, 160};
  using std::chrono::milliseconds;
  const milliseconds times[] = {milliseconds(0), milliseconds(33), milliseconds(66), milliseconds(99)};
  for (size_t i = 0; i < std::size(times); ++i) {
    auto out = encoder->encode(grey, times[i], i == 0);
    if (!out) return std::unexpected(out.error().to_string());
    if (out->has_value()) return {};
  }
  return std::unexpected(std::string("no output for 4 frames"));
}

const std::expected<std::string, std::string>& System::hardware_name() {
  std::call_once(hardware_once_, [this] {
    auto result = probe(backend_, false);
    // call_once makes concurrent callers wait for the single probe. On success the stored value is
    // the backend's hardware encoder name, otherwise the probe's error text.
    if (result) hardware_ = backend_.hardware_encoder_name();
    else hardware_ = std::unexpected(result.error());
  });
  return hardware_;
}

const std::expected<void, std::string>& System::software() {
  std::call_once(software_once_, [this] { software_ = probe(backend_, true); });
  return software_;
}

System& system() {
  // The function-local static is built on the first call, thread safely, over the system backend.
  static System instance(videoenc::system_backend());
  return instance;
}

const std::expected<std::string, std::string>& hardware_name() { return system().hardware_name(); }
const std::expected<void, std::string>& software() { return system().software(); }

}  // namespace quorvelin::codec_h264::vt_encoder
