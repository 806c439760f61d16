/*
 * Breaks a shell line into the commands it would run. The walker for the line's shell lists them,
 * and each one is then tried against the nested shell pattern. On a match the inner argument is
 * unquoted by the outer shell's rules and extracted again as a line of the inner shell, and the
 * commands found there take the outer command's place. The outer command stays when the inner line
 * gives none. The text helpers in shell_walk are also used by the walkers.
 */
#include "domain/toolcall/extract_shell_cmds/extract_shell_cmds.hpp"
#include "domain/toolcall/extract_shell_cmds/walkers.hpp"

#include <re2/re2.h>

#include <charconv>
#include <optional>

namespace corvo::toolcall {

namespace shell_walk {

bool is_white(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the given text and must not outlive it; a blank text gives an empty
// view.
std::string_view trim(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_white(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_white(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

std::string_view first_word(std::string_view text) {
    std::size_t b = 0;
    while (b < text.size() && is_white(static_cast<unsigned char>(text[b]))) ++b;
    std::size_t e = b;
    while (e < text.size() && !is_white(static_cast<unsigned char>(text[e]))) ++e;
    return text.substr(b, e - b);
}

// Joins the trimmed, non-empty lines with single spaces: "ls", a blank line and "  -l" become "ls
// -l". Spacing within a line is kept, and drop_comments removes only lines that begin with "#",
// not a comment after other text.
std::string collapse_lines(std::string_view text, bool drop_comments) {
    std::string out;
    std::size_t start = 0;
    // Equality is allowed because a text ending in a line feed leaves start at its size, where
    // substr is still valid and gives an empty last line.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = trim(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty() && !(drop_comments && line.starts_with('#'))) {
            if (!out.empty()) out += ' ';
            out += line;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// A call of a function defined in the same script is left out, since the walkers list the commands
// of the function's body instead. The std::less<> comparator lets the view be looked up without
// building a string.
void list_command(std::vector<std::string>& out, const std::set<std::string, std::less<>>& functions,
                  std::string text) {
    if (functions.contains(first_word(text))) return;
    out.push_back(std::move(text));
}

}  // namespace shell_walk

namespace {

using shell_walk::trim;

// A bound on shells started inside shells; deeper lines are judged as they stand.
constexpr int max_nesting = 32;

// The option may be a cluster that contains c, such as "-lc". The dot does not match a line feed,
// which does no harm here because the walkers have already joined the lines of a command.
const RE2& nested_shell_pattern() {
    static const RE2 pattern(
        R"(^(bash|zsh|sh|fish|pwsh|powershell)[\t\n\x0B\f\r\p{Z}\x{85}]+(-[a-zA-Z]*c[a-zA-Z]*|--command)[\t\n\x0B\f\r\p{Z}\x{85}]+(.+)$)");
    return pattern;
}

// Length of the UTF-8 character at i, judged by its lead byte: 0xE2 gives 3. A stray continuation
// byte counts as one, and the minimum keeps a cut-off character within the text.
std::size_t char_length(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return std::min(n, s.size() - i);
}

// Writes at most two UTF-8 bytes, so the code must stay below 0x800; the caller allows up to 255.
// For example, 0xE9 becomes C3 A9.
void append_code_point(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::optional<char> control_escape(char c) {
    switch (c) {
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return std::nullopt;
    }
}

// Reads the text between the quotes; `escape` starts an escape, `literal` lists the characters that an
// escape gives as themselves, control letters give control characters when `controls` is set.
std::string read_escapes(std::string_view body, char escape, std::string_view literal, bool controls,
                         bool zero_escape = false) {
    std::string out;
    for (std::size_t i = 0; i < body.size();) {
        // An escape character at the very end has nothing to act on and is copied as it stands.
        if (body[i] != escape || i + 1 == body.size()) {
            auto n = char_length(body, i);
            out.append(body.substr(i, n));
            i += n;
            continue;
        }
        char next = body[i + 1];
        if (literal.find(next) != std::string_view::npos) {
            out += next;
            i += 2;
        } else if (auto control = controls ? control_escape(next) : std::nullopt) {
            out += *control;
            i += 2;
        } else if (zero_escape && next == '0') {
            out += '\0';
            i += 2;
        } else {
            // For an unknown escape only the escape character is written here; the next round
            // copies the character after it, so "\q" stays "\q".
            out += escape;
            i += 1;
        }
    }
    return out;
}

std::string read_ansi_c(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            auto n = char_length(body, i);
            out.append(body.substr(i, n));
            i += n;
            continue;
        }
        char next = body[i + 1];
        if (next == '"' || next == '\'' || next == '\\') {
            out += next;
            i += 2;
        } else if (auto control = control_escape(next)) {
            out += *control;
            i += 2;
        } else if (next == 'x') {
            i += 2;
            std::size_t digits_start = i;
            // Takes up to two characters, not bytes, so the position never lands inside a
            // multi-byte character.
            for (int taken = 0; taken < 2 && i < body.size(); ++taken) i += char_length(body, i);
            auto digits = body.substr(digits_start, i - digits_start);
            if (digits.starts_with('+')) digits.remove_prefix(1);
            unsigned code = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, 16);
            if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && code <= 255)
                append_code_point(out, code);
        } else {
            // An unknown escape is copied together with the whole character that follows it.
            auto n = char_length(body, i + 1);
            out.append(body.substr(i, 1 + n));
            i += 1 + n;
        }
    }
    return out;
}

// The size test keeps a lone quote from counting as both the opening and the closing one.
bool quoted_by(std::string_view text, char quote) {
    return text.size() >= 2 && text.front() == quote && text.back() == quote;
}

// The outer shell is the one that reads the argument, so its quoting rules apply whatever the
// inner shell is. A line without enclosing quotes is returned unchanged.
std::string unquote(std::string_view line, ShellKind outer) {
    switch (outer) {
        case ShellKind::bash:
        case ShellKind::zsh:
            // Three characters are the least that hold an opening "$'" and a separate closing
            // quote.
            if (line.size() >= 3 && line.starts_with("$'") && line.ends_with('\''))
                return read_ansi_c(line.substr(2, line.size() - 3));
            if (quoted_by(line, '"')) return read_escapes(line.substr(1, line.size() - 2), '\\', "\"$\\`", true);
            if (quoted_by(line, '\'')) return std::string(line.substr(1, line.size() - 2));
            break;
        case ShellKind::fish:
            if (quoted_by(line, '"')) return read_escapes(line.substr(1, line.size() - 2), '\\', "\"$\\", true);
            if (quoted_by(line, '\'')) return read_escapes(line.substr(1, line.size() - 2), '\\', "\\'", false);
            break;
        case ShellKind::powershell:
            if (quoted_by(line, '"')) return read_escapes(line.substr(1, line.size() - 2), '`', "\"$`", true, true);
            if (quoted_by(line, '\'')) {
                std::string out;
                auto body = line.substr(1, line.size() - 2);
                for (std::size_t i = 0; i < body.size(); ++i) {
                    out += body[i];
                    // A doubled quote stands for one: the first is written and the second skipped,
                    // so "it''s" gives "it's".
                    if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
                }
                return out;
            }
            break;
    }
    return std::string(line);
}

// Both "sh" and "bash" end up in the last line and are read with the bash walk.
ShellKind inner_kind(std::string_view name) {
    if (name == "zsh") return ShellKind::zsh;
    if (name == "fish") return ShellKind::fish;
    if (name == "pwsh" || name == "powershell") return ShellKind::powershell;
    return ShellKind::bash;
}

// Works depth first and keeps script order. For bash -lc "git add . && git commit" the inner line
// is extracted at depth + 1, and the result is "git add ." and "git commit" without the outer
// command.
std::vector<std::string> extract(std::string_view script, ShellKind shell, int depth) {
    if (trim(script).empty()) return {};
    std::vector<std::string> listed;
    switch (shell) {
        case ShellKind::bash:
        case ShellKind::zsh: listed = shell_walk::bash_commands(script); break;
        case ShellKind::fish: listed = shell_walk::fish_commands(script); break;
        case ShellKind::powershell: listed = shell_walk::powershell_commands(script); break;
    }
    std::vector<std::string> out;
    for (auto& command : listed) {
        auto trimmed = trim(command);
        // The captures point into the command's own text, so the command may be moved only after
        // they have been used.
        re2::StringPiece name, option, rest;
        if (depth < max_nesting &&
            RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), nested_shell_pattern(), &name, &option,
                           &rest)) {
            auto inner_line = unquote(trim(std::string_view(rest.data(), rest.size())), shell);
            auto inner = extract(inner_line, inner_kind(std::string_view(name.data(), name.size())), depth + 1);
            // An inner line that lists nothing must not make the command vanish: bash -c ':' is
            // kept whole because the bash walk drops the colon.
            if (!inner.empty()) {
                for (auto& c : inner) out.push_back(std::move(c));
                continue;
            }
        }
        out.push_back(std::move(command));
    }
    return out;
}

}  // namespace

std::vector<std::string> extract_shell_cmds(std::string_view script, ShellKind shell) { return extract(script, shell, 0); }

bool shell_line_unreadable(std::string_view script, ShellKind shell) {
    return shell == ShellKind::fish && !trim(script).empty() && !shell_walk::fish_line_readable(script);
}

}  // namespace corvo::toolcall
