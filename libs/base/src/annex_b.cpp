#include "quorvelin/base/annex_b.h"

#include <cstring>

namespace quorvelin::base {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The position just after the first 00 00 01 that starts at or after `from`, or kNone. Looks for
// each 01 byte (memchr is fast over long slice data) and checks the two zeros before it.
std::size_t next_start(std::span<const std::uint8_t> s, std::size_t from) {
  const std::size_t n = s.size();
  std::size_t i = from + 2;
  while (i < n) {
    const void* hit = std::memchr(s.data() + i, 1, n - i);
    if (hit == nullptr) return kNone;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - s.data());
    if (s[i - 1] == 0 && s[i - 2] == 0) return i + 1;
    ++i;
  }
  return kNone;
}

}  // namespace

void split_annex_b(std::span<const std::uint8_t> stream, std::vector<std::span<const std::uint8_t>>& units) {
  units.clear();
  std::size_t begin = next_start(stream, 0);
  while (begin != kNone) {
    const std::size_t next = next_start(stream, begin);
    std::size_t end = next != kNone ? next - 3 : stream.size();
    while (end > begin && stream[end - 1] == 0) --end;
    if (end > begin) units.push_back(stream.subspan(begin, end - begin));
    begin = next;
  }
}

}  // namespace quorvelin::base
