#pragma once
// Scripted stand-ins for everything the share engine touches. One journal records, in order, what
// the engine logged, sent to the room and the media thread, raised to the app and released, so a
// test can check orders across all of them. Time is a manual clock: every wait advances it.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvelin/client/share.h"
#include "quorvelin/power_platform/inhibit.h"
#include "quorvelin/sysinfo/scripted.h"
#include "session.h"

namespace quorvelin::client::share::testing {

using namespace std::chrono_literals;
using media_types::VideoCodec;

struct Journal {
  std::vector<std::string> lines;
  // Called with each line as it is added: a test acts at a given moment of the engine's work.
  std::function<void(const std::string&)> on_add;
  void add(std::string line) {
    lines.push_back(std::move(line));
    if (on_add) on_add(lines.back());
  }
  // Lines that start with `prefix`, without it.
  std::vector<std::string> with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }
  bool has(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // Index of the first line equal to `line`, or -1.
  long index(std::string_view line) const {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
  }
};

std::string describe(const control::ToRoom& request);
std::string describe(const Event& event);

class FakeRoom final : public RoomPort {
 public:
  FakeRoom(Journal& journal, base::ManualClock& clock, std::vector<std::chrono::milliseconds>& limits)
      : limits(limits), journal_(journal), clock_(clock) {}
  ~FakeRoom() override { journal_.add("room dropped"); }

  // Answers of next(), in order; when none is left the wait runs out.
  std::deque<Room::Outcome> script;
  // Reports the loop takes without waiting.
  std::deque<control::FromRoom> pending;
  // The limit of every next(), kept by whoever outlives the room.
  std::vector<std::chrono::milliseconds>& limits;

  Room::Outcome next(const base::Receiver<Command>& commands, std::chrono::milliseconds limit) override {
    limits.push_back(limit);
    if (stop_requested(commands)) return Room::Stopped{};
    if (!script.empty()) {
      auto o = std::move(script.front());
      script.pop_front();
      return o;
    }
    clock_.advance(limit);
    return Room::Failed{"the room didn't answer in time"};
  }
  std::optional<control::FromRoom> try_next() override {
    if (pending.empty()) return std::nullopt;
    auto m = std::move(pending.front());
    pending.pop_front();
    return m;
  }
  void send(control::ToRoom request) override { journal_.add("room: " + describe(request)); }
  void bye() override { journal_.add("room: bye"); }

 private:
  Journal& journal_;
  base::ManualClock& clock_;
};

class FakeLink final : public LinkPort {
 public:
  FakeLink(Journal& journal, base::ManualClock& clock) : journal_(journal), clock_(clock) {}
  ~FakeLink() override {
    if (!quiet) journal_.add("link dropped");
  }
  bool quiet = false;  // dropped with a sender that never handed it over

  bool sound_carried = true;
  bool missing = false;
  // The reply of set_audio for a device that is not off; none: the source could not start.
  std::optional<std::string> source_name = "test tone";
  std::optional<std::string> failure;  // every call fails with it
  std::deque<std::vector<SendEvent>> events;  // one batch per wait
  link::LinkStats stats;
  std::vector<base::Instant> waits;
  struct Written {
    size_t track;
    std::vector<uint8_t> bytes;
    bool keyframe;
  };
  std::vector<Written> written;

