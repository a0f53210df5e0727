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

}  // namespace quorvelin::base
