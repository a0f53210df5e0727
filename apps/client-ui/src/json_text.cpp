#include "quorvelin/client_ui/json_text.h"

#include <cstdio>

#include "quorvelin/base/unicode.h"

namespace quorvelin {

std::string valid_utf8(std::string_view text) { return base::lossy_utf8(text); }

void append_json_string(std::string& out, std::string_view text) {
  const std::string valid = valid_utf8(text);
  out.push_back('"');
  for (char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace quorvelin