  std::expected<void, std::string> send(link::ToLink request) override {
    if (failure) return std::unexpected(*failure);
    if (auto* s = std::get_if<link::to_link::SetSending>(&request))
      journal_.add(fmt::format("link: sending {}", s->on));
    return {};
  }
  std::expected<void, std::string> write_track(size_t track, std::span<const uint8_t> bytes, bool keyframe,
                                               WallTime) override {
    if (failure) return std::unexpected(*failure);
    written.push_back({track, {bytes.begin(), bytes.end()}, keyframe});
    return {};
  }
  std::expected<link::AudioState, std::string> set_audio(bool synthetic, link::AudioDevice device) override {
    if (failure) return std::unexpected(*failure);
    const char* kind = device.kind == link::AudioDevice::Kind::Off             ? "off"
                       : device.kind == link::AudioDevice::Kind::SystemDefault ? "default"
                                                                               : "named";
    journal_.add(fmt::format("link: audio {} {}{}", synthetic ? "synthetic" : "system", kind,
                             device.kind == link::AudioDevice::Kind::Named ? " " + device.name : ""));
    if (device.kind == link::AudioDevice::Kind::Off) return link::AudioState{};
    return source_name;
  }
  std::expected<link::LinkStats, std::string> take_stats() override {
    if (failure) return std::unexpected(*failure);
    return std::exchange(stats, link::LinkStats{});
  }
  std::expected<void, std::string> wait(base::Instant until, std::vector<SendEvent>& out) override {
    if (failure) return std::unexpected(*failure);
    waits.push_back(until);
    if (!events.empty()) {
      out = std::move(events.front());
      events.pop_front();
      return {};
    }
    clock_.sleep_until(until);
    return {};
  }
  bool sound() const override { return sound_carried; }
  bool device_missing() const override { return missing; }

 private:
  Journal& journal_;
  base::ManualClock& clock_;
};

class FakeMedia final : public MediaPort {
 public:
  FakeMedia(Journal& journal, base::ManualClock& clock, std::unique_ptr<FakeLink> link)
      : journal_(journal), clock_(clock), link_(std::move(link)) {}
  ~FakeMedia() override {
    journal_.add("sender dropped");
    if (link_) link_->quiet = true;
  }

  // run_until calls before the connection is up; none: it never comes.
  std::optional<int> connect_after = 1;
  std::optional<Error> answer_error;
  std::optional<Error> run_error;
  int runs = 0;
  // Called at the end of each run_until, with the number of runs so far.
  std::function<void(int)> on_run;

  const std::string& offer() const override { return offer_; }
  std::string local_address() const override { return "127.0.0.1:40000"; }
  std::expected<void, Error> accept_answer(std::string_view sdp) override {
    journal_.add(fmt::format("sender: answer {}", sdp));
    if (answer_error) return std::unexpected(*answer_error);
    return {};
  }
  std::expected<void, Error> run_until(base::Instant deadline, std::vector<SendEvent>& events) override {
    if (run_error) return std::unexpected(*run_error);
    ++runs;
    clock_.sleep_until(deadline);
    events.push_back(SendEvent::disconnected());  // gathered here, never seen by the loop
    if (on_run) on_run(runs);
    return {};
  }
  bool connected() const override { return connect_after && runs >= *connect_after; }
  std::expected<std::unique_ptr<LinkPort>, Error> start_link() override {
    journal_.add("link started");
    return std::unique_ptr<LinkPort>(std::move(link_));
  }

 private:
  Journal& journal_;
  base::ManualClock& clock_;
  std::unique_ptr<FakeLink> link_;
  std::string offer_ = "v=0 offer";
};

// Frames from a list; each frame is one colour, with its dirty rects.
class ScriptedSource final : public capture::CaptureSource {
 public:
  struct Shot {
    uint32_t width, height;
    uint8_t shade;
    std::vector<capture::Rect> dirty;
  };
  ScriptedSource(Journal& journal, std::deque<Shot>& shots) : journal_(journal), shots_(shots) {}
  ~ScriptedSource() override { journal_.add("capture stopped"); }

  capture::FrameResult next_frame(base::Duration) override {
    if (shots_.empty()) return std::optional<capture::Frame>{};
    current_ = std::move(shots_.front());
    shots_.pop_front();
    pixels_.assign(size_t{current_.width} * current_.height * 4, current_.shade);
    capture::Frame f;
    f.pixels = pixels_;
    f.width = current_.width;
    f.height = current_.height;
    f.stride = current_.width * 4;
    f.dirty = current_.dirty;
    return std::optional<capture::Frame>{f};
  }
  std::string description() const override { return "scripted screen"; }
  capture::Activity activity() const override {
    return capture::Activity{
        .changed = current_.dirty, .moved = {}, .width = current_.width, .height = current_.height};
  }
  uint64_t restarts() const override { return 0; }

