/*
 * Turns strace output into a list of writes refused with EROFS, and finds the signals that ended
 * processes. refused_writes takes the trace line by line, splits each call with split_args, looks
 * up which argument names the path and lets resolve make it absolute. The same table of calls
 * feeds traced_calls, so what is traced and what can be interpreted stay in step. The working
 * folder is learned along the way, and refusals seen before it is known are held back until it is.
 */
#include "strace_report.hpp"

#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstring>
#include <map>
#include <string.h>

namespace corvo::vemo_sandbox::standin {

namespace {

// Says where one path of a call is found. {0, 1} is a path relative to the descriptor in argument
// 0, as in openat; {0, -1} is the descriptor itself, as in fchmod; {-1, 0} is a path taken from
// the working folder, as in chmod.
struct PathArg {
    int dir_index = -1;   // argument holding the base folder (a descriptor), or -1
    int path_index = -1;  // argument holding the path text, or -1 for the descriptor alone
    const char* operation = "";
};

// A call that touches two names, such as rename, lists the removed one first. At most one of them
// is reported for each call.
struct SyscallSpec {
    std::vector<PathArg> paths;
    int flags_index = -1;  // open calls: where the flags are, to tell create from data
};

// Built once, on first use. The keys are views of string literals, so they stay valid for the
// whole run. The link and symlink calls list only the new name, because that is the one being
// created.
const std::map<std::string_view, SyscallSpec>& syscall_table() {
    static const std::map<std::string_view, SyscallSpec> table = {
        {"open", {{{-1, 0, "file-write-data"}}, 1}},
        {"openat", {{{0, 1, "file-write-data"}}, 2}},
        {"openat2", {{{0, 1, "file-write-data"}}, 2}},
        {"creat", {{{-1, 0, "file-write-create"}}}},
        {"mkdir", {{{-1, 0, "file-write-create"}}}},
        {"mkdirat", {{{0, 1, "file-write-create"}}}},
        {"mknod", {{{-1, 0, "file-write-create"}}}},
        {"mknodat", {{{0, 1, "file-write-create"}}}},
        {"unlink", {{{-1, 0, "file-write-unlink"}}}},
        {"unlinkat", {{{0, 1, "file-write-unlink"}}}},
        {"rmdir", {{{-1, 0, "file-write-unlink"}}}},
        {"rename", {{{-1, 0, "file-write-unlink"}, {-1, 1, "file-write-create"}}}},
        {"renameat", {{{0, 1, "file-write-unlink"}, {2, 3, "file-write-create"}}}},
        {"renameat2", {{{0, 1, "file-write-unlink"}, {2, 3, "file-write-create"}}}},
        {"link", {{{-1, 1, "file-write-create"}}}},
        {"linkat", {{{2, 3, "file-write-create"}}}},
        {"symlink", {{{-1, 1, "file-write-create"}}}},
        {"symlinkat", {{{1, 2, "file-write-create"}}}},
        {"chmod", {{{-1, 0, "file-write-mode"}}}},
        {"fchmodat", {{{0, 1, "file-write-mode"}}}},
        {"fchmod", {{{0, -1, "file-write-mode"}}}},
        {"chown", {{{-1, 0, "file-write-owner"}}}},
        {"lchown", {{{-1, 0, "file-write-owner"}}}},
        {"fchownat", {{{0, 1, "file-write-owner"}}}},
        {"fchown", {{{0, -1, "file-write-owner"}}}},
        {"truncate", {{{-1, 0, "file-write-data"}}}},
        {"ftruncate", {{{0, -1, "file-write-data"}}}},
        {"fallocate", {{{0, -1, "file-write-data"}}}},
        {"utime", {{{-1, 0, "file-write-times"}}}},
        {"utimes", {{{-1, 0, "file-write-times"}}}},
        {"utimensat", {{{0, 1, "file-write-times"}}}},
        {"futimesat", {{{0, 1, "file-write-times"}}}},
        {"setxattr", {{{-1, 0, "file-write-xattr"}}}},
        {"lsetxattr", {{{-1, 0, "file-write-xattr"}}}},
        {"removexattr", {{{-1, 0, "file-write-xattr"}}}},
        {"lremovexattr", {{{-1, 0, "file-write-xattr"}}}},
        {"fsetxattr", {{{0, -1, "file-write-xattr"}}}},
        {"fremovexattr", {{{0, -1, "file-write-xattr"}}}},
    };
    return table;
}

// Decodes the C-style escapes strace writes inside quoted texts and decoded descriptor paths.
std::size_t decode_escaped(std::string_view text, std::size_t i, char end, std::string& out) {
    // Stops at the first unescaped end character and returns its index, or the length of the text
    // when there is none; the caller steps past it. An escaped quote is consumed together with its
    // backslash and so does not end the text.
    while (i < text.size() && text[i] != end) {
        char c = text[i++];
        // A backslash that is the very last character has nothing to escape and is kept as it is.
        if (c != '\\' || i >= text.size()) {
            out += c;
            continue;
        }
        char e = text[i++];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'v': out += '\v'; break;
            case 'f': out += '\f'; break;
            case 'x': {
                int value = 0;
                int digits = 0;
                // At most two hex digits belong to the escape, so \x41b gives the byte 4 * 16 + 1
                // = 65, an A, followed by a plain b.
                while (digits < 2 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
                    value = value * 16 + (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0'
                                                                                            : (std::tolower(text[i]) - 'a' + 10));
                    ++i, ++digits;
                }
                out += static_cast<char>(value);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    int value = e - '0';
                    int digits = 1;
                    // Up to three octal digits are taken: \303 gives 3 * 64 + 0 * 8 + 3 = 195, one
                    // byte of a UTF-8 name. A shorter escape ends at the first character that is
                    // not an octal digit.
                    while (digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7') {
                        value = value * 8 + (text[i] - '0');
                        ++i, ++digits;
                    }
                    out += static_cast<char>(value);
                } else {
                    // Escaped quotes and backslashes stand for themselves.
                    out += e;
                }
        }
    }
    return i;
}

// One argument in up to three views. AT_FDCWD</work> has the raw text AT_FDCWD and the fd_path
// /work; a quoted path has an empty pair of quotes as raw and its decoded content as text.
struct Arg {
    std::string raw;
    std::optional<std::string> text;       // a quoted text
    std::optional<std::string> fd_path;    // the path decoded after a descriptor
};

// Splits at commas outside brackets. A structure such as {flags=O_RDWR, mode=0} therefore stays
// one argument, and its flags can still be searched for in raw.
std::vector<Arg> split_args(std::string_view args) {
    std::vector<Arg> out;
    Arg current;
    int depth = 0;
    std::size_t i = 0;
    auto finish = [&] {
        while (!current.raw.empty() && current.raw.front() == ' ') current.raw.erase(0, 1);
        out.push_back(std::move(current));
        // Starts the next argument clean, so that no text or path carries over from this one.
        current = Arg{};
    };
    while (i < args.size()) {
        char c = args[i];
        // A quoted text is consumed whole, so commas and brackets in a file name do not count as
        // structure.
        if (c == '"') {
            std::string text;
            i = decode_escaped(args, i + 1, '"', text);
            ++i;
            // Only the first text outside brackets is kept; a string inside a structure or array
            // must not pass for the call's path.
            if (depth == 0 && !current.text) current.text = std::move(text);
            current.raw += "\"\"";
            continue;
        }
        if (c == '<' && depth == 0) {
            std::string path;
            i = decode_escaped(args, i + 1, '>', path);
            ++i;
            current.fd_path = std::move(path);
            continue;
        }
        if (c == '{' || c == '[' || c == '(') ++depth;
        if (c == '}' || c == ']' || c == ')') --depth;
        if (c == ',' && depth == 0) {
            finish();
            ++i;
            continue;
        }
        current.raw += c;
        ++i;
    }
    // The last argument has no comma after it. An empty list yields no argument at all rather than
    // a blank one.
    if (!current.raw.empty() || current.text || current.fd_path) finish();
    return out;
}

// O_CREAT and O_TRUNC count without a write mode too, since either can change the file system.
bool is_write_open(std::string_view flags) {
    return flags.find("O_WRONLY") != std::string_view::npos || flags.find("O_RDWR") != std::string_view::npos ||
           flags.find("O_CREAT") != std::string_view::npos || flags.find("O_TRUNC") != std::string_view::npos;
}

// A relative path of a call without a folder argument is taken from the working folder, when known.
std::optional<std::string> resolve(const std::vector<Arg>& args, const PathArg& spec, const std::optional<std::string>& cwd) {
    // Stays empty when no folder is known. A relative path then gives nullopt instead of a guess.
    std::string base;
    if (spec.dir_index >= 0) {
        if (spec.dir_index >= static_cast<int>(args.size())) return std::nullopt;
        const Arg& dir = args[static_cast<std::size_t>(spec.dir_index)];
        if (dir.fd_path) base = *dir.fd_path;
    } else if (cwd) {
        base = *cwd;
    }
    if (spec.path_index < 0) {
        // A descriptor can decode to something that is no path, such as a pipe or a socket, so
        // only a leading slash is accepted.
        if (base.empty() || base.front() != '/') return std::nullopt;
        return normalize_path(base);
    }
    if (spec.path_index >= static_cast<int>(args.size())) return std::nullopt;
    const Arg& path_arg = args[static_cast<std::size_t>(spec.path_index)];
    if (!path_arg.text) {
        // utimensat(fd, NULL, ...) works on the descriptor itself.
        if (path_arg.raw == "NULL" && !base.empty() && base.front() == '/') return normalize_path(base);
        return std::nullopt;
    }
    const std::string& path = *path_arg.text;
    // An absolute path ignores the folder, even when the call names one.
    if (!path.empty() && path.front() == '/') return normalize_path(path);
    if (base.empty() || base.front() != '/') return std::nullopt;
    if (path.empty()) return normalize_path(base);
    // With base /work/a and path ../b the joined text /work/a/../b becomes /work/b.
    return normalize_path(base + "/" + path);
}

}  // namespace

