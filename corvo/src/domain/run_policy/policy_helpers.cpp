/*
 * Sorts tool calls by kind, picks out the file paths they name, tests paths against the workspace
 * folders and tests command texts against pattern lists. The path helpers fit together:
 * extract_tool_file_paths yields the paths as the model wrote them, and
 * filter_outside_workspace_files resolves them and keeps those outside. Wildcard patterns become
 * regular expressions that are compiled through the cache shared with the command rules. The
 * remaining functions handle shell names, lower-casing, random text and log output. The only state
 * held here is the per-thread random generator.
 */
#include "domain/run_policy/policy_helpers.hpp"

#include "domain/toolcall/command_rules.hpp"
#include "domain/toolcall/toolcall_context.hpp"

#include "corvo/base/json_text.hpp"

#include <re2/re2.h>

#include <unistd.h>

#include <array>
#include <memory>
#include <random>

namespace corvo::run_policy {

using toolcall::ToolName;

// Copies every character except "*" through unescaped, so "npm run *" becomes "^npm run [^/]*$"
// and a "." in a pattern matches any character.
std::string wildcard_pattern_regex(std::string_view pattern) {
    std::string out = "^";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') {
            // Stars are consumed in pairs from the left, so "***" gives ".*" followed by "[^/]*".
            if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
                out += ".*";
                ++i;
            } else {
                out += "[^/]*";
            }
        } else {
            out += pattern[i];
        }
    }
    out += "$";
    return out;
}

namespace {

// Compiled wildcard patterns, shared with the command rules' cache; null when one does not compile.
std::shared_ptr<const RE2> compiled_wildcard(const std::string& pattern) {
    return toolcall::compiled_regex(wildcard_pattern_regex(pattern));
}

}  // namespace

bool match_command_patterns(const std::vector<std::string>& subjects, const std::vector<std::string>& patterns) {
    // This exit matters because the two empty cases differ: no patterns gives false, while no
    // subjects against at least one pattern gives true, as the loop below finds nothing uncovered.
    if (patterns.empty()) return false;
    // Each pattern: a compiled wildcard (null when it does not compile), or a prefix.
    struct Compiled {
        bool wildcard = false;
        std::shared_ptr<const RE2> re;
    };
    // Built once before the subject loop, at the same indexes as `patterns`, so the regex cache is
    // asked once per wildcard instead of once per subject.
    std::vector<Compiled> compiled;
    compiled.reserve(patterns.size());
    for (const auto& p : patterns) {
        if (p.find('*') == std::string::npos) compiled.push_back({false, nullptr});
        else compiled.push_back({true, compiled_wildcard(p)});
    }
    for (const auto& subject : subjects) {
        bool covered = false;
        for (std::size_t i = 0; i < patterns.size() && !covered; ++i) {
            // Prefixes are plain text: "git st" covers "git status" and "git stash". The wildcard
            // branch uses a partial match and depends on the "^" and "$" added by
            // wildcard_pattern_regex to reach both ends. A null expression leaves `covered` false,
            // so later patterns still get their turn.
            if (!compiled[i].wildcard) covered = subject.starts_with(patterns[i]);
            else if (compiled[i].re) covered = RE2::PartialMatch(subject, *compiled[i].re);
        }
        if (!covered) return false;
    }
    return true;
}

// Arguments that are not an object, a missing key, a value of the wrong type and a tool without a
// case all give an empty list, so an empty result does not prove that the call touches no file.
std::vector<std::string> extract_tool_file_paths(const boost::json::value& params, ToolName tool) {
    std::vector<std::string> out;
    const auto* obj = params.if_object();
    if (!obj) return out;
    switch (tool) {
        case ToolName::write_to_file:
        case ToolName::edit_file_update:
        case ToolName::edit_file_update_fc:
        case ToolName::write_to_product_document:
        case ToolName::Write:
        case ToolName::SearchReplace:
            if (const auto* v = obj->if_contains("file_path"); v && v->is_string()) out.emplace_back(v->get_string());
            break;
        case ToolName::delete_file:
        case ToolName::DeleteFile:
            // Elements that are not text are skipped, so the result can be shorter than the array
            // and its indexes need not line up with it.
            if (const auto* v = obj->if_contains("file_paths"); v && v->is_array())
                for (const auto& e : v->get_array())
                    if (e.is_string()) out.emplace_back(e.get_string());
            break;
        default: break;
    }
    return out;
}