 private:
  Journal& journal_;
  std::deque<Shot>& shots_;
  Shot current_{};
  std::vector<uint8_t> pixels_;
};

// An encoder that writes what it was asked into its output bytes. `keeps_keyframe` makes it offer
// its last keyframe again while that was its latest output, as the VP8 encoder does.
class FakeEncoder final : public media_types::VideoEncoder {
 public:
  // `takes`, when set, gives how long each encode keeps the clock busy (keyframe or not).
  FakeEncoder(Journal& journal, VideoCodec codec, media_types::EncoderSettings settings, bool keeps_keyframe,
              bool* empty_output, base::ManualClock* clock = nullptr,
              const std::function<base::Duration(bool)>* takes = nullptr)
      : journal_(journal),
        codec_(codec),
        settings_(std::move(settings)),
        keeps_(keeps_keyframe),
        empty_(empty_output),
        clock_(clock),
        takes_(takes) {}
  ~FakeEncoder() override { journal_.add(fmt::format("encoder released {}x{}", settings_.width, settings_.height)); }

  std::string debug() const override { return "FakeEncoder"; }
  VideoCodec codec() const override { return codec_; }
  const media_types::EncoderSettings& settings() const override { return settings_; }
  std::expected<void, media_types::CodecError> configure(media_types::EncoderSettings s) override {
    journal_.add(fmt::format("encoder: configure {}x{} {} fps {} kbps", s.width, s.height, s.fps, s.bitrate_kbps));
    settings_ = std::move(s);
    return {};
  }
  media_types::EncodeResult encode(const media_types::I420Frame& f, media_types::Pts, bool force) override {
    return produce(force ? "forced" : "encode", force, f);
  }
  media_types::EncodeResult encode_refresh(const media_types::I420Frame& f, media_types::Pts) override {
    return produce("refresh", true, f);
  }
  std::optional<std::span<const uint8_t>> repeat_keyframe() const override {
    journal_.add("encoder: repeat asked");
    if (!keeps_ || !last_was_key_) return std::nullopt;
    return std::span<const uint8_t>(last_key_);
  }
  std::optional<std::string> backend() const override { return "fake engine"; }

 private:
  media_types::EncodeResult produce(const char* what, bool key, const media_types::I420Frame& f) {
    journal_.add(fmt::format("encoder: {} {}x{}", what, f.width, f.height));
    if (clock_ && takes_ && *takes_) clock_->advance((*takes_)(key));
    if (empty_ && *empty_) return std::optional<media_types::EncodedFrame>{};
    out_.assign(what, what + std::strlen(what));
    last_was_key_ = key;
    if (key) last_key_ = out_;
    return std::optional<media_types::EncodedFrame>{media_types::EncodedFrame{out_, key}};
  }
  Journal& journal_;
  VideoCodec codec_;
  media_types::EncoderSettings settings_;
  bool keeps_;
  bool* empty_;
  base::ManualClock* clock_;
  const std::function<base::Duration(bool)>* takes_;
  std::vector<uint8_t> out_, last_key_;
  bool last_was_key_ = false;
};

class JournalPower final : public power_platform::Backend {
 public:
  explicit JournalPower(Journal& journal) : journal_(journal) {}
  std::optional<std::string> refusal;
  std::expected<power_platform::AssertionId, std::string> create_assertion(std::string_view,
                                                                           std::string_view reason) override {
    if (refusal) return std::unexpected(*refusal);
    journal_.add(fmt::format("power held: {}", reason));
    return 1;
  }
  void release(power_platform::AssertionId) override { journal_.add("power released"); }

 private:
  Journal& journal_;
};

class FakeServices final : public Services {
 public:
  FakeServices() : power_(journal), cpu(std::make_shared<sysinfo::Script>()) { cpu->set_physical_cores(4); }

