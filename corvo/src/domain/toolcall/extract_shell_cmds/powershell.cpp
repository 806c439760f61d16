// The PowerShell walk.

#include "domain/toolcall/extract_shell_cmds/tree_walk.hpp"
#include "domain/toolcall/extract_shell_cmds/walkers.hpp"

#include <optional>

extern "C" const TSLanguage* tree_sitter_powershell();

namespace corvo::toolcall::shell_walk {

namespace {

using Functions = std::set<std::string, std::less<>>;

// Pushes the chosen children in reverse, so that the first of them is popped next and the commands
// come out in script order.
void push_children_if(std::vector<TSNode>& stack, TSNode n, auto keep) {
    for (uint32_t i = ts_node_child_count(n); i-- > 0;) {
        TSNode child = ts_node_child(n, i);
        if (keep(kind(child))) stack.push_back(child);
    }
}

void push_all_children(std::vector<TSNode>& stack, TSNode n) {
    push_children_if(stack, n, [](std::string_view) { return true; });
}

// Collected before the walk, so that calls ahead of the definition are recognised too. The search
// does not enter a function, so names defined inside one are not found.
Functions powershell_functions(TSNode root, std::string_view src) {
    Functions names;
    std::vector<TSNode> stack{root};
    while (!stack.empty()) {
        TSNode n = stack.back();
        stack.pop_back();
        if (kind(n) == "function_statement") {
            for (uint32_t i = 0, count = ts_node_child_count(n); i < count; ++i) {
                TSNode child = ts_node_child(n, i);
                if (kind(child) == "function_name") {
                    names.emplace(node_text(child, src));
                    break;
                }
            }
            continue;
        }
        push_all_children(stack, n);
    }
    return names;
}

// The command from its name on when a call operator leads it; nothing when no name follows the operator.
std::optional<std::string> pipeline_command_text(TSNode n, std::string_view src) {
    // Without a call operator the text starts at the node itself. With one, the start moves to the
    // name, so "& git status" gives "git status".
    std::size_t start = ts_node_start_byte(n);
    bool operator_seen = false, named = false;
    for (uint32_t i = 0, count = ts_node_child_count(n); i < count; ++i) {
        TSNode child = ts_node_child(n, i);
        auto k = kind(child);
        if (k == "command_invokation_operator") {
            operator_seen = true;
        } else if (operator_seen && (k == "command_name_expr" || k == "command_name")) {
            start = ts_node_start_byte(child);
            named = true;
            break;
        }
    }
    if (operator_seen && !named) return std::nullopt;
    std::size_t end = ts_node_end_byte(n);
    // The offsets are checked against the script before the cut, since substr throws when its
    // start lies past the end.
    if (start >= end || end > src.size()) return std::nullopt;
    // Lines within the command that begin with "#" are dropped, which the bash walk does not do.
    std::string text = collapse_lines(trim(src.substr(start, end - start)), true);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::vector<std::string> powershell_commands(std::string_view script) {
    auto parsed = parse_line(tree_sitter_powershell(), script, "Error loading PowerShell grammar",
                             "Error parsing PowerShell script");
    // The names must be complete before the walk starts, because list_command tests against them
    // as each command is found.
    const auto functions = powershell_functions(parsed.root(), script);
    std::vector<std::string> out;
    std::vector<TSNode> stack{parsed.root()};
    while (!stack.empty()) {
        TSNode n = stack.back();
        stack.pop_back();
        auto k = kind(n);
        if (k == "function_statement") {
            for (uint32_t i = 0, count = ts_node_child_count(n); i < count; ++i) {
                TSNode child = ts_node_child(n, i);
                // Only the first script block is followed; the function's name and its other
                // children are not walked, so they add nothing to the list.
                if (kind(child) == "script_block" || kind(child) == "script_block_expression") {
                    stack.push_back(child);
                    break;
                }
            }
        } else if (k == "pipeline") {
            // The stages are pushed without the "|" between them, and each is then judged as a
            // node of its own.
            push_children_if(stack, n, [](std::string_view c) { return c != "|"; });
        } else if (k == "command") {
            std::optional<TSNode> foreach_child;
            // A command that wraps a foreach_command is handed on to that branch instead of being
            // listed as text, so the commands inside its block can be listed one by one.
            for (uint32_t i = 0, count = ts_node_child_count(n); i < count && !foreach_child; ++i)
                if (kind(ts_node_child(n, i)) == "foreach_command") foreach_child = ts_node_child(n, i);
            if (foreach_child) {
                stack.push_back(*foreach_child);
            } else if (auto text = pipeline_command_text(n, script)) {
                list_command(out, functions, std::move(*text));
            }
        } else if (k == "foreach_command") {
            for (uint32_t i = 0, count = ts_node_child_count(n); i < count; ++i)
                if (kind(ts_node_child(n, i)) == "foreach-object") {
                    // The name is written in one fixed spelling, whatever the script used, and
                    // goes in without the function test. It comes before the commands of its
                    // block, which are pushed next.
                    out.emplace_back("ForEach-Object");
                    break;
                }
            push_all_children(stack, n);
        } else if (k == "assignment_expression") {
            // Only direct children of these two kinds are followed, so the assignment's target and
            // operator are passed over. For "$x = git status" the entry is the command, not the
            // whole assignment.
            push_children_if(stack, n, [](std::string_view c) { return c == "pipeline" || c == "command"; });
        } else {
            // Other nodes are only containers to this walk: they give no entry themselves, but the
            // commands below them are still reached.
            push_all_children(stack, n);
        }
    }
    return out;
}

}  // namespace corvo::toolcall::shell_walk
