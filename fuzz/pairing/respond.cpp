// The responder over arbitrary candidate bytes: never crashes, fails only with its own errors, and
// answers every candidate when it succeeds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../protocol/check.h"
#include "quorvelin/pairing/pake.h"

namespace pake = quorvelin::pairing::pake;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: number of candidates (0-5) and whether the entropy source fails.
  const size_t count = data[0] % 6;
  const bool random_fails = (data[0] & 0x80) != 0;
  std::vector<std::vector<uint8_t>> candidates;
  size_t pos = 1;
  for (size_t i = 0; i < count; ++i) {
    const size_t len = pos < size ? (data[pos++] % 2 ? 48 : data[pos - 1] % 64) : 48;
    std::vector<uint8_t> c(len, 0);
    for (size_t k = 0; k < len && pos < size; ++k) c[k] = data[pos++];
    candidates.push_back(std::move(c));
  }
  uint8_t counter = 0;
  auto random = [&](std::span<uint8_t> out) {
    if (random_fails) return false;
    for (auto& b : out) b = ++counter;
    return true;
  };
  const uint8_t binding[32] = {};
  auto r = pake::ClientPake::respond(candidates, "0000", binding, random);
  if (!r) {
    FUZZ_CHECK(!r.error().to_string().empty());
    return 0;
  }
  FUZZ_CHECK(r->replies().size() == candidates.size());
  const auto mac = r->replies()[0].mac;
  // The client's own confirmation is made under the other label, so it never passes as the room's.
  FUZZ_CHECK(!std::move(*r).verify_server(mac).has_value());
  return 0;
}
