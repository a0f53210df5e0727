#pragma once
// The small readers of the room's answer the sender and the engine share.
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/rtc/sdp.h"

namespace quorvelin::transport {

// Whether some m=audio line of `sdp` was accepted (its port is not 0).
bool audio_accepted(std::string_view sdp);

// The codec names of the first accepted video section, in order, without rtx and repeats.
std::vector<std::string> video_codecs_in(std::string_view sdp);

// The same two readings of a parsed description: a line is accepted when its port is not 0, and
// the codec names come in the order of the m= line.
bool audio_accepted(const rtc::sdp::Session& sdp);
std::vector<std::string> video_codecs_in(const rtc::sdp::Session& sdp);

}  // namespace quorvelin::transport
