#pragma once
#include <string>
#include <string_view>

namespace quorvelin::base {

// The diagnostic form of a text: in double quotes, with quote, backslash, \n, \r and \t escaped and
// every other control character written as \u{..} (lower-case hex, no leading zeros).
std::string debug_quote(std::string_view text);

}  // namespace quorvelin::base
