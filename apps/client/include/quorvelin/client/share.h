#pragma once
// The share engine's front door: one call runs one whole share, from pairing to bye, on the
// calling thread.
#include <expected>
#include <string>

#include "quorvelin/base/channel.h"
#include "quorvelin/client/options.h"
#include "quorvelin/client/share/error.h"
#include "quorvelin/client/share/ports.h"
#include "quorvelin/client/vocabulary.h"

namespace quorvelin::client::share {

// The share's end text after a normal end ("stopped", "time's up" or the room's own text), or the
// failure whose display text is the whole message for the user.
using Outcome = std::expected<std::string, Error>;

// Readies the process for shares, once; later calls cost a check. It starts the libraries every
// share uses (TLS, and SRTP with its crypto backend) and, under an address-space limit, has all
// threads allocate from the main malloc arena. A program calls it on its main thread before it
// starts any other thread: the library start-up is thousands of small allocations, and a thread
// that cannot reserve an arena of its own pays a system call for each. A share started without it
// starts the libraries itself, on its own thread.
void init_process();

// Pairs with the room named by the options and shares until the user stops, the time limit passes,
// the room ends the share or something fails. `events` is called on this thread only.
Outcome pair_and_share(const Options& options, const base::Receiver<Command>& commands, const EventCallback& events);
Outcome pair_and_share(const Options& options, const base::Receiver<Command>& commands, const EventCallback& events,
                       Services& services);

// The share session proper, once the room has paired: start-up, then the frame loop until the end.
Outcome share(const Options& options, const asio::ip::tcp::endpoint& room_address, media_types::VideoCodec codec,
              uint32_t video_tracks, bool room_audio, RoomPort& room, const base::Receiver<Command>& commands,
              const EventCallback& on_event, Services& services);

// Takes every waiting command; true as soon as a Stop is taken (the others are dropped).
bool stop_requested(const base::Receiver<Command>& commands);

// The sound state for the app; `on` exactly when a device is captured.
Event audio_event(bool available, const std::optional<std::string>& device, bool waiting);

// This computer's name, with invalid UTF-8 replaced.
std::string host_name();

}  // namespace quorvelin::client::share
