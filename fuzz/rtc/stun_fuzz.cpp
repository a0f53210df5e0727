// STUN parsing: anything that parses must re-encode into something that parses again, and
// integrity checking must never read outside the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quorvelin/rtc/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto m = quorvelin::rtc::stun::parse(in);
  if (!m) return 0;
  (void)quorvelin::rtc::stun::verify_integrity(in, *m, "fuzz-password");
  auto out = quorvelin::rtc::stun::encode(*m, "key", true);
  auto again = quorvelin::rtc::stun::parse(out);
  if (!again || !quorvelin::rtc::stun::verify_integrity(out, *again, "key")) std::abort();
  return 0;
}
