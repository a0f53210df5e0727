// The software H.264 encoder of this system: libx264 behind the compression-session interface.
// Each session owns one x264 encoder and one worker thread; frames are encoded on the worker and
// delivered through the output callback from there, as a system encoder service does.
#include <cstdint>

#include <x264.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quorvelin/videoenc/session.h"
#include "rate_control.h"

namespace quorvelin::videoenc {
namespace {

constexpr size_t kRowAlign = 64;
// Colour primaries, transfer and matrix code of SMPTE 170M (BT.601 525) in the H.264 VUI tables.
constexpr int kSmpte170m = 6;

__extension__ typedef __int128 Wide;  // products of 64-bit times and 32-bit scales

size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Compares two rational times exactly.
int compare(Time a, Time b) {
  const Wide l = static_cast<Wide>(a.value) * b.timescale;
  const Wide r = static_cast<Wide>(b.value) * a.timescale;
  return l < r ? -1 : (l > r ? 1 : 0);
}

class Nv12Buffer final : public PixelBuffer {
 public:
  Nv12Buffer(size_t width, size_t height)
      : width_(width),
        height_(height),
        stride_(align_up(width, kRowAlign)),
        bytes_(stride_ * height + stride_ * ((height + 1) / 2)) {}

  Status lock() override {
    std::lock_guard lock(mutex_);
    locked_ = true;
    return status::ok;
  }
  void unlock() override {
    std::lock_guard lock(mutex_);
    locked_ = false;
  }
  size_t plane_count() const override { return 2; }
  std::optional<Plane> plane(size_t index) override {
    std::lock_guard lock(mutex_);
    if (!locked_) return std::nullopt;
    if (index == 0) return Plane{bytes_.data(), stride_, width_, height_};
    if (index == 1) return Plane{bytes_.data() + stride_ * height_, stride_, (width_ + 1) / 2, (height_ + 1) / 2};
    return std::nullopt;
  }

  uint8_t* luma() { return bytes_.data(); }
  uint8_t* chroma() { return bytes_.data() + stride_ * height_; }
  size_t stride() const { return stride_; }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  size_t width_, height_, stride_;
  std::vector<uint8_t> bytes_;
};

class Nv12Pool final : public PixelBufferPool {
 public:
  Nv12Pool(size_t width, size_t height) : width_(width), height_(height) {}
  std::expected<std::shared_ptr<PixelBuffer>, Status> create_pixel_buffer() override {
    std::lock_guard lock(mutex_);
    // A buffer only the pool still holds is free again.
    for (auto& b : buffers_)
      if (b.use_count() == 1) return std::shared_ptr<PixelBuffer>(b);
    buffers_.push_back(std::make_shared<Nv12Buffer>(width_, height_));
    return std::shared_ptr<PixelBuffer>(buffers_.back());
  }

 private:
  std::mutex mutex_;
  size_t width_, height_;
  std::vector<std::shared_ptr<Nv12Buffer>> buffers_;
};

class X264Format final : public FormatDescription {
 public:
  std::vector<std::vector<uint8_t>> sets;
  size_t parameter_set_count() const override { return sets.size(); }
  std::expected<std::span<const uint8_t>, Status> parameter_set(size_t index) const override {
    if (index >= sets.size()) return std::unexpected(status::bad_index);
    return std::span<const uint8_t>(sets[index]);
  }
};

class X264Data final : public DataBuffer {
 public:
  std::vector<uint8_t> bytes;
  size_t data_length() const override { return bytes.size(); }
  Status copy_data_bytes(size_t offset, std::span<uint8_t> destination) const override {
    if (offset > bytes.size() || destination.size() > bytes.size() - offset) return status::copy_failed;
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), destination.size(), destination.begin());
    return status::ok;
  }
};

class X264Sample final : public SampleBuffer {
 public:
  X264Data data;
  std::shared_ptr<const X264Format> format;
  const DataBuffer* data_buffer() const override { return &data; }
  const FormatDescription* format_description() const override { return format.get(); }
};

struct EncoderClose {
  void operator()(x264_t* encoder) const noexcept { x264_encoder_close(encoder); }
};

