#pragma once
// Sound capture on PulseAudio: the default sink's monitor, recorded as float32 stereo at the
// configured rate on the client library's own thread and handed to the audio output one fragment at
// a time. The sink stands in for a display: the content lists one when the server has a default sink.
#include <memory>

#include "quorvelin/sound/sound.h"

namespace quorvelin::sound {

// The server comes from the client library's usual settings (PULSE_SERVER and its configuration).
std::unique_ptr<System> make_pulse_system();

// The id of the one display a PulseAudio server offers when it has a default sink.
inline constexpr uint32_t kPulseDisplay = 1;

}  // namespace quorvelin::sound
