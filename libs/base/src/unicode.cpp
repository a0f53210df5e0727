#include "quorvelin/base/unicode.h"

namespace quorvelin::base {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace {

// Length of the white-space character starting at text[i], or 0 when there is none there.
// Every White_Space code point is at most three bytes long in UTF-8.
std::size_t space_at(std::string_view t, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  if (c >= 0xc2 && c <= 0xdf && i + 1 < t.size() && (b(i + 1) & 0xc0) == 0x80) {
    const char32_t cp = (char32_t{c} & 0x1f) << 6 | (b(i + 1) & 0x3f);
    return is_white_space(cp) ? 2 : 0;
  }
  if (c >= 0xe1 && c <= 0xe3 && i + 2 < t.size() && (b(i + 1) & 0xc0) == 0x80 && (b(i + 2) & 0xc0) == 0x80) {
    const char32_t cp = (char32_t{c} & 0x0f) << 12 | (char32_t{b(i + 1)} & 0x3f) << 6 | (b(i + 2) & 0x3f);
    return is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character ending just before text[end], or 0.
std::size_t space_before(std::string_view t, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(t, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = space_at(text, i);
    if (n) {
      i += n;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c == 0xe0) n = 3, lo = 0xa0;
  else if (c == 0xed) n = 3, hi = 0x9f;  // no surrogates
  else if (c >= 0xe1 && c <= 0xef) n = 3;
  else if (c == 0xf0) n = 4, lo = 0x90;
  else if (c == 0xf4) n = 4, hi = 0x8f;
  else if (c >= 0xf1 && c <= 0xf3) n = 4;
  else return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  return n;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quorvelin::base
