// quorvelin-test-room: a scripted room on loopback for manual and end-to-end runs.
//   quorvelin-test-room [--port N] [--code CODE] [--behaviour NAME] [--codecs vp8,h264] [--candidates N] [--ipv6]
//                       [--audio] [--media] [--record PREFIX] [--media-command COMMAND] [--video-tracks N]
//                       [--view WxH] [--view-after WHEN WxH] [--bye-after WHEN]
//                       [--error-after WHEN TEXT] [--keyframe-request-after WHEN [TRACK]]
//                       [--loss PERCENT] [--outage-after SECONDS LENGTH]
// --media answers offers with the built-in receiver (it prints what arrived once a second; with
// --record each video line goes to PREFIX<i>.ivf or .h264, the sound to PREFIX sound.wav and the
// last decoded picture of line i to PREFIX<i>.png); --media-command relays each offer to COMMAND
// (offer and a line "." on its input, the answer SDP on its output) and leaves the media to it; the
// first such program starts with the room, so a slow one is ready when the offer comes.
// The timed options act during the share. WHEN is a number of seconds counted from pairing (from the
// answer for the keyframe request), or an event the room has seen, optionally followed by "+SECONDS":
// "sharing" (the client said it is sharing) or "pictures:N[:TRACK][@WxH]" (N pictures received on video
// line TRACK, 0 by default, counted from the first one of that size when a size is given; needs
// --media). Events keep the scripted steps in the phase they belong to on a machine of any speed.
// Every line printed
// starts with the room's clock; "got" lines show what the client sent, "sent" lines the scripted
// messages. --loss and --outage-after make the built-in receiver's path lossy once its media
// connection is up: that share of the datagrams lost each way, and all of them for LENGTH seconds
// from SECONDS after the connection; its report then says how many were lost and the longest pause
// in what the sender sent (ms).
// SIGINT or SIGTERM end the room: it prints a last "media: final" line, saves the
// pictures and closes its recordings. A recording or picture that cannot be written (a full disk) is
// told at once ("media: recording failed: ..."), counted in the report, and ends the room with status 1. With
// --media-command, what that program prints is shown as "peer:" lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quorvelin/test_room/room.h"
#include <mutex>
#include <thread>
#ifdef QV_ROOM_MEDIA
#include "quorvelin/test_room/media.h"
#endif

namespace qr = quorvelin::test_room;

namespace {

const auto room_start = std::chrono::steady_clock::now();

struct FileClose {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// One line on standard output behind the room's clock; lines from several threads never mix.
void say(const char* format, ...) {
  static std::mutex mutex;
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - room_start).count();
  std::lock_guard lock(mutex);
  std::printf("[%9.3fs] %s\n", t, text);
  std::fflush(stdout);
}

// The diagnostic form of a message, without the long SDP and pairing payloads.
std::string shown(const quorvelin::protocol::Message& m) {
  using M = quorvelin::protocol::Message;
  if (m.is<M::Offer>() || m.is<M::Answer>() || m.is<M::Hello>() || m.is<M::Pake>()) return std::string(m.tag());
  return m.debug();
}

bool parse_size(const std::string& text, std::uint32_t& width, std::uint32_t& height) {
  unsigned w = 0, h = 0;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%ux%u%c", &w, &h, &rest) != 2) return false;
  width = w;
  height = h;
  return true;
}

std::chrono::milliseconds seconds_of(const std::string& text) {
  return std::chrono::milliseconds(static_cast<long long>(std::stod(text) * 1000.0));
}

// When a scripted step acts: a delay, from pairing or from an event the room has seen.
struct When {
  std::chrono::milliseconds delay{0};
  bool sharing = false;
  std::uint64_t pictures = 0;  // 0: not waiting for pictures
  std::size_t track = 0;
  std::optional<std::pair<int, int>> size;
  bool event() const { return sharing || pictures > 0; }
};

When parse_when(const std::string& text) {
  When when;
  std::string event = text;
  if (const auto plus = text.find('+'); plus != std::string::npos) {
    event = text.substr(0, plus);
    when.delay = seconds_of(text.substr(plus + 1));
  }
  if (event == "sharing") {
    when.sharing = true;
  } else if (event.starts_with("pictures:")) {
    unsigned long long n = 0;
    unsigned track = 0;
    int w = 0, h = 0;
    const std::string pattern = event.substr(9);
    const auto at = pattern.find('@');
    const std::string count = pattern.substr(0, at);
    if (std::sscanf(count.c_str(), "%llu:%u", &n, &track) < 1 || n == 0)
      throw std::invalid_argument("pictures:N needs N > 0: " + text);
    if (at != std::string::npos && std::sscanf(pattern.c_str() + at + 1, "%dx%d", &w, &h) != 2)
      throw std::invalid_argument("pictures:N@WxH: " + text);
    when.pictures = n;
    when.track = track;
    if (at != std::string::npos) when.size = std::make_pair(w, h);
  } else {
    when.delay = seconds_of(text);
  }
  return when;
}

#ifdef QV_ROOM_MEDIA
// Pictures received on the line `when` names; at a size, those since the latest first picture of it.
std::uint64_t pictures_seen(const quorvelin::test_room::media::Received& r, const When& when) {
  if (when.track >= r.video.size()) return 0;
  const auto& v = r.video[when.track];
  if (!when.size) return v.frames;
  for (auto it = v.sizes.rbegin(); it != v.sizes.rend(); ++it)
    if (it->width == when.size->first && it->height == when.size->second) return v.frames - it->frame + 1;
  return 0;
}
#endif

// How long an answering program may take to answer an offer once it has it.
constexpr std::chrono::seconds kPeerAnswerWait{60};

std::atomic<bool> quitting{false};

// Sleeps for `d` in short slices; false when the room is ending.
bool nap(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!quitting && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                              std::chrono::milliseconds(20)));
  return !quitting;
}

}  // namespace

