#pragma once
// One compression session of the system encoder service and the synchronous encoder over it.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvelin/codec_h264/framing.h"
#include "quorvelin/media_types/media_types.h"
#include "quorvelin/videoenc/session.h"

namespace quorvelin::codec_h264::vt_encoder {

using media_types::CodecError;
using media_types::EncoderSettings;

// What the output callback leaves for the encoding thread.
struct Slot {
  videoenc::Status status = 0;
  std::optional<std::vector<uint8_t>> frame;  // Annex B
  std::vector<uint8_t> parameter_sets;        // Annex B
};

// The slot under its mutex; its address is the session's callback reference.
struct GuardedSlot {
  std::mutex mutex;
  Slot slot;
};

// The session's output callback (on the service's thread).
void on_output(void* refcon, videoenc::Status status, const videoenc::SampleBuffer* sample);

// `Codec` for H.264 with the operation "encode".
CodecError codec_error(std::string message);

class Session {
 public:
  static std::expected<Session, CodecError> create(videoenc::Backend& backend, const EncoderSettings& settings,
                                                   bool software);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept;
  ~Session();

  videoenc::CompressionSession& session() { return *session_; }
  void reset_slot();
  Slot take_slot();

 private:
  Session(std::unique_ptr<GuardedSlot> slot, std::unique_ptr<videoenc::CompressionSession> session)
      : slot_(std::move(slot)), session_(std::move(session)) {}
  void close();

  // Declared first: the slot outlives the session that calls into it.
  std::unique_ptr<GuardedSlot> slot_;
  std::unique_ptr<videoenc::CompressionSession> session_;
};

class Encoder {
 public:
  static std::expected<Encoder, CodecError> create(videoenc::Backend& backend, EncoderSettings settings, bool software);

  // Uploads, encodes and waits for this frame's output.
  media_types::EncodeResult encode(const media_types::I420Frame& frame, media_types::Pts pts, bool force_keyframe);
  std::expected<void, CodecError> configure(EncoderSettings settings);

  const EncoderSettings& settings() const { return settings_; }
  bool software() const { return software_; }

 private:
  Encoder(videoenc::Backend& backend, EncoderSettings settings, Session session, bool software);
  std::expected<void, CodecError> upload(const media_types::I420Frame& frame, videoenc::PixelBuffer& buffer);
  std::string describe(videoenc::Status s) const { return backend_->describe(s); }

  videoenc::Backend* backend_;
  framing::Framer framer_;
  EncoderSettings settings_;
  Session session_;
  bool software_;
};

// Opens an encoder of the kind on 320×240 and encodes grey frames until one comes out.
std::expected<void, std::string> probe(videoenc::Backend& backend, bool software);

// An encoder service with its probes, each run at most once (by whichever thread asks first).
class System {
 public:
  explicit System(videoenc::Backend& backend) : backend_(backend) {}
  videoenc::Backend& backend() { return backend_; }

  // The hardware encoder's name, or why there is none.
  const std::expected<std::string, std::string>& hardware_name();
  // Whether the software encoder works, or why not.
  const std::expected<void, std::string>& software();

 private:
  videoenc::Backend& backend_;
  std::once_flag hardware_once_;
  std::once_flag software_once_;
  std::expected<std::string, std::string> hardware_{std::unexpect, std::string()};
  std::expected<void, std::string> software_{std::unexpect, std::string()};
};

// The process-wide service over this system's encoders.
System& system();
const std::expected<std::string, std::string>& hardware_name();
const std::expected<void, std::string>& software();

}  // namespace quorvelin::codec_h264::vt_encoder
