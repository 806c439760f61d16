#pragma once

#include <string>
#include <string_view>

namespace corvo::host {

// Text from the model, a command or a file name, as it may be written to the user's terminal:
// control characters other than a line feed and a tab cannot reach the terminal as such (an escape
// sequence could retitle it, move the cursor over what was shown, or worse). C0 controls and DEL
// are shown in caret notation ("^[", "^G", "^?"), C1 controls as "\u0080" to "\u009f". A carriage
// return before a line feed stays; one at the end of the text is dropped (the next piece may start
// with the line feed); any other is "^M". The result is `text` itself when nothing needs showing
// otherwise, else `scratch`.
std::string_view terminal_text(std::string_view text, std::string& scratch);

}  // namespace corvo::host