static int run(int argc, char** argv) {
  const std::map<std::string, qr::Behaviour> behaviours = {
      {"pair", qr::Behaviour::Pair},
      {"busy", qr::Behaviour::Busy},
      {"refuse", qr::Behaviour::Refuse},
      {"wrong-code", qr::Behaviour::WrongCode},
      {"locked-out", qr::Behaviour::LockedOut},
      {"bad-confirmation", qr::Behaviour::BadConfirmation},
      {"invalid-point", qr::Behaviour::InvalidPoint},
      {"identity-point", qr::Behaviour::IdentityPoint},
      {"oversized-frame", qr::Behaviour::OversizedFrame},
      {"malformed-json", qr::Behaviour::MalformedJson},
      {"silent-before-tls", qr::Behaviour::SilentBeforeTls},
      {"silent-after-hello", qr::Behaviour::SilentAfterHello},
      {"silent-after-replies", qr::Behaviour::SilentAfterReplies},
      {"close-after-hello", qr::Behaviour::CloseAfterHello},
      {"close-during-handshake", qr::Behaviour::CloseDuringHandshake},
      {"heartbeat-before-pake", qr::Behaviour::HeartbeatBeforePake},
      {"view-before-pake-ok", qr::Behaviour::ViewBeforePakeOk},
  };
  qr::Script script;
  bool ipv6 = false;
  unsigned long port = 0;
  bool media = false;
  std::string record_prefix, media_command;
  std::optional<When> keyframe_after;
  double loss_pct = 0;
  std::chrono::milliseconds outage_after{0}, outage_for{0};
  std::size_t keyframe_track = 0;
  using quorvelin::protocol::Message;
  // Scripted control messages with the event each waits for; their conditions are made once the
  // media side is known.
  std::vector<std::pair<When, Message>> steps;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      port = std::stoul(value());
    } else if (arg == "--code") {
      script.code = value();
    } else if (arg == "--behaviour") {
      const auto name = value();
      const auto it = behaviours.find(name);
      if (it == behaviours.end()) {
        std::fprintf(stderr, "unknown behaviour %s\n", name.c_str());
        return 2;
      }
      script.behaviour = it->second;
    } else if (arg == "--codecs") {
      script.codecs.clear();
      std::string list = value();
      std::size_t start = 0;
      while (start <= list.size()) {
        const auto comma = std::min(list.find(',', start), list.size());
        if (auto c = quorvelin::media_types::VideoCodec::from_name(list.substr(start, comma - start)))
          script.codecs.push_back(*c);
        start = comma + 1;
      }
    } else if (arg == "--candidates") {
      script.candidates = std::stoul(value());
    } else if (arg == "--ipv6") {
      ipv6 = true;
    } else if (arg == "--audio") {
      script.audio = true;
    } else if (arg == "--media") {
      media = true;
    } else if (arg == "--record") {
      record_prefix = value();
    } else if (arg == "--media-command") {
      media_command = value();
    } else if (arg == "--video-tracks") {
      script.video_tracks = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--view" || arg == "--view-after") {
      const When after = arg == "--view" ? When{} : parse_when(value());
      Message::View view{0, 0};
      const std::string size = value();
      if (!parse_size(size, view.width, view.height)) {
        std::fprintf(stderr, "%s needs WIDTHxHEIGHT, not %s\n", arg.c_str(), size.c_str());
        return 2;
      }
      steps.emplace_back(after, view);
    } else if (arg == "--bye-after") {
      steps.emplace_back(parse_when(value()), Message::Bye{});
    } else if (arg == "--error-after") {
      const When after = parse_when(value());
      steps.emplace_back(after, Message::Error{quorvelin::protocol::ErrorCode::Other, value()});
    } else if (arg == "--loss") {
      loss_pct = std::stod(value());
    } else if (arg == "--outage-after") {
      outage_after = seconds_of(value());
      outage_for = seconds_of(value());
    } else if (arg == "--keyframe-request-after") {
      keyframe_after = parse_when(value());
      if (i + 1 < argc && argv[i + 1][0] != '-') keyframe_track = std::stoul(value());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (port > 65535) return 2;
  script.on_received = [](const Message& m) { say("got %s", shown(m).c_str()); };
  script.on_sent = [](const Message& m) { say("sent %s", shown(m).c_str()); };
  script.on_closed = [] { say("client connection closed"); };
#ifdef QV_ROOM_MEDIA
  // One answerer per offer; the latest stays alive until the next offer or the end.
  namespace qm = quorvelin::test_room::media;
  auto current = std::make_shared<std::shared_ptr<qm::Answerer>>();
  auto current_mutex = std::make_shared<std::mutex>();
  // The first answering program starts with the room, so a slow one (a browser) is ready by the time
  // the client's offer comes; what it prints meanwhile shows as "peer:" lines.
  auto early = std::make_shared<std::shared_ptr<qm::CommandAnswerer>>();
  if (!media_command.empty()) {
    auto first = std::make_shared<qm::CommandAnswerer>(media_command, kPeerAnswerWait);
    if (auto started = first->start(); !started) {
      std::fprintf(stderr, "cannot start %s: %s\n", media_command.c_str(), started.error().c_str());
      return 1;
    }
    *early = first;
    *current = first;
  }
  if (media || !media_command.empty()) {
    script.answer_offer = [=](std::string_view offer) -> std::expected<std::string, std::string> {
      std::shared_ptr<qm::Answerer> answerer;
      if (!media_command.empty()) {
        std::lock_guard lock(*current_mutex);
        answerer = *early ? std::shared_ptr<qm::Answerer>(std::move(*early))
                          : std::make_shared<qm::CommandAnswerer>(media_command, kPeerAnswerWait);
        early->reset();
      } else {
        qm::MediaRoom::Options options;
        if (ipv6) options.ip = *quorvelin::rtc::IpAddr::parse("::1");
        options.record_prefix = record_prefix;
        options.loss_pct = loss_pct;
        options.outage_after = outage_after;
        options.outage_for = outage_for;
        answerer = std::make_shared<qm::MediaRoom>(options);
      }
      auto answer = answerer->answer(offer);
      say("media: %s", answer ? "answered" : ("no answer: " + answer.error()).c_str());
      {
        std::lock_guard lock(*current_mutex);
        *current = answer ? answerer : nullptr;
      }
      if (answer && keyframe_after) {
        if (auto room = std::dynamic_pointer_cast<qm::MediaRoom>(answerer)) {
          std::thread([room, when = *keyframe_after, track = keyframe_track] {
            while (when.pictures > 0) {
              std::uint64_t seen = 0;
              room->inspect([&](const qm::Received& r) { seen = pictures_seen(r, when); });
              if (seen >= when.pictures) break;
              if (!nap(std::chrono::milliseconds(20))) return;
            }
            if (!nap(when.delay)) return;
            room->request_keyframe(track);
            say("media: keyframe requested on video%zu", track);
          }).detach();
        }
      }
      return answer;
    };
  }
  // What arrived, once a second: counts per line, each new picture size, each recording that could
  // not be written, and the pictures saved.
  struct Told {
    std::vector<std::size_t> sizes;
    std::size_t record_errors = 0;
  };
  // The most times one share's sound went back in RTP time (or repeated one): its packets reach the
  // room in sequence order, so one source's clock must only go forward.
  auto sound_went_back = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto report = [sound_went_back](qm::MediaRoom& room, Told& told, const char* label) {
    room.inspect([&](const qm::Received& r) {
      std::vector<std::size_t>& sizes_told = told.sizes;
      for (; told.record_errors < r.record_errors.size(); ++told.record_errors)
        say("media: recording failed: %s", r.record_errors[told.record_errors].c_str());
      std::string line = std::string("media: ") + label + (*label ? " " : "") + "connected " +
                         (r.connected ? "1" : "0");
      char part[512];
      for (std::size_t i = 0; i < r.video.size(); ++i) {
        const auto& v = r.video[i];
        if (sizes_told.size() <= i) sizes_told.push_back(0);
        for (; sizes_told[i] < v.sizes.size(); ++sizes_told[i]) {
          const auto& c = v.sizes[sizes_told[i]];
          say("media: video%zu picture %dx%d from frame %llu (%s)", i, c.width, c.height,
              static_cast<unsigned long long>(c.frame), c.keyframe ? "keyframe" : "delta");
        }
        // The frame rate from the sender's own RTP clock (90 kHz) over the frames received.
        double fps = 0;
        if (v.rtp_times.size() >= 2) {
          const std::uint32_t span = v.rtp_times.back() - v.rtp_times.front();
          if (span > 0) fps = static_cast<double>(v.rtp_times.size() - 1) * 90000.0 / span;
        }
        // Capture time (the sender's absolute capture time) to the frame's last packet here.
        auto latency = v.capture_to_arrival_us;
        std::sort(latency.begin(), latency.end());
        const auto at = [&](double q) {
          return latency.empty()
                     ? 0.0
                     : latency[static_cast<std::size_t>(q * static_cast<double>(latency.size() - 1))] / 1000.0;
        };
        std::snprintf(
            part, sizeof part,
            " video%zu %s frames %llu keyframes %llu decoded %llu undecodable %llu fps %.1f latency-ms %.2f p99 %.2f",
            i, v.codec.c_str(), static_cast<unsigned long long>(v.frames), static_cast<unsigned long long>(v.keyframes),
            static_cast<unsigned long long>(v.decoded), static_cast<unsigned long long>(v.undecodable), fps, at(0.5),
            at(0.99));
        line += part;
        if (v.skipped > 0) {
          std::snprintf(part, sizeof part, " skipped %llu", static_cast<unsigned long long>(v.skipped));
        } else {
          part[0] = '\0';
        }
        line += part;
      }
      // Sound's RTP time moves in 960-sample steps, or in several at once where the capture clock skipped.
      std::uint64_t steps_960 = 0, steps_other = 0, steps_off_grid = 0, steps_back = 0;
      std::string odd;
      for (std::size_t k = 1; k < r.audio_rtp_times.size(); ++k) {
        const std::uint32_t step = r.audio_rtp_times[k] - r.audio_rtp_times[k - 1];
        (step == 960 ? steps_960 : steps_other)++;
        if (step == 0 || step % 960 != 0 || step > 48000 * 60) ++steps_off_grid;
        if (static_cast<std::int32_t>(step) <= 0) ++steps_back;
        if (step != 960 && odd.size() < 200) {
          char one[40];
          std::snprintf(one, sizeof one, " %zu:%u", k, static_cast<unsigned>(step));
          odd += one;
        }
      }
      std::snprintf(part, sizeof part,
                    " audio %llu decoded %llu steps960 %llu other %llu off-grid %llu retransmissions %llu errors %zu",
                    static_cast<unsigned long long>(r.audio_packets), static_cast<unsigned long long>(r.audio_decoded),
                    static_cast<unsigned long long>(steps_960), static_cast<unsigned long long>(steps_other),
                    static_cast<unsigned long long>(steps_off_grid), static_cast<unsigned long long>(r.retransmissions),
                    r.errors.size());
      line += part;
      if (!r.record_errors.empty()) line += " record-errors " + std::to_string(r.record_errors.size());
      if (steps_back > 0) line += " back " + std::to_string(steps_back);
      for (std::uint64_t worst = sound_went_back->load(); steps_back > worst;)
        if (sound_went_back->compare_exchange_weak(worst, steps_back)) break;
      if (r.lost_in + r.lost_out > 0) {
        std::snprintf(part, sizeof part, " lost-in %llu lost-out %llu nacks %llu longest-gap-ms %.1f",
                      static_cast<unsigned long long>(r.lost_in), static_cast<unsigned long long>(r.lost_out),
                      static_cast<unsigned long long>(r.nacks_sent),
                      static_cast<double>(r.longest_media_gap_us) / 1000.0);
        line += part;
      }
      if (!odd.empty()) line += " odd steps" + odd;
      say("%s", line.c_str());
    });
  };
  std::thread reporter;
  Told told;  // the reporter's until it ends, then the final report's
  if (media && media_command.empty()) {
    reporter = std::thread([=, &told] {
      std::shared_ptr<qm::Answerer> shown_room;
      while (nap(std::chrono::seconds(1))) {
        std::shared_ptr<qm::Answerer> answerer;
        {
          std::lock_guard lock(*current_mutex);
          answerer = *current;
        }
        auto* room = dynamic_cast<qm::MediaRoom*>(answerer.get());
        if (!room) continue;
        if (answerer != shown_room) told = {};
        shown_room = answerer;
        room->write_pictures();
        report(*room, told, "");
      }
    });
  } else if (!media_command.empty()) {
    // What the answering program prints after its answer, line by line on the room's clock.
    reporter = std::thread([=] {
      std::shared_ptr<qm::Answerer> shown_peer;
      std::size_t told = 0;
      while (nap(std::chrono::milliseconds(50))) {
        std::shared_ptr<qm::Answerer> answerer;
        {
          std::lock_guard lock(*current_mutex);
          answerer = *current;
        }
        auto* peer = dynamic_cast<qm::CommandAnswerer*>(answerer.get());
        if (!peer) continue;
        if (answerer != shown_peer) told = 0;
        shown_peer = answerer;
        const auto lines = peer->lines();
        for (; told < lines.size(); ++told) say("peer: %s", lines[told].c_str());
      }
    });
  }
#else
  if (media || !media_command.empty()) {
    std::fprintf(stderr, "this room was built without its media side\n");
    return 2;
  }
#endif
  // Pictures received so far toward a step's event; none without the built-in media side.
  std::function<std::uint64_t(const When&)> pictures_now = [](const When&) { return std::uint64_t{0}; };
#ifdef QV_ROOM_MEDIA
  pictures_now = [=](const When& when) {
    std::shared_ptr<qm::Answerer> answerer;
    {
      std::lock_guard lock(*current_mutex);
      answerer = *current;
    }
    std::uint64_t seen = 0;
    if (auto* media_room = dynamic_cast<qm::MediaRoom*>(answerer.get()))
      media_room->inspect([&](const qm::Received& r) { seen = pictures_seen(r, when); });
    return seen;
  };
#endif
  const bool built_in_media = media && media_command.empty();
  for (auto& [when, message] : steps) {
    if (when.pictures > 0 && !built_in_media) {
      std::fprintf(stderr, "pictures:N needs --media\n");
      return 2;
    }
    std::function<bool(const qr::Session&)> seen;
    if (when.event()) {
      seen = [when, pictures_now](const qr::Session& session) {
        if (when.sharing) {
          return std::any_of(session.received.begin(), session.received.end(), [](const Message& m) {
            const auto* state = m.get_if<Message::State>();
            return state && state->state == quorvelin::protocol::ShareState::Sharing;
          });
        }
        return pictures_now(when) >= when.pictures;
      };
    }
    script.timed.push_back({when.delay, std::move(message), std::move(seen)});
  }
  if (keyframe_after && (keyframe_after->sharing || !built_in_media)) {
    std::fprintf(stderr, "--keyframe-request-after takes seconds or pictures:N, with --media\n");
    return 2;
  }
  asio::io_context io;
  auto room = qr::Room::start(io, script, ipv6, static_cast<std::uint16_t>(port));
  say("room listening on %s code %s", room->address().c_str(), script.code.c_str());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const asio::error_code&, int) { io.stop(); });
  io.run();
  quitting = true;