class X264Session final : public CompressionSession {
 public:
  X264Session(int32_t width, int32_t height, OutputCallback callback, void* refcon)
      : width_(width),
        height_(height),
        pool_(static_cast<size_t>(width), static_cast<size_t>(height)),
        callback_(callback),
        refcon_(refcon),
        rate_(1'000'000, 30, int64_t{width} * height) {
    x264_param_default_preset(&param_, "superfast", "zerolatency");
    param_.i_width = width;
    param_.i_height = height;
    param_.i_csp = X264_CSP_NV12;
    param_.i_log_level = X264_LOG_ERROR;
    param_.b_annexb = 0;          // 4-byte big-endian lengths in front of each NAL unit
    param_.b_repeat_headers = 0;  // parameter sets travel in the format description
    param_.i_bframe = 0;
    param_.b_vfr_input = 0;  // the time stamps drive our rate control, not x264's
    param_.i_timebase_num = 1;
    param_.i_timebase_den = 1000000;
    param_.i_fps_num = 30;
    param_.i_fps_den = 1;
    // Every frame's quantizer comes from our clock-driven rate control (rate_control.h); x264's own
    // budgets by frame count. Constant quality is only the mode in which a forced quantizer may range
    // over 0-51 (constant QP clamps it to a few steps around its own). Adaptive quantization would
    // raise the quantizer on text, the busiest blocks of a screen.
    param_.rc.i_rc_method = X264_RC_CRF;
    param_.rc.f_rf_constant = 23;
    param_.rc.i_aq_mode = X264_AQ_NONE;
    // The pictures come from a BT.601 limited-range conversion; said in the SPS, so that a receiver
    // does not guess (and guess BT.709 for HD sizes).
    param_.vui.i_colorprim = kSmpte170m;
    param_.vui.i_transfer = kSmpte170m;
    param_.vui.i_colmatrix = kSmpte170m;
    param_.vui.b_fullrange = 0;
    // Keyframes are the caller's to decide: it asks for them (new encoder, refresh, a receiver's
    // request) and counts them. An encoder-chosen I picture at a scene cut would be an unasked-for
    // burst of bits on every window switch.
    param_.i_scenecut_threshold = 0;
  }

  ~X264Session() override { invalidate(); }

  Status set_property(Property key, PropertyValue value) override {
    std::lock_guard lock(mutex_);
    if (invalid_) return status::invalid_session;
    if (encoder_ != nullptr) {
      if (key != Property::AverageBitRate) return status::property_not_supported;
      if (value.number <= 0) return status::invalid_parameter;
      // The worker may be encoding right now; the rate applies from the next frame.
      std::lock_guard enc(encode_mutex_);
      rate_.set_rate(bits(value.number));
      return status::ok;
    }
    switch (key) {
      case Property::RealTime: return status::ok;
      case Property::AllowFrameReordering:
        param_.i_bframe = 0;  // baseline output never reorders
        return status::ok;
      case Property::ProfileLevel:
        if (value.number != static_cast<int64_t>(ProfileLevel::H264ConstrainedBaselineAuto) &&
            value.number != static_cast<int64_t>(ProfileLevel::H264BaselineAuto))
          return status::property_not_supported;
        return status::ok;
      case Property::AverageBitRate:
        if (value.number <= 0) return status::invalid_parameter;
        rate_.set_rate(bits(value.number));
        return status::ok;
      case Property::ExpectedFrameRate:
        if (value.number <= 0 || value.number > 1000) return status::invalid_parameter;
        param_.i_fps_num = static_cast<uint32_t>(value.number);
        param_.i_fps_den = 1;
        rate_.set_fps(static_cast<double>(value.number));
        return status::ok;
      case Property::MaxKeyFrameInterval:
        if (value.number <= 0) return status::invalid_parameter;
        param_.i_keyint_max = static_cast<int>(std::min<int64_t>(value.number, X264_KEYINT_MAX_INFINITE - 1));
        return status::ok;
    }
    return status::property_not_supported;
  }

  Status prepare_to_encode_frames() override {
    std::lock_guard lock(mutex_);
    return open_locked();
  }

  PixelBufferPool* pixel_buffer_pool() override { return &pool_; }

  Status encode_frame(std::shared_ptr<PixelBuffer> buffer, Time presentation, Time duration,
                      std::optional<FrameOptions> options) override {
    (void)duration;
    auto* nv12 = dynamic_cast<Nv12Buffer*>(buffer.get());
    if (nv12 == nullptr || presentation.timescale <= 0) return status::invalid_parameter;
    std::lock_guard lock(mutex_);
    if (invalid_) return status::invalid_session;
    if (Status s = open_locked(); s != status::ok) return s;
    jobs_.push_back(Job{std::move(buffer), presentation, options.has_value() && options->force_keyframe});
    wake_.notify_all();
    return status::ok;
  }

