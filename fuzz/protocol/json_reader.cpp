// The JSON reader over arbitrary text: a failure is a value with a text, a success writes back to
// JSON that reads as the same message, and the written form is stable.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "quorvelin/protocol/messages.h"

namespace qp = quorvelin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = qp::from_json(text);
  if (!m) {
    FUZZ_CHECK(!m.error().text.empty());
    return 0;
  }
  const std::string json = qp::to_json(*m);
  auto again = qp::from_json(json);
  FUZZ_CHECK(again.has_value() && *again == *m);
  FUZZ_CHECK(qp::to_json(*again) == json);
  (void)m->debug();
  return 0;
}
