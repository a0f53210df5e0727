#pragma once
// The system video-encoder service as the H.264 encoder sees it: compression sessions made from an
// encoder's requirements and image attributes, tuned with properties, fed NV12 pixel buffers from the
// session's pool, and answering through an output callback with length-prefixed (AVCC) sample data
// and a format description that holds the parameter sets.
//
// Every call returns a status (0 for success, a negative code otherwise), as system services do.
// Backends: x264 (the software encoder on Linux; no hardware encoder exists here) and a scripted one
// for tests (scripted.h).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quorvelin::videoenc {

using Status = int32_t;

// Status codes the backends return.
namespace status {
inline constexpr Status ok = 0;
inline constexpr Status invalid_parameter = -12902;
inline constexpr Status invalid_session = -12903;
inline constexpr Status allocation_failed = -12904;
inline constexpr Status property_not_supported = -12900;
inline constexpr Status no_encoder = -12908;  // no encoder of the asked kind on this system
inline constexpr Status encoder_failed = -12911;
inline constexpr Status pixel_buffer_failed = -6660;
inline constexpr Status lock_failed = -6661;
inline constexpr Status copy_failed = -12700;
inline constexpr Status bad_index = -12710;
}  // namespace status

// Which encoder the caller asks for.
struct EncoderSpecification {
  bool enable_hardware = false;   // hardware may be used
  bool require_hardware = false;  // fail rather than fall to a software encoder
};

enum class PixelFormat : uint8_t { Nv12VideoRange };  // bi-planar 4:2:0, video range

struct ImageAttributes {
  PixelFormat format = PixelFormat::Nv12VideoRange;
  int32_t width = 0;
  int32_t height = 0;
};

enum class CodecType : uint8_t { H264 };

enum class ProfileLevel : uint8_t { H264ConstrainedBaselineAuto, H264BaselineAuto };

enum class Property : uint8_t {
  RealTime,              // bool
  AllowFrameReordering,  // bool
  ProfileLevel,          // ProfileLevel
  AverageBitRate,        // bits per second
  ExpectedFrameRate,     // frames per second
  MaxKeyFrameInterval,   // frames
};

// A property value: booleans are 0 or 1, profile levels their enumeration value.
struct PropertyValue {
  int64_t number = 0;
  static PropertyValue boolean(bool b) { return {b ? 1 : 0}; }
  static PropertyValue profile(ProfileLevel p) { return {static_cast<int64_t>(p)}; }
};

// A rational time: value / timescale seconds.
struct Time {
  int64_t value = 0;
  int32_t timescale = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

struct FrameOptions {
  bool force_keyframe = false;
};

// One plane of a locked pixel buffer.
struct Plane {
  uint8_t* base = nullptr;
  size_t bytes_per_row = 0;
  size_t width = 0;   // in samples of the plane (for NV12 chroma: pairs)
  size_t height = 0;  // rows
};

class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  virtual Status lock() = 0;
  virtual void unlock() = 0;
  virtual size_t plane_count() const = 0;
  // The plane's address and geometry while locked; none when the plane does not exist.
  virtual std::optional<Plane> plane(size_t index) = 0;
};

class PixelBufferPool {
 public:
  virtual ~PixelBufferPool() = default;
  virtual std::expected<std::shared_ptr<PixelBuffer>, Status> create_pixel_buffer() = 0;
};

// The parameter sets of a stream (for H.264: SPS then PPS), without prefixes.
class FormatDescription {
 public:
  virtual ~FormatDescription() = default;
  virtual size_t parameter_set_count() const = 0;
  // The bytes of parameter set `index`; an error status when there is none.
  virtual std::expected<std::span<const uint8_t>, Status> parameter_set(size_t index) const = 0;
};

// The bytes of one output sample: NAL units, each behind a 4-byte big-endian length.
class DataBuffer {
 public:
  virtual ~DataBuffer() = default;
  virtual size_t data_length() const = 0;
  virtual Status copy_data_bytes(size_t offset, std::span<uint8_t> destination) const = 0;
};

class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  virtual const DataBuffer* data_buffer() const = 0;                // none for a dropped frame
  virtual const FormatDescription* format_description() const = 0;  // none when absent
};

// Called on the session's own thread, once per submitted frame; `sample` may be null.
using OutputCallback = void (*)(void* refcon, Status status, const SampleBuffer* sample);

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;
  virtual Status set_property(Property key, PropertyValue value) = 0;
  virtual Status prepare_to_encode_frames() = 0;
  // The pool the frames should come from; none when the session has none.
  virtual PixelBufferPool* pixel_buffer_pool() = 0;
  virtual Status encode_frame(std::shared_ptr<PixelBuffer> buffer, Time presentation, Time duration,
                              std::optional<FrameOptions> options) = 0;
  // Returns once every frame submitted with a presentation time up to `until` has been delivered.
  virtual Status complete_frames(Time until) = 0;
  // Stops the session: no callback runs after this returns. Destruction invalidates too.
  virtual void invalidate() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::expected<std::unique_ptr<CompressionSession>, Status> create_session(
      int32_t width, int32_t height, CodecType codec, const EncoderSpecification& encoder_spec,
      const ImageAttributes& attributes, OutputCallback callback, void* refcon) = 0;
  // What this system's encoders are called in texts for the user.
  virtual std::string hardware_encoder_name() const = 0;
  virtual std::string software_encoder_name() const = 0;
  // A status written for a person: what it means on this system, in words where the system has them.
  virtual std::string describe(Status s) const = 0;
};

// The x264 backend: software only; a hardware request fails with status::no_encoder.
std::unique_ptr<Backend> make_x264_backend();

// The process-wide backend of this system (x264 on Linux).
Backend& system_backend();

}  // namespace quorvelin::videoenc
