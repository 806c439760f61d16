// The bash walk (bash and zsh lines).

#include "domain/toolcall/extract_shell_cmds/tree_walk.hpp"
#include "domain/toolcall/extract_shell_cmds/walkers.hpp"

#include <optional>

extern "C" const TSLanguage* tree_sitter_bash();

namespace corvo::toolcall::shell_walk {

namespace {

using Functions = std::set<std::string, std::less<>>;

std::optional<TSNode> first_child_of_kind(TSNode n, std::string_view wanted) {
    for (uint32_t i = 0, count = ts_node_child_count(n); i < count; ++i) {
        TSNode child = ts_node_child(n, i);
        if (kind(child) == wanted) return child;
    }
    return std::nullopt;
}

// Pushes the children so that the first is taken next.
void push_children(std::vector<TSNode>& stack, TSNode n) {
    // The test comes before the decrement, so the unsigned index stops at zero instead of wrapping
    // round.
    for (uint32_t i = ts_node_child_count(n); i-- > 0;) stack.push_back(ts_node_child(n, i));
}

// Runs over the whole tree before the walk, so a call is recognised even where it stands ahead of
// the definition. Definitions are not searched inside, so a function defined within another one is
// not among the names.
Functions function_names(TSNode root, std::string_view src) {
    Functions names;
    std::vector<TSNode> stack{root};
    while (!stack.empty()) {
        TSNode n = stack.back();
        stack.pop_back();
        if (kind(n) == "function_definition") {
            if (auto name = first_child_of_kind(n, "word")) names.emplace(node_text(*name, src));
            continue;
        }
        push_children(stack, n);
    }
    return names;
}

// For a command the text starts at the first child that is not a variable assignment and runs to
// the end of the node: "A=1 make all" gives "make all". A command made of assignments alone leaves
// the text empty and gives nothing.
std::optional<std::string> command_text(TSNode n, std::string_view src) {
    std::string_view raw;
    if (kind(n) == "command" && ts_node_child_count(n) > 0) {
        for (uint32_t i = 0, count = ts_node_child_count(n); i < count; ++i) {
            TSNode child = ts_node_child(n, i);
            if (kind(child) == "variable_assignment") continue;
            std::size_t start = ts_node_start_byte(child), end = ts_node_end_byte(n);
            if (start < end && end <= src.size()) raw = src.substr(start, end - start);
            break;
        }
    } else {
        raw = node_text(n, src);
    }
    if (trim(raw).empty()) return std::nullopt;
    std::string text(trim(collapse_lines(raw, false)));
    if (text.empty()) return std::nullopt;
    auto word = first_word(text);
    // Tests and the no-op colon are left out of the list.
    if (word == ":" || word == "[" || word == "[[") return std::nullopt;
    std::string_view view = text;
    if (view.starts_with("[[") && view.ends_with("]]")) return std::nullopt;
    // Reached by a bracketed text whose first word is not a bare bracket, such as "[a]"; it is
    // dropped unless it contains "echo".
    if (view.starts_with('[') && view.ends_with(']') && view.find("echo") == std::string_view::npos)
        return std::nullopt;
    return text;
}

}  // namespace

std::vector<std::string> bash_commands(std::string_view script) {
    auto parsed = parse_line(tree_sitter_bash(), script, "Error loading bash grammar", "Error parsing script");
    const auto functions = function_names(parsed.root(), script);
    std::vector<std::string> out;
    std::vector<TSNode> stack{parsed.root()};
    while (!stack.empty()) {
        TSNode n = stack.back();
        stack.pop_back();
        auto k = kind(n);
        if (k == "function_definition") {
            // Only the body is followed, so its commands are listed at the place of the
            // definition, whether or not the function is called.
            if (auto body = first_child_of_kind(n, "compound_statement")) stack.push_back(*body);
        } else if (k == "command" || k == "unset_command" || k == "test_command") {
            // The node is taken as a whole and not walked further, so a substitution among its
            // arguments stays part of this text and gets no entry of its own.
            if (auto text = command_text(n, script)) list_command(out, functions, std::move(*text));
        } else {
            push_children(stack, n);
        }
    }
    return out;
}

}  // namespace corvo::toolcall::shell_walk
