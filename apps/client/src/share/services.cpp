// The real system behind the engine's seams.
#include <fmt/format.h>

#include "quorvelin/client/log.h"
#include "quorvelin/codec/factory.h"
#include "quorvelin/codec_h264/encoder.h"
#include "quorvelin/codec_h264/vt_encoder.h"
#include "quorvelin/transport/send.h"
#include "session.h"

namespace quorvelin::client::share {
namespace {

// Forwards each RoomPort call unchanged to the Room it owns.
class SystemRoom final : public RoomPort {
 public:
  explicit SystemRoom(Room room) : room_(std::move(room)) {}
  Room::Outcome next(const base::Receiver<Command>& commands, std::chrono::milliseconds limit) override {
    return room_.next(commands, limit);
  }
  std::optional<control::FromRoom> try_next() override { return room_.try_next(); }
  void send(control::ToRoom request) override { room_.send(std::move(request)); }
  void bye() override { room_.bye(); }

 private:
  Room room_;
};

// Owns the media link and passes each call straight through, with errors kept as strings.
class SystemLink final : public LinkPort {
 public:
  explicit SystemLink(std::unique_ptr<link::MediaLink> link) : link_(std::move(link)) {}
  std::expected<void, std::string> send(link::ToLink request) override { return link_->send(std::move(request)); }
  std::expected<void, std::string> write_track(size_t track, std::span<const uint8_t> bytes, bool keyframe,
                                               WallTime time) override {
    return link_->write_track(track, bytes, keyframe, time);
  }
  std::expected<link::AudioState, std::string> set_audio(bool synthetic, link::AudioDevice device) override {
    return link_->set_audio(synthetic, std::move(device));
  }
  std::expected<link::LinkStats, std::string> take_stats() override { return link_->take_stats(); }
  std::expected<void, std::string> wait(base::Instant until, std::vector<SendEvent>& events) override {
    return link_->wait(until, events);
  }
  bool sound() const override { return link_->sound(); }
  bool device_missing() const override { return link_->device_missing(); }

 private:
  std::unique_ptr<link::MediaLink> link_;
};

// Holds the sender in an optional because start_link moves it into the media link. offer,
// local_address, accept_answer, run_until and connected therefore belong only before start_link.
class SystemMedia final : public MediaPort {
 public:
  SystemMedia(transport::send::Sender sender, base::Clock& clock) : sender_(std::move(sender)), clock_(clock) {}
  const std::string& offer() const override { return sender_->offer(); }
  std::string local_address() const override { return sender_->local().to_string(); }
  std::expected<void, Error> accept_answer(std::string_view sdp) override {
    auto accepted = sender_->accept_answer(sdp);
    // Transport errors are wrapped as share Errors so callers see one error type.
    if (!accepted) return std::unexpected(Error::from(accepted.error()));
    return {};
  }
  std::expected<void, Error> run_until(base::Instant deadline, std::vector<SendEvent>& events) override {
    auto ran = sender_->run_until(deadline, events);
    if (!ran) return std::unexpected(Error::from(ran.error()));
    return {};
  }
  bool connected() const override { return sender_->connected(); }
  std::expected<std::unique_ptr<LinkPort>, Error> start_link() override {
    // The sender is moved out and the optional emptied whether the start succeeds or fails, so
    // start_link can be called only once.
    auto started = link::MediaLink::start(std::move(*sender_), {}, clock_);
    sender_.reset();
    if (!started) return std::unexpected(Error(started.error()));
    return std::make_unique<SystemLink>(std::move(*started));
  }

 private:
  std::optional<transport::send::Sender> sender_;
  base::Clock& clock_;
};

// Binds each service seam to the real system: the steady clock for timing, the system clock for
// wall time, the client log, the platform power backend, the codec factory, the real room and
// media sender, and the host's H.264 checks.
class SystemServices final : public Services {
 public:
  base::Clock& clock() override { return base::SteadyClock::instance(); }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  void log(std::string_view line) override { client::log(line); }

  std::expected<std::unique_ptr<capture::CaptureSource>, capture::Error> open_source(
      const Options& options, const std::function<bool()>& cancel) override {
    // The source runs on the same steady clock the session times itself with.
    return open_configured_source(options, cancel, clock());
  }
  power_platform::Backend& power() override { return power_platform::system_backend(); }
  std::expected<std::unique_ptr<MediaPort>, Error> create_media(const MediaRequest& r) override {
    // The sender is built on the steady clock, the same one its SystemMedia keeps for start_link.
    auto sender = transport::send::Sender::with_media(r.room, r.codecs, r.tracks, r.audio, clock());
    if (!sender) {
      // The media socket is the first descriptor a share opens after pairing: at the process's
      // limit the system's bare "Too many open files" is said for what it is.
      if (const auto* io = sender.error().get_if<transport::Error::Io>();
          io != nullptr &&
          (io->code == std::errc::too_many_files_open || io->code == std::errc::too_many_files_open_in_system))
        return std::unexpected(
            Error(fmt::format("can't open the media socket: out of file descriptors ({})", io->code.message())));
      return std::unexpected(Error::from(sender.error()));
    }
    // The loss simulation starts from its fixed seed, so a test run drops the same packets every time.
    sender->simulate_loss(r.drop_pct);
    return std::make_unique<SystemMedia>(std::move(*sender), clock());
  }
  adapt::video_track::EncoderFactory encoder_factory() override {
    // Each call of the factory asks the codec library for a fresh encoder with the given settings.
    return [](media_types::VideoCodec codec, media_types::EncoderSettings settings) {
      return codec::create_encoder(codec, settings);
    };
  }
  std::unique_ptr<sysinfo::System> system_info() override { return sysinfo::system(); }

  std::string host_name() override { return share::host_name(); }
  std::expected<void, std::string> h264_available() override { return codec_h264::encoder_available(); }
  std::expected<std::string, std::string> hardware_encoder() override {
    return codec_h264::vt_encoder::hardware_name();
  }
  std::unique_ptr<RoomPort> start_room(std::string server, std::string code,
                                       ::quorvelin::control::client::ClientInfo info) override {
    return std::make_unique<SystemRoom>(control::start(std::move(server), std::move(code), std::move(info)));
  }
};

}  // namespace

Services& system_services() {
  // A single function-local static, built on first use and shared by every caller.
  static SystemServices services;
  return services;
}

}  // namespace quorvelin::client::share
