#pragma once
// Texts written into JSON by hand. Room names, host names, device names and error texts come from
// the user, the network and the system; any of them may hold bytes that are not UTF-8, which a JSON
// reader would refuse, so they are repaired on the way instead of being passed on or thrown about.
#include <string>
#include <string_view>

namespace quorvelin::base {

// Appends the text as a JSON string: every ill-formed UTF-8 sequence becomes U+FFFD as lossy_utf8
// repairs it; quotation mark, backslash and control characters are escaped (\b \f \n \r \t, others
// as \u00xx); every other character is written as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorvelin::base
