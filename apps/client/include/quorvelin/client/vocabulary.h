#pragma once
// What the share engine and the desktop app share: user commands for a running share and the
// engine's progress events.
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quorvelin::client {

namespace command {
struct Pause {
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct Resume {
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct SetAudio {
  bool on;
  friend bool operator==(const SetAudio&, const SetAudio&) = default;
};
struct ToggleAudio {
  friend bool operator==(const ToggleAudio&, const ToggleAudio&) = default;
};
struct SetAudioDevice {
  std::optional<std::string> device;  // none: the system default
  friend bool operator==(const SetAudioDevice&, const SetAudioDevice&) = default;
};
struct SetOptimizeVideo {
  bool on;
  friend bool operator==(const SetOptimizeVideo&, const SetOptimizeVideo&) = default;
};
struct ToggleOptimizeVideo {
  friend bool operator==(const ToggleOptimizeVideo&, const ToggleOptimizeVideo&) = default;
};
}  // namespace command

// One user action for a running share; the variants keep this order.
using Command = std::variant<command::Pause, command::Resume, command::Stop, command::SetAudio, command::ToggleAudio,
                             command::SetAudioDevice, command::SetOptimizeVideo, command::ToggleOptimizeVideo>;

namespace event {
struct Pairing {
  friend bool operator==(const Pairing&, const Pairing&) = default;
};
struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Sharing {
  friend bool operator==(const Sharing&, const Sharing&) = default;
};
struct Paused {
  friend bool operator==(const Paused&, const Paused&) = default;
};
struct Audio {
  std::optional<std::string> device;  // the sound source being captured
  bool available = false;             // the room plays sound
  bool on = false;                    // exactly when device is present
  bool waiting = false;               // the chosen device is missing and the engine waits for it
  friend bool operator==(const Audio&, const Audio&) = default;
};
struct Finished {
  std::string text;
  friend bool operator==(const Finished&, const Finished&) = default;
};
}  // namespace event

// The engine's progress for the app, passed to its callback on the share thread.
using Event =
    std::variant<event::Pairing, event::Connecting, event::Sharing, event::Paused, event::Audio, event::Finished>;

using EventCallback = std::function<void(Event)>;

}  // namespace quorvelin::client
