// The room as the user typed it, split into host and port: compared with a second reading written
// from the rules alone (trim Unicode white space; "[host]:port"; a last colon that is the only one;
// a port of digits with an optional "+", 0 to 65535, anything else the default port).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../protocol/check.h"
#include "../white_space.h"
#include "quorvelin/control/client.h"
#include "quorvelin/control/constants.h"

namespace {

std::uint16_t port_of(std::string text) {
  constexpr std::uint16_t kDefault = 47800;
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return kDefault;
  // Leading zeros count for nothing; more than five significant digits is always too large.
  const auto first = text.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  if (text.size() - first > 5) return kDefault;
  const unsigned long v = std::stoul(text.substr(first));
  return v > 65535 ? kDefault : static_cast<std::uint16_t>(v);
}

std::pair<std::string, std::uint16_t> expected(std::string_view typed) {
  const std::string s = fuzz::trimmed(typed);
  if (!s.empty() && s[0] == '[') {
    if (const auto close = s.find(']'); close != std::string::npos) {
      const std::string host = s.substr(1, close - 1);
      if (close + 1 < s.size() && s[close + 1] == ':') return {host, port_of(s.substr(close + 2))};
      return {host, 47800};
    }
  }
  std::size_t colons = 0;
  for (char c : s) colons += c == ':';
  if (colons != 1) return {s, 47800};
  const auto at = s.find(':');
  return {s.substr(0, at), port_of(s.substr(at + 1))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  const auto got = quorvelin::control::client::host_port(typed);
  FUZZ_CHECK(got == expected(typed));
  FUZZ_CHECK(quorvelin::control::kDefaultPort == 47800);
  // The host is always a piece of what was typed.
  FUZZ_CHECK(typed.find(got.first) != std::string_view::npos);
  return 0;
}