  Journal journal;
  base::ManualClock clock_;
  JournalPower power_;
  std::shared_ptr<sysinfo::Script> cpu;
  std::deque<ScriptedSource::Shot> shots;
  std::optional<capture::Error> source_error;
  std::optional<Error> media_error;
  bool keeps_keyframe = true;  // VP8-like encoders
  bool empty_output = false;
  // How long one encode of the main or second track takes on the clock (keyframe or not); unset: none.
  std::function<base::Duration(bool)> encode_takes;
  std::optional<media_types::CodecError> create_error;
  std::vector<media_types::EncoderSettings> created;
  std::chrono::milliseconds pairing = 35s;
  std::expected<void, std::string> h264 = {};
  std::expected<std::string, std::string> hardware = std::unexpected(std::string("no hardware here"));
  std::vector<::quorvelin::control::client::ClientInfo> hellos;

  // Made on demand; the engine takes ownership, the test keeps these pointers.
  FakeMedia* media = nullptr;
  FakeLink* link = nullptr;
  FakeRoom* room = nullptr;
  std::deque<Room::Outcome> room_script;
  std::vector<std::chrono::milliseconds> room_limits;
  std::optional<MediaRequest> media_request;

  // The link the next media sender will hand over; tests set it up before start.
  FakeLink& prepare_link() {
    auto l = std::make_unique<FakeLink>(journal, clock_);
    link = l.get();
    next_link_ = std::move(l);
    return *link;
  }
  FakeMedia& prepare_media() {
    if (!next_link_) prepare_link();
    auto m = std::make_unique<FakeMedia>(journal, clock_, std::move(next_link_));
    media = m.get();
    next_media_ = std::move(m);
    return *media;
  }

  base::Clock& clock() override { return clock_; }
  WallTime wall_now() override { return WallTime{} + (clock_.now() - base::Instant{}); }
  void log(std::string_view line) override { journal.add(fmt::format("log: {}", line)); }
  std::expected<std::unique_ptr<capture::CaptureSource>, capture::Error> open_source(
      const Options&, const std::function<bool()>& cancel) override {
    if (source_error) return std::unexpected(*source_error);
    if (cancel()) return std::unexpected(capture::Error::cancelled());
    return std::unique_ptr<capture::CaptureSource>(std::make_unique<ScriptedSource>(journal, shots));
  }
  power_platform::Backend& power() override { return power_; }
  std::expected<std::unique_ptr<MediaPort>, Error> create_media(const MediaRequest& request) override {
    media_request = request;
    if (media_error) return std::unexpected(*media_error);
    if (!next_media_) prepare_media();
    return std::unique_ptr<MediaPort>(std::move(next_media_));
  }
  adapt::video_track::EncoderFactory encoder_factory() override {
    return [this](VideoCodec codec, media_types::EncoderSettings s)
               -> std::expected<std::unique_ptr<media_types::VideoEncoder>, media_types::CodecError> {
      if (create_error) return std::unexpected(*create_error);
      journal.add(fmt::format("encoder: create {}x{}", s.width, s.height));
      created.push_back(s);
      return std::make_unique<FakeEncoder>(journal, codec, s, keeps_keyframe, &empty_output, &clock_, &encode_takes);
    };
  }
  std::unique_ptr<sysinfo::System> system_info() override { return sysinfo::scripted(cpu); }
  std::string host_name() override { return "meeting-laptop"; }
  std::expected<void, std::string> h264_available() override { return h264; }
  std::expected<std::string, std::string> hardware_encoder() override { return hardware; }
  std::unique_ptr<RoomPort> start_room(std::string server, std::string code,
                                       ::quorvelin::control::client::ClientInfo info) override {
    journal.add(fmt::format("control started: {} {}", server, code));
    hellos.push_back(std::move(info));
    auto r = std::make_unique<FakeRoom>(journal, clock_, room_limits);
    r->script = std::move(room_script);
    room = r.get();
    return r;
  }
  std::chrono::milliseconds pairing_limit() override { return pairing; }

 private:
  std::unique_ptr<FakeLink> next_link_;
  std::unique_ptr<FakeMedia> next_media_;
};

}  // namespace quorvelin::client::share::testing
