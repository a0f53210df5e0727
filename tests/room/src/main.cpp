// quorvelin-test-room: a scripted room on loopback for manual and end-to-end runs.
//   quorvelin-test-room [--port N] [--code CODE] [--behaviour NAME] [--codecs vp8,h264] [--candidates N] [--ipv6]
//                       [--audio] [--media] [--record PREFIX] [--media-command COMMAND]
// --media answers offers with the built-in receiver (it prints what arrived once a second; with
// --record each video line goes to PREFIX<i>.ivf or .h264); --media-command relays each offer to
// COMMAND (offer and a line "." on its input, the answer SDP on its output) and leaves the media
// to it.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "quorvelin/test_room/room.h"
#ifdef QV_ROOM_MEDIA
#include <mutex>
#include <thread>

#include "quorvelin/test_room/media.h"
#endif

namespace qr = quorvelin::test_room;

int main(int argc, char** argv) {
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
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (port > 65535) return 2;
#ifdef QV_ROOM_MEDIA
  // One answerer per offer; the latest stays alive until the next offer or the end.
  namespace qm = quorvelin::test_room::media;
  auto current = std::make_shared<std::shared_ptr<qm::Answerer>>();
  auto current_mutex = std::make_shared<std::mutex>();
  if (media || !media_command.empty()) {
    script.answer_offer = [=](std::string_view offer) -> std::expected<std::string, std::string> {
      std::shared_ptr<qm::Answerer> answerer;
      if (!media_command.empty()) {
        answerer = std::make_shared<qm::CommandAnswerer>(media_command);
      } else {
        qm::MediaRoom::Options options;
        if (ipv6) options.ip = *quorvelin::rtc::IpAddr::parse("::1");
        options.record_prefix = record_prefix;
        answerer = std::make_shared<qm::MediaRoom>(options);
      }
      auto answer = answerer->answer(offer);
      std::printf("media: %s\n", answer ? "answered" : ("no answer: " + answer.error()).c_str());
      std::fflush(stdout);
      std::lock_guard lock(*current_mutex);
      *current = answer ? answerer : nullptr;
      return answer;
    };
  }
  if (media && media_command.empty()) {
    std::thread([=] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::shared_ptr<qm::Answerer> answerer;
        {
          std::lock_guard lock(*current_mutex);
          answerer = *current;
        }
        auto* room = dynamic_cast<qm::MediaRoom*>(answerer.get());
        if (!room) continue;
        room->inspect([](const qm::Received& r) {
          std::printf("media: connected %d", r.connected ? 1 : 0);
          for (std::size_t i = 0; i < r.video.size(); ++i)
            std::printf(" video%zu %s frames %llu keyframes %llu decoded %llu", i, r.video[i].codec.c_str(),
                        static_cast<unsigned long long>(r.video[i].frames),
                        static_cast<unsigned long long>(r.video[i].keyframes),
                        static_cast<unsigned long long>(r.video[i].decoded));
          std::printf(" audio %llu decoded %llu retransmissions %llu\n", static_cast<unsigned long long>(r.audio_packets),
                      static_cast<unsigned long long>(r.audio_decoded),
                      static_cast<unsigned long long>(r.retransmissions));
          std::fflush(stdout);
        });
      }
    }).detach();
  }
#else
  if (media || !media_command.empty()) {
    std::fprintf(stderr, "this room was built without its media side\n");
    return 2;
  }
#endif
  asio::io_context io;
  auto room = qr::Room::start(io, script, ipv6, static_cast<std::uint16_t>(port));
  std::printf("room listening on %s code %s\n", room->address().c_str(), script.code.c_str());
  std::fflush(stdout);
  io.run();
  return 0;
}