std::vector<std::string> filter_outside_workspace_files(const std::vector<std::string>& paths,
                                                        const std::vector<std::string>& folders) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
        // The rules judge the path the write would reach, not its spelling.
        std::string resolved = toolcall::resolved_tool_path(p, folders);
        // The resolved path is returned, not the spelling in `paths`, so callers cannot look
        // results up in their input by text.
        if (!toolcall::is_path_in_folders(resolved, folders)) out.push_back(std::move(resolved));
    }
    return out;
}

bool needs_confirm_policy(std::string_view tool_name) {
    // Tested before parsing, so such a name is governed whatever parse_tool_name makes of it.
    // policy_tool_kind uses the same prefix, and the two must stay in step.
    if (tool_name.starts_with("mcp_")) return true;
    static constexpr std::array<ToolName, 9> governed{
        ToolName::run_command, ToolName::RunCommand, ToolName::delete_file,  ToolName::run_mcp,    ToolName::supabase_apply_migration,
        ToolName::ExitPlanMode, ToolName::DeleteFile, ToolName::AskUserQuestion, ToolName::NotifyUser};
    const ToolName kind = toolcall::parse_tool_name(tool_name);
    for (auto g : governed)
        if (g == kind) return true;
    return false;
}

ToolName policy_tool_kind(std::string_view tool_name) {
    if (tool_name.starts_with("mcp_")) return ToolName::run_mcp;
    return toolcall::parse_tool_name(tool_name);
}

// The delete kinds are not included, although extract_tool_file_paths reads their paths too.
bool is_file_writing_kind(ToolName kind) {
    switch (kind) {
        case ToolName::write_to_file:
        case ToolName::edit_file_update:
        case ToolName::edit_file_update_fc:
        case ToolName::apply_patch:
        case ToolName::write_to_product_document:
        case ToolName::Write:
        case ToolName::ApplyPatch:
        case ToolName::SearchReplace: return true;
        default: return false;
    }
}

ShellKind parse_shell_kind(std::string_view name) {
    const std::string lower = toolcall::unicode_lower(name);
    if (lower == "fish") return ShellKind::fish;
    if (lower == "zsh") return ShellKind::zsh;
    if (lower == "powershell" || lower == "pwsh" || lower == "powershell5" || lower == "powershell7+")
        return ShellKind::powershell;
    // "bash", "gitbash", an empty name and unknown shells all end here.
    return ShellKind::bash;
}

std::string_view shell_kind_debug(ShellKind kind) {
    switch (kind) {
        case ShellKind::bash: return "Bash";
        case ShellKind::fish: return "Fish";
        case ShellKind::zsh: return "Zsh";
        case ShellKind::powershell: return "PowerShell";
    }
    return "Bash";
}

bool is_running_as_root() { return ::getuid() == 0; }

// Keeps length and order, so element i of the result belongs to element i of the input.
std::vector<std::string> to_lowercase_list(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(toolcall::unicode_lower(t));
    return out;
}

std::string random_alphanumeric(std::size_t n) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded on its first use there, so concurrent callers need no lock.
    thread_local std::mt19937 gen{std::random_device{}()};
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        // The top 6 of 32 bits give 0 to 63, but the alphabet has 62 characters. Drawing again on
        // 62 and 63 keeps the choice uniform; a modulo would make "A" and "B" twice as likely as
        // the others.
        auto index = static_cast<std::uint32_t>(gen()) >> 26;
        if (index >= alphabet.size()) continue;
        out += alphabet[index];
    }
    return out;
}

std::string debug_list(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += json::debug_quoted(list[i]);
    }
    return out + "]";
}

std::string debug_opt(const std::optional<std::string>& text) {
    return text ? "Some(" + json::debug_quoted(*text) + ")" : std::string("None");
}

std::string debug_opt(const std::optional<std::vector<std::string>>& list) {
    // An absent list prints as None and an empty one as Some([]), so a log line tells the two
    // apart.
    return list ? "Some(" + debug_list(*list) + ")" : std::string("None");
}

}  // namespace corvo::run_policy
