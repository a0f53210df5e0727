#include "quorvelin/base/json_string.h"

#include "quorvelin/base/unicode.h"

namespace quorvelin::base {
namespace {

// The escape JSON requires for an ASCII byte, or an empty view when it stands as it is.
std::string_view escape_of(unsigned char c, char (&buf)[7]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (c >= 0x20) return {};
  constexpr char kHex[] = "0123456789abcdef";
  buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = kHex[c >> 4], buf[5] = kHex[c & 0xf];
  return {buf, 6};
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  char buf[7];
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const std::string_view escape = escape_of(c, buf);
      if (escape.empty()) out.push_back(text[i]);
      else out += escape;
      ++i;
      continue;
    }
    const auto [n, ok] = utf8_sequence_at(text, i);
    if (ok) out.append(text.substr(i, n));
    else out += "\xef\xbf\xbd";  // U+FFFD for the whole maximal ill-formed subpart
    i += n;
  }
  out.push_back('"');
}

}  // namespace quorvelin::base
