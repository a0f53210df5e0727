#pragma once
// Texts on their way into JSON. Room names, host names and device names come from the user, the
// network and the system; any of them may hold bytes that are not UTF-8, which a JSON reader would
// refuse, so they are repaired first instead of being passed on or thrown about.
#include <string>
#include <string_view>

namespace quorvelin {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode standard's recommended practice); valid text comes back unchanged.
std::string valid_utf8(std::string_view text);

// Appends the text as a JSON string: repaired as above, then quotation mark, backslash and control
// characters escaped (\b \f \n \r \t, others as \u00xx); every other character written as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorvelin
