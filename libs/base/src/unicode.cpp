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

namespace {

// How far the bytes at `i` go as one UTF-8 sequence: its length when complete and well formed,
// else the length of its maximal ill-formed subpart (at least 1). The lead byte fixes the allowed
// range of the first continuation byte, which rules out overlong forms, surrogates and values
// above U+10FFFF.
std::pair<std::size_t, bool> scan_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) need = 1;
  else if (c == 0xe0) need = 2, lo = 0xa0;
  else if (c == 0xed) need = 2, hi = 0x9f;
  else if (c >= 0xe1 && c <= 0xef) need = 2;
  else if (c == 0xf0) need = 3, lo = 0x90;
  else if (c == 0xf4) need = 3, hi = 0x8f;
  else if (c >= 0xf1 && c <= 0xf3) need = 3;
  else return {1, false};
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) break;
  }
  if (k > need) return {need + 1, true};
  return {k, false};
}

}  // namespace

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto [n, ok] = scan_sequence(s, i);
  return {n, ok};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [n, ok] = scan_sequence(text, i);
    if (!ok) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [n, ok] = scan_sequence(text, i);
    if (ok) out.append(text.substr(i, n));
    else out += "\xef\xbf\xbd";  // U+FFFD for the whole maximal ill-formed subpart
    i += n;
  }
  return out;
}

}  // namespace quorvelin::base
