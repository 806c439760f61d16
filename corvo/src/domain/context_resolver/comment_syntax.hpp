#pragma once
// How a comment is written in each editor language, by exact language id: the text that opens it
// and, for comments that must be closed, the text that closes it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::context_resolver {

struct CommentDelimiters {
    std::string_view open;
    std::optional<std::string_view> close;  // none: the comment runs to the end of the line
    bool operator==(const CommentDelimiters&) const = default;
};

// The one shared table, built on first use and never changed.
const std::map<std::string_view, CommentDelimiters, std::less<>>& language_comment_delimiters();

// Nothing for a language the table does not know.
const CommentDelimiters* comment_delimiters_of(std::string_view language_id);

// The line comment marker of a language: its opening text when its comments run to the end of the
// line, otherwise "//".
std::string line_comment_marker(std::string_view language_id);

}  // namespace corvo::context_resolver