// The fixed names cover calls that are not writes but are still needed: refused_writes follows
// chdir and fchdir, and reaped_signal reads the wait4 lines.
std::string traced_calls() {
    std::string calls = "chdir,fchdir,clone,clone3,fork,vfork,wait4";
    for (const auto& [name, spec] : syscall_table()) {
        calls += ',';
        calls += name;
    }
    return calls;
}

std::string denial_event_message(int pid, std::string_view operation, std::string_view path,
                                 std::string_view message) {
    // Doubling the backslash keeps a real newline, written as \n, distinct from a name that holds
    // a backslash followed by an n.
    std::string escaped;
    for (char c : path) {
        // A plain char may be signed, and the bytes of a UTF-8 name would then be negative and be
        // taken for control characters below 0x20.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    // The byte 0x1b, for example, is written as \x1b.
                    escaped += fmt::format("\\x{:02x}", byte);
                } else {
                    escaped += c;
                }
        }
    }
    return fmt::format("Sandbox: process({}) deny(1) {} {}\n{}", pid, operation, escaped, message);
}

// Works on the text alone and follows no symbolic links. In /a/./b//../c the dot and the empty
// part are skipped, the two dots drop b, and the result is /a/c.
std::string normalize_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t next = path.find('/', i);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(i, next - i);
        if (part == "..") {
            // Going up from the root stays at the root, as it does in the kernel.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = next + 1;
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// Expects a line to hold a time, a space, the call, an equals sign between spaces and the outcome.
// Lines of another shape, such as notes about signals, are skipped.
std::vector<RefusedWrite> refused_writes(std::string_view trace, int pid, const Profile& profile) {
    struct Pending {
        std::string call;
        std::vector<Arg> args;
        double time = 0;
    };
    std::vector<RefusedWrite> out;
    std::vector<Pending> pending;  // relative paths seen before the working folder was known
    std::optional<std::string> cwd;

    // The name must be in the table, because at throws for an unknown one; the loop below checks
    // this before it calls or queues anything.
    auto consider = [&](std::string_view name, const std::vector<Arg>& args, double time) {
        const auto& spec = syscall_table().at(name);
        for (const auto& path_spec : spec.paths) {
            auto path = resolve(args, path_spec, cwd);
            // bubblewrap mounts the new and the old tree under these names while it sets up, and
            // refusals there are left out.
            if (!path || path->starts_with("/newroot") || path->starts_with("/oldroot")) continue;
            // Moves on to the call's next path, so a rename whose source is allowed can still be
            // reported for its target.
            if (write_allowed(profile, *path) && !is_kernel_interface(*path)) continue;
            std::string operation = path_spec.operation;
            int flags_index = spec.flags_index;
            if (flags_index >= 0 && flags_index < static_cast<int>(args.size())) {
                std::string_view flags = args[static_cast<std::size_t>(flags_index)].raw;
                // An open without write flags is no write, so the whole call is dropped.
                if (!is_write_open(flags)) break;
                // O_WRONLY|O_CREAT is reported as a create, while O_WRONLY alone keeps the table's
                // file-write-data.
                if (flags.find("O_CREAT") != std::string_view::npos) operation = "file-write-create";
            }
            out.push_back({time, pid, std::move(operation), std::move(*path)});
            break;
        }
    };

    std::size_t start = 0;
    while (start < trace.size()) {
        std::size_t end = trace.find('\n', start);
        if (end == std::string_view::npos) end = trace.size();
        std::string_view line = trace.substr(start, end - start);
        start = end + 1;

        auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        double time = 0;
        // Seconds with a fraction, as -ttt prints them. Text that is no number leaves the time at
        // 0.
        std::from_chars(line.data(), line.data() + space, time);
        // Searched from the right, because a file name in the arguments may contain the same three
        // characters. The check on the next line also keeps the length of the call from wrapping
        // below zero.
        auto result = line.rfind(" = ");
        if (result == std::string_view::npos || result <= space) continue;
        std::string_view call = line.substr(space + 1, result - space - 1);
        while (!call.empty() && call.back() == ' ') call.remove_suffix(1);  // strace aligns short calls' results
        std::string_view outcome = line.substr(result + 3);
        auto open = call.find('(');
        if (open == std::string_view::npos || call.back() != ')') continue;
        std::string_view name = call.substr(0, open);
        auto args = split_args(call.substr(open + 1, call.size() - open - 2));

        // Learn the working folder from the calls that show it.
        for (const auto& arg : args) {
            if (arg.raw == "AT_FDCWD" && arg.fd_path && !arg.fd_path->empty() && arg.fd_path->front() == '/') {
                cwd = normalize_path(*arg.fd_path);
                break;
            }
        }
        // A chdir that failed leaves the working folder as it was, so only a result of 0 may
        // change it.
        bool succeeded = outcome.starts_with("0");
        if (succeeded && name == "chdir" && !args.empty() && args[0].text) {
            const std::string& target = *args[0].text;
            if (!target.empty() && target.front() == '/') {
                cwd = normalize_path(target);
            } else if (cwd) {
                // A relative chdir can only be followed from a known folder; otherwise cwd stays
                // unset.
                cwd = normalize_path(*cwd + "/" + target);
            }
        }
        if (succeeded && name == "fchdir" && !args.empty() && args[0].fd_path) cwd = normalize_path(*args[0].fd_path);
        // Runs before the current line's own refusal is judged, so the results keep the order of
        // the trace.
        if (cwd && !pending.empty()) {
            for (const auto& p : pending) consider(p.call, p.args, p.time);
            pending.clear();
        }

        // Only a read-only file system counts. Refusals such as EACCES or EPERM have other causes
        // and are left out.
        if (!outcome.starts_with("-1 EROFS ")) continue;
        if (!syscall_table().contains(name)) continue;
        if (!cwd) {
            pending.push_back({std::string(name), args, time});
            continue;
        }
        consider(name, args, time);
    }
    return out;
}

namespace {

// Expects the text right after SIG and takes the leading letters, digits and underscores: TERM}],
// 0 gives TERM. sigabbrev_np names signals without the SIG prefix and returns null for a number it
// has no name for.
std::optional<int> signal_named(std::string_view rest) {
    std::size_t len = 0;
    while (len < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[len])) || rest[len] == '_')) ++len;
    std::string_view name = rest.substr(0, len);
    for (int sig = 1; sig < NSIG; ++sig) {
        const char* abbrev = ::sigabbrev_np(sig);
        if (abbrev != nullptr && name == abbrev) return sig;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> reaped_signal(std::string_view trace, int child) {
    constexpr std::string_view marker = "WTERMSIG(s) == SIG";
    // Matched at the end of the line together with the equals sign, so child 2 is not found in a
    // line that ends in = 12.
    std::string result = fmt::format(" = {}", child);
    std::size_t start = 0;
    while (start < trace.size()) {
        std::size_t end = trace.find('\n', start);
        if (end == std::string_view::npos) end = trace.size();
        std::string_view line = trace.substr(start, end - start);
        start = end + 1;
        if (line.find(" wait4(") == std::string_view::npos || !line.ends_with(result)) continue;
        auto at = line.find(marker);
        // The first wait4 line for this child settles the answer; without the marker it shows no
        // ending signal.
        if (at == std::string_view::npos) return std::nullopt;
        return signal_named(line.substr(at + marker.size()));
    }
    return std::nullopt;
}

std::optional<int> killing_signal(std::string_view trace) {
    constexpr std::string_view marker = "+++ killed by SIG";
    // The note closes a process's trace, so the last match wins over the same words in the text of
    // an earlier call.
    auto at = trace.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return signal_named(trace.substr(at + marker.size()));
}

}  // namespace corvo::vemo_sandbox::standin
