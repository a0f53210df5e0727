#pragma once
// White space in the Unicode sense (the White_Space property), over UTF-8 text. Bytes that are not
// valid UTF-8 are never white space and are kept as they are.
#include <string>
#include <string_view>

namespace quorvelin::base {

bool is_white_space(char32_t c);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The text with every white-space character removed, wherever it stands.
std::string remove_white_space(std::string_view text);

// The UTF-8 sequence at `i`: well formed (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF) with its length (1 to 4), or ill formed with the length of its maximal ill-formed
// subpart (at least 1), which is what one U+FFFD replaces.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t i);

// Whether the whole text is well-formed UTF-8 in the sense above.
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode standard's recommended practice); valid text comes back unchanged.
std::string lossy_utf8(std::string_view text);

}  // namespace quorvelin::base
