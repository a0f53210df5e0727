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

// Length of the well-formed UTF-8 sequence at `i` (1 to 4), or 0 when the bytes there are not one
// (overlong forms, surrogates and values above U+10FFFF are not).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The text with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode standard's recommended practice); valid text comes back unchanged.
std::string lossy_utf8(std::string_view text);

}  // namespace quorvelin::base
