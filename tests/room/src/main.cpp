// quorvelin-test-room: a scripted room on loopback for manual and end-to-end runs.
//   quorvelin-test-room [--port N] [--code CODE] [--behaviour NAME] [--codecs vp8,h264] [--candidates N] [--ipv6]
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "quorvelin/test_room/room.h"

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
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (port > 65535) return 2;
  asio::io_context io;
  auto room = qr::Room::start(io, script, ipv6, static_cast<std::uint16_t>(port));
  std::printf("room listening on %s code %s\n", room->address().c_str(), script.code.c_str());
  std::fflush(stdout);
  io.run();
  return 0;
}
