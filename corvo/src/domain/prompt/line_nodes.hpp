#pragma once
// Long texts become one text node per line, so that a tight budget drops their tail line by line.
// The text is first cut to a character limit (in bytes), with a marker saying how much was cut.

#include "domain/prompt/prompt_node.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::prompt {

inline constexpr std::size_t default_char_limit = 20000;

// The lines, each but the text's last ending in "\n"; a cut line ends in
// "...(N characters truncated)", a line limit ends the list with "<... N more lines not shown ...>".
std::vector<std::string> cut_lines(std::string_view text, std::optional<std::size_t> line_limit,
                                   std::size_t char_limit = default_char_limit);

// Lines as text nodes "__line-<i>": relative priority 0 for the first three, then 20 - 10 i.
void add_line_nodes(const NodePtr& parent, std::string_view text, std::size_t char_limit = default_char_limit);
// The same, with falling priorities only when `falling` is set (else every line 0).
void add_line_nodes_with_option(const NodePtr& parent, std::string_view text, bool falling,
                                std::size_t char_limit = default_char_limit);

// The priority of line i under the falling scheme.
constexpr std::int32_t line_priority(std::size_t i) {
    return i < 3 ? 0 : static_cast<std::int32_t>(20 - 10 * static_cast<std::int64_t>(i));
}

// The prefix made of the characters that start before `end` bytes.
std::string_view utf8_prefix(std::string_view text, std::size_t end);

// Lines split at "\n" or "\r\n"; a final break starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace corvo::prompt
