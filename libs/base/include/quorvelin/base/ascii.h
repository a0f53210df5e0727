#pragma once
// Case in protocol texts (codec names, header names, hex digits): ASCII letters only, whatever the
// locale, and bytes above 0x7f left as they are (the C library's tolower depends on the locale and
// is undefined for a negative char).
#include <algorithm>
#include <string>
#include <string_view>

namespace quorvelin::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the two texts are the same but for the case of ASCII letters.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

inline std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

inline std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_upper);
  return out;
}

}  // namespace quorvelin::base
