// Hex digits from anywhere: parse either fails with one of its two texts or gives bytes that print
// back as the same digits.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "quorvelin/protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view digits(reinterpret_cast<const char*>(data), size);
  auto h = quorvelin::protocol::Hex::parse(digits);
  if (!h) {
    FUZZ_CHECK(h.error() == (size % 2 ? "odd-length hex" : "invalid hex"));
    return 0;
  }
  FUZZ_CHECK(h->bytes.size() * 2 == size);
  FUZZ_CHECK(h->to_string() == digits);
  return 0;
}
