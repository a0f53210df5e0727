#pragma once
// White space as the rules define it (the Unicode White_Space property), written out on its own so
// the fuzz targets compare the product's trimming with a second reading.
#include <string>
#include <string_view>

namespace fuzz {

// Every White_Space code point, UTF-8 encoded.
inline constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// The text without white space at either end: first the front, then the back.
inline std::string trimmed(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (auto sp : kWhiteSpace)
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        again = true;
      }
  }
  for (bool again = true; again;) {
    again = false;
    for (auto sp : kWhiteSpace)
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        again = true;
      }
  }
  return std::string(s);
}

}  // namespace fuzz
