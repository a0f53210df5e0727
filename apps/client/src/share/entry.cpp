// The engine's front door: display name, codecs to offer, the control thread, the pairing wait, the
// share session, bye.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <mutex>

#include <fmt/format.h>

#include "quorvelin/base/debug.h"
#include "quorvelin/base/thread.h"
#include "quorvelin/base/unicode.h"
#include "quorvelin/protocol/framing.h"
#include "quorvelin/transport/init.h"
#include "session.h"

namespace quorvelin::client::share {
namespace {

using media_types::VideoCodec;

// The codecs the hello offers, best first, or why the forced codec cannot be sent.
std::expected<std::vector<VideoCodec>, Error> codecs_to_offer(const Options& options, Services& services) {
  if (options.codec == VideoCodec::H264) {
    if (auto available = services.h264_available(); !available)
      return std::unexpected(Error(fmt::format("can't send {}: {}", VideoCodec(VideoCodec::H264), available.error())));
    return std::vector<VideoCodec>{VideoCodec::H264};
  }
  if (options.codec == VideoCodec::Vp8 || !options.optimize_video) return std::vector<VideoCodec>{VideoCodec::Vp8};
  if (options.hw_encode == OnOff::Off) {
    services.log("hardware encoding off; VP8 on the CPU");
    return std::vector<VideoCodec>{VideoCodec::Vp8};
  }
  const auto hardware = services.hardware_encoder();
  if (hardware) {
    services.log(fmt::format("hardware encoder: {} (H.264 if the room shows it)", *hardware));
    return std::vector<VideoCodec>{VideoCodec::H264, VideoCodec::Vp8};
  }
  services.log(fmt::format("no hardware encoder ({}); VP8 on the CPU", hardware.error()));
  return std::vector<VideoCodec>{VideoCodec::Vp8};
}

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
  const auto a = e.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), e.port()) : fmt::format("{}:{}", a.to_string(), e.port());
}

// The room reads no frame over the protocol's limit: a hello that large (a very long display name)
// would only get the connection reset. Nothing else in the hello grows with the input.
std::optional<Error> hello_too_large(const ::quorvelin::control::client::ClientInfo& info) {
  const std::size_t frame = protocol::encode(::quorvelin::control::client::hello(info, std::nullopt)).size();
  const std::size_t body = frame - 4;
  if (body <= protocol::kMaxFrame) return std::nullopt;
  return Error(
      fmt::format("not paired: the name is too long ({} bytes): the hello would be {} bytes, over the room's "
                  "{}-byte limit",
                  info.name.size(), body, protocol::kMaxFrame));
}

Outcome pair_and_share_here(const Options& options, const base::Receiver<Command>& commands,
                            const EventCallback& events, Services& services);

}  // namespace

std::string host_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return base::lossy_utf8(names.nodename);
}

Outcome pair_and_share(const Options& options, const base::Receiver<Command>& commands, const EventCallback& events,
                       Services& services) {
  // What no step of the share handles (memory, a thread that cannot start) ends the share with
  // its text; the session's owners release everything on the way out.
  try {
    return pair_and_share_here(options, commands, events, services);
  } catch (const std::exception& e) {
    return std::unexpected(Error(base::failure_text(e, "internal error: ")));
  }
}

namespace {

Outcome pair_and_share_here(const Options& options, const base::Receiver<Command>& commands,
                            const EventCallback& events, Services& services) {
  const std::string name = options.name ? *options.name : services.host_name();
  services.log(fmt::format("pairing with {} as {}", options.server, base::debug_quote(name)));
  events(event::Pairing{});
  auto codecs = codecs_to_offer(options, services);
  if (!codecs) return std::unexpected(codecs.error());

  ::quorvelin::control::client::ClientInfo info{
      .os = "linux",
      .name = name,
      .codecs = std::move(*codecs),
      .kind = options.mobile ? protocol::ClientKind::Mobile : protocol::ClientKind::Desktop,
      .resumes = false,
  };
  if (auto too_large = hello_too_large(info)) return std::unexpected(*too_large);
  std::unique_ptr<RoomPort> room = services.start_room(options.server, options.code, std::move(info));
  auto outcome = room->next(commands, services.pairing_limit());
  if (auto* failed = std::get_if<Room::Failed>(&outcome)) return std::unexpected(Error(failed->error));
  if (std::holds_alternative<Room::Stopped>(outcome)) {
    room->bye();
    return std::string("stopped");
  }
  const control::FromRoom& report = std::get<control::FromRoom>(outcome);
  if (auto* ended = std::get_if<control::from_room::Ended>(&report.value)) return std::unexpected(Error(ended->reason));
  const auto* paired = std::get_if<control::from_room::Paired>(&report.value);
  if (!paired) return std::unexpected(Error(fmt::format("unexpected {}", report.debug())));

  services.log(fmt::format("paired with {}; video {}; the room shows {} video track(s)", endpoint_text(paired->room),
                           paired->codec, paired->video_tracks));
  events(event::Connecting{});
  Outcome result = share(options, paired->room, paired->codec, paired->video_tracks, paired->audio, *room, commands,
                         events, services);
  room->bye();
  return result;
}

}  // namespace

void init_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A thread's own malloc arena reserves 64 MiB of address space first; under an address-space
    // limit that often fails, and glibc then maps every allocation of that thread on its own and
    // unmaps it on free: TLS, pairing and DTLS cost a hundred times more than with an arena. Under
    // a limit every thread shares the main arena, which grows only as far as it is used.
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) ::mallopt(M_ARENA_MAX, 1);
    transport::init();
  });
}

Outcome pair_and_share(const Options& options, const base::Receiver<Command>& commands, const EventCallback& events) {
  return pair_and_share(options, commands, events, system_services());
}

}  // namespace quorvelin::client::share