#ifdef QV_ROOM_MEDIA
  if (reporter.joinable()) reporter.join();
  std::shared_ptr<qm::Answerer> last;
  {
    std::lock_guard lock(*current_mutex);
    last = std::move(*current);
  }
  std::size_t record_errors = 0;
  if (auto* media_room = dynamic_cast<qm::MediaRoom*>(last.get())) {
    media_room->write_pictures();
    record_errors = media_room->close_recordings().size();
    report(*media_room, told, "final");
    std::size_t lines = 0;
    media_room->inspect([&](const qm::Received& r) { lines = r.video.size(); });
    for (std::size_t i = 0; i < lines && !record_prefix.empty(); ++i) {
      const std::string path = record_prefix + std::to_string(i) + ".png";
      if (const std::unique_ptr<std::FILE, FileClose> f{std::fopen(path.c_str(), "rb")}) {
        say("media: last picture of video%zu in %s", i, path.c_str());
      }
    }
  }
  last.reset();
  // Tests rely on what the room records: one that could not be written fails the run.
  if (record_errors > 0) {
    say("room ended: %zu recording%s could not be written", record_errors, record_errors == 1 ? "" : "s");
    std::fprintf(stderr, "test room: %zu recording%s could not be written (see \"media: recording failed\")\n",
                 record_errors, record_errors == 1 ? "" : "s");
    return 1;
  }
  if (const std::uint64_t back = sound_went_back->load(); back > 0) {
    say("room ended: the sound's RTP time went back %llu time%s", static_cast<unsigned long long>(back),
        back == 1 ? "" : "s");
    std::fprintf(stderr, "test room: the sound's RTP time went back (see \"back\" in the media lines)\n");
    return 1;
  }
#endif
  say("room ended");
  return 0;
}

// A number option that does not read as one is a usage error, not an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "bad number in the arguments (%s)\n", e.what());
  } catch (const std::out_of_range& e) {
    std::fprintf(stderr, "number out of range in the arguments (%s)\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test room: %s\n", e.what());
    return 1;
  }
  return 2;
}
