#pragma once
// The comment syntax of editor languages, by exact language id: a line comment, or only a block
// comment pair.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvo::context_resolver {

struct CommentSyntax {
    std::optional<std::string_view> line;
    std::optional<std::pair<std::string_view, std::string_view>> block;
};

// Nothing for a language the table does not know.
const CommentSyntax* comment_syntax_of(std::string_view language_id);

}  // namespace corvo::context_resolver
