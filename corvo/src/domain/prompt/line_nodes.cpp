/*
 * Splits a text into lines, cuts it to a line limit and a byte limit, and hangs each remaining
 * line on a parent as its own text node. cut_lines does the cutting and writes the markers, while
 * the two add functions only assign priorities to its output. The limits apply before any node
 * exists, so a token budget works on the already shortened text.
 */
#include "domain/prompt/line_nodes.hpp"

#include "corvo/base/utf8.hpp"

namespace corvo::prompt {

std::string_view utf8_prefix(std::string_view text, std::size_t end) {
    if (end >= text.size()) return text;
    // Steps over whole characters, so the result can pass `end`: "a€b" with end 2 gives the four
    // bytes of "a€".
    std::size_t i = 0;
    while (i < text.size() && i < end) i += base::utf8::step(text, i).length;
    return text.substr(0, i);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        auto line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string> cut_lines(std::string_view text, std::optional<std::size_t> line_limit,
                                   std::size_t char_limit) {
    auto lines = split_lines(text);
    std::vector<std::string> out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (line_limit && i == *line_limit) {
            out.push_back("<... " + std::to_string(lines.size() - *line_limit) + " more lines not shown ...>");
            break;
        }
        std::string line(lines[i]);
        bool cut = false;
        // kept never exceeds char_limit here, because a cut ends the loop, so the subtraction
        // below cannot wrap. "abcdef" with limit 4 becomes "abcd...(2 characters truncated)".
        if (kept + line.size() > char_limit) {
            auto prefix = utf8_prefix(lines[i], char_limit - kept);
            auto missing = text.size() - (kept + prefix.size());
            line = std::string(prefix) + "...(" + std::to_string(missing) + " characters truncated)";
            cut = true;
        }
        // The line feed is added after counting and does not use up the limit.
        kept += line.size();
        if (i + 1 < lines.size()) line += '\n';
        out.push_back(std::move(line));
        if (cut) break;
    }
    return out;
}

void add_line_nodes_with_option(const NodePtr& parent, std::string_view text, bool falling, std::size_t char_limit) {
    auto lines = cut_lines(text, std::nullopt, char_limit);
    for (std::size_t i = 0; i < lines.size(); ++i)
        new_text_node(std::move(lines[i]), "__line-" + std::to_string(i), falling ? line_priority(i) : 0, parent);
}

void add_line_nodes(const NodePtr& parent, std::string_view text, std::size_t char_limit) {
    add_line_nodes_with_option(parent, text, true, char_limit);
}

}  // namespace corvo::prompt
