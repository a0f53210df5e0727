#pragma once
// A scripted encoder service for tests: it offers a "hardware" kind besides the software one,
// injects the failures the encoder has to handle at chosen sessions and frames, and records what
// it was asked. The pictures themselves are encoded by an inner backend (x264 by default), so the
// streams it delivers decode.
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvelin/videoenc/session.h"

namespace quorvelin::videoenc {

enum class Kind : uint8_t { Hardware, Software };

enum class Step : uint8_t {
  Create,               // create_session fails
  Property,             // set_property fails (optionally only for one property and value)
  Pool,                 // the session has no pixel-buffer pool
  PixelBuffer,          // the pool cannot make a buffer
  Lock,                 // the buffer cannot be locked
  MissingPlane,         // the locked buffer has no planes
  SmallPlane,           // the luma plane is shorter than the picture
  Encode,               // encode_frame fails
  Complete,             // complete_frames fails
  CallbackStatus,       // the output callback reports a failure status
  NoOutput,             // the callback comes without a sample
  NoData,               // the sample has no data buffer
  CopyFailure,          // copying the sample's bytes fails
  NoFormatDescription,  // the sample carries no format description
  Silence,              // the callback never comes
};

struct Fault {
  Kind kind = Kind::Hardware;
  Step step = Step::Encode;
  std::optional<int> session;  // index among the sessions of this kind asked for; none: every one
  int64_t first_frame = 0;     // frames of a session count from 0
  int64_t last_frame = std::numeric_limits<int64_t>::max();
  std::optional<Property> property;
  std::optional<int64_t> property_value;
  Status status = status::encoder_failed;

  static Fault at(Kind kind, Step step, int64_t frame, Status s = status::encoder_failed) {
    Fault f;
    f.kind = kind;
    f.step = step;
    f.first_frame = f.last_frame = frame;
    f.status = s;
    return f;
  }
  static Fault always(Kind kind, Step step, Status s = status::encoder_failed) {
    Fault f;
    f.kind = kind;
    f.step = step;
    f.status = s;
    return f;
  }
  Fault& in_session(int index) {
    session = index;
    return *this;
  }
  Fault& onwards() {
    last_frame = std::numeric_limits<int64_t>::max();
    return *this;
  }
};

struct Script {
  bool hardware = true;  // whether a hardware kind exists
  std::vector<Fault> faults;
  std::string hardware_name = "scripted media engine";
  std::string software_name = "x264 (scripted)";
};

// What the service was asked, in order.
struct Event {
  enum class Type : uint8_t { Create, SetProperty, Encode, Invalidate } type;
  Kind kind = Kind::Software;
  int session = 0;  // index among the sessions of its kind
  Property property = Property::RealTime;
  int64_t value = 0;
  Time presentation{};
  Time duration{};
  bool options = false;  // frame options were given
  bool force_keyframe = false;
  int32_t width = 0;
  int32_t height = 0;
  EncoderSpecification encoder_spec{};
  ImageAttributes attributes{};
};

class ScriptedBackend final : public Backend {
 public:
  explicit ScriptedBackend(Script script, std::unique_ptr<Backend> inner = make_x264_backend());
  ~ScriptedBackend() override;

  std::expected<std::unique_ptr<CompressionSession>, Status> create_session(
      int32_t width, int32_t height, CodecType codec, const EncoderSpecification& encoder_spec,
      const ImageAttributes& attributes, OutputCallback callback, void* refcon) override;
  std::string hardware_encoder_name() const override { return script_.hardware_name; }
  std::string software_encoder_name() const override { return script_.software_name; }
  std::string describe(Status s) const override;

  std::vector<Event> events() const;
  int sessions(Kind kind) const;  // sessions of that kind asked for so far (failed ones too)

  // Internal: the parts the scripted sessions share.
  struct Shared;

 private:
  Script script_;
  std::unique_ptr<Backend> inner_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvelin::videoenc
