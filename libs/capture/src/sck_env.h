#pragma once
// Resolving a screen source's environment to the real system where the caller left it open.
#include "quorvelin/capture/sck.h"

namespace quorvelin::capture::sck::detail {

inline screen::System& system_of(const Env& env) { return env.system ? *env.system : screen::default_system(); }
inline base::Clock& clock_of(const Env& env) {
  return env.clock ? *env.clock : static_cast<base::Clock&>(base::SteadyClock::instance());
}

}  // namespace quorvelin::capture::sck::detail