  Status complete_frames(Time until) override {
    std::unique_lock lock(mutex_);
    if (invalid_) return status::invalid_session;
    done_.wait(lock, [&] {
      if (invalid_) return true;
      if (busy_ && compare(busy_pts_, until) <= 0) return false;
      return std::none_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return compare(j.pts, until) <= 0; });
    });
    return status::ok;
  }

  void invalidate() override {
    {
      std::lock_guard lock(mutex_);
      if (invalid_) return;
      invalid_ = true;
      jobs_.clear();
      wake_.notify_all();
      done_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    encoder_.reset();  // only once the worker that uses it has ended
  }

 private:
  struct Job {
    std::shared_ptr<PixelBuffer> buffer;
    Time pts;
    bool force;
  };

  static int64_t bits(int64_t bps) { return std::clamp<int64_t>(bps, 1000, 2'000'000'000); }

  Status open_locked() {
    if (invalid_) return status::invalid_session;
    if (encoder_ != nullptr) return status::ok;
    if (x264_param_apply_profile(&param_, "baseline") < 0) return status::encoder_failed;
    encoder_.reset(x264_encoder_open(&param_));
    if (encoder_ == nullptr) return status::encoder_failed;
    x264_nal_t* nals = nullptr;
    int count = 0;
    auto format = std::make_shared<X264Format>();
    if (x264_encoder_headers(encoder_.get(), &nals, &count) < 0) return status::encoder_failed;
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
      if (nals[i].i_payload < 4) continue;
      // Each unit carries its 4-byte length in front; the description holds the bare unit.
      format->sets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    }
    format_ = std::move(format);
    worker_ = std::thread([this] { run(); });
    return status::ok;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return invalid_ || !jobs_.empty(); });
      if (invalid_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      busy_pts_ = job.pts;
      lock.unlock();
      deliver(job);
      lock.lock();
      busy_ = false;
      done_.notify_all();
    }
  }

  void deliver(const Job& job) {
    auto* nv12 = static_cast<Nv12Buffer*>(job.buffer.get());
    x264_picture_t in;
    x264_picture_t out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = nv12->luma();
    in.img.plane[1] = nv12->chroma();
    in.img.i_stride[0] = static_cast<int>(nv12->stride());
    in.img.i_stride[1] = static_cast<int>(nv12->stride());
    in.i_pts = static_cast<int64_t>(static_cast<Wide>(job.pts.value) * 1000000 / job.pts.timescale);
    in.i_type = job.force ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = 0;
    {
      std::lock_guard enc(encode_mutex_);
      // The first picture of a stream is an IDR whether asked or not.
      const bool key = job.force || !started_;
      const int qp = rate_.plan(static_cast<double>(job.pts.value) / job.pts.timescale, key);
      in.i_qpplus1 = qp + 1;
      size = x264_encoder_encode(encoder_.get(), &nals, &count, &in, &out);
      if (size > 0) {
        rate_.spent(int64_t{size} * 8, out.i_qpplus1 > 0 ? out.i_qpplus1 - 1 : qp, out.b_keyframe != 0);
        started_ = true;
      }
    }
    if (size < 0) {
      callback_(refcon_, status::encoder_failed, nullptr);
      return;
    }
    if (size == 0 || count == 0) {
      callback_(refcon_, status::ok, nullptr);
      return;
    }
    X264Sample sample;
    // x264 lays the units of one frame out back to back.
    sample.data.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    sample.format = format_;
    callback_(refcon_, status::ok, &sample);
  }

  int32_t width_, height_;
  Nv12Pool pool_;
  OutputCallback callback_;
  void* refcon_;
  x264_param_t param_{};
  RateControl rate_;       // under encode_mutex_ once the worker runs
  bool started_ = false;   // worker only
  std::unique_ptr<x264_t, EncoderClose> encoder_;
  std::shared_ptr<const X264Format> format_;

  std::mutex mutex_;          // jobs, flags
  std::mutex encode_mutex_;   // x264 calls
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  Time busy_pts_;
  bool invalid_ = false;
  std::thread worker_;
};

class X264Backend final : public Backend {
 public:
  std::expected<std::unique_ptr<CompressionSession>, Status> create_session(
      int32_t width, int32_t height, CodecType codec, const EncoderSpecification& encoder_spec,
      const ImageAttributes& attributes, OutputCallback callback, void* refcon) override {
    if (encoder_spec.require_hardware) return std::unexpected(status::no_encoder);
    if (codec != CodecType::H264 || attributes.format != PixelFormat::Nv12VideoRange)
      return std::unexpected(status::property_not_supported);
    if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0 || width > 16384 || height > 16384 ||
        attributes.width != width || attributes.height != height || callback == nullptr)
      return std::unexpected(status::invalid_parameter);
    return std::unique_ptr<CompressionSession>(std::make_unique<X264Session>(width, height, callback, refcon));
  }
  std::string hardware_encoder_name() const override { return "none"; }
  std::string software_encoder_name() const override { return "x264"; }
  std::string describe(Status s) const override { return describe_status(s); }

  // What each status means with x264 behind the session, in words: the numbers are only this
  // interface's own codes.
  static std::string describe_status(Status s) {
    switch (s) {
      case status::no_encoder: return "only x264, a software encoder, is available";
      case status::invalid_parameter: return "x264 refused the value";
      case status::invalid_session: return "the x264 session is closed";
      case status::property_not_supported: return "x264 has no such setting";
      case status::encoder_failed: return "x264 failed";
      case status::copy_failed: return "the encoded frame could not be copied";
      case status::bad_index: return "no such parameter set";
      default: return fmt::format("status {}", s);
    }
  }
};

}  // namespace

std::unique_ptr<Backend> make_x264_backend() { return std::make_unique<X264Backend>(); }

Backend& system_backend() {
  static const std::unique_ptr<Backend> backend = make_x264_backend();
  return *backend;
}

}  // namespace quorvelin::videoenc
