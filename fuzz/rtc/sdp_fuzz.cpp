// SDP parsing: what parses must write out into text that parses again to the same sections.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorvelin/rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = quorvelin::rtc::sdp::parse(text);
  if (!s) return 0;
  auto again = quorvelin::rtc::sdp::parse(quorvelin::rtc::sdp::write(*s));
  if (!again || again->media.size() != s->media.size()) std::abort();
  return 0;
}
