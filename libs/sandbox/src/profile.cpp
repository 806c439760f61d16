#include "corvo/base/env.hpp"
#include "corvo/sandbox/config_json.hpp"
#include "corvo/sandbox/macos_sandbox.hpp"
#include "corvo/sandbox/text.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvo::sandbox {

namespace json = boost::json;

namespace {

constexpr std::string_view device_paths[] = {"/dev/null",  "/dev/zero",         "/dev/random", "/dev/urandom",
                                             "/dev/dtracehelper", "/dev/tty", "/dev/ptmx", "/dev/fd/1",
                                             "/dev/fd/2", "/dev/autofs_nowait"};

constexpr std::string_view unsandboxed_programs[] = {"/bin/ps", "/usr/bin/top", "/usr/bin/quota",
                                                     "/usr/sbin/traceroute", "/usr/sbin/traceroute6"};

std::string canonical_or_given(const std::string& path) {
    char buffer[PATH_MAX];
    if (path.find('\0') == std::string::npos && ::realpath(path.c_str(), buffer) != nullptr) {
        std::string resolved(buffer);
        if (is_valid_utf8(resolved)) return resolved;
    }
    return path;
}

bool is_word(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// First match of file-write-\w+\s+(/.+) ; the captured path runs to the end of its line.
std::optional<std::string> match_denial(std::string_view message) {
    constexpr std::string_view prefix = "file-write-";
    std::size_t from = 0;
    while (true) {
        std::size_t at = message.find(prefix, from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t i = at + prefix.size();
        std::size_t word_start = i;
        while (i < message.size() && is_word(static_cast<unsigned char>(message[i]))) ++i;
        if (i > word_start) {
            std::size_t space_start = i;
            while (i < message.size() && is_space(static_cast<unsigned char>(message[i]))) ++i;
            if (i > space_start && i + 1 < message.size() && message[i] == '/' && message[i + 1] != '\n') {
                std::size_t end = message.find('\n', i);
                if (end == std::string_view::npos) end = message.size();
                return std::string(message.substr(i, end - i));
            }
        }
        from = at + 1;
    }
}

std::optional<std::string> event_message(const json::value& record) {
    if (record.is_object()) {
        const json::value* message = record.get_object().if_contains("eventMessage");
        if (message == nullptr || !message->is_string()) return std::nullopt;
        return std::string(message->get_string());
    }
    if (record.is_array() && record.get_array().size() == 1 && record.get_array()[0].is_string()) {
        return std::string(record.get_array()[0].get_string());
    }
    return std::nullopt;
}

}  // namespace

bool is_valid_config_name(std::string_view config_name) {
    return config_name.find('/') == std::string_view::npos && config_name.find("..") == std::string_view::npos &&
           config_name.find('\0') == std::string_view::npos;
}

std::filesystem::path make_config_path(const std::filesystem::path& storage_path, std::string_view config_name) {
    return storage_path / (std::string(config_name) + ".json");
}

std::string esc(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string make_message_tag() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanos < 0) nanos = 0;
    return fmt::format("VEMO-SBX-{}-{}", ::getpid(), nanos);
}

namespace {

// Read by the user's shells at start-up, or replayed by them (history), below the home folder.
constexpr std::string_view shell_files[] = {".bashrc",  ".bash_profile", ".bash_login", ".bash_logout",
                                            ".profile", ".bash_history", ".zshrc",      ".zshenv",
                                            ".zprofile", ".zlogin",      ".zlogout",    ".zsh_history"};
// Found by zsh in ZDOTDIR when that is set.
constexpr std::string_view zsh_files[] = {".zshrc", ".zshenv", ".zprofile", ".zlogin", ".zlogout", ".zsh_history"};
// Keys, tool configurations that make a later program run commands (Docker's credential helpers),
// and the folders a login shell puts on PATH, below the home folder.
constexpr std::string_view home_folders[] = {".ssh", ".gnupg", ".docker", "bin", ".local/bin"};
// Below the configuration folder (~/.config, and XDG_CONFIG_HOME where set): git's (hooks,
// helpers) and fish's start-up files.
constexpr std::string_view config_folders[] = {"git", "fish"};

std::string lexical(std::string_view path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
    return normal;
}

bool covers(std::string_view base, std::string_view path) {
    return base == "/" || path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

// Whether a read-only entry of the profile keeps the whole path from being written ("/" gives no rule).
bool kept_read_only(const WriteLists& lists, std::string_view path) {
    return std::any_of(lists.read_only.begin(), lists.read_only.end(), [&](const std::string& entry) {
        std::string base = lexical(entry);
        return base != "/" && covers(base, path);
    });
}

// Whether the lists let the path be written, or (with `below`) some path below it.
bool writable(const WriteLists& lists, std::string_view path, bool below) {
    if (kept_read_only(lists, path)) return false;
    return std::any_of(lists.inherit.begin(), lists.inherit.end(), [&](const std::string& entry) {
        if (entry.empty()) return false;
        std::string base = lexical(entry);
        return covers(base, path) || (below && covers(path, base));
    });
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_unfollowed(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

template <class T>
void add_once(std::vector<T>& items, T item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
}

// The nearest folder at or above the path that is there.
std::filesystem::path nearest_present(std::filesystem::path path) {
    while (!path.empty() && path != path.root_path() && !exists_unfollowed(path.string())) path = path.parent_path();
    return path;
}

// Creates the missing folders from `present` down to `path`, private to the user.
bool create_folders(const std::filesystem::path& present, const std::filesystem::path& path) {
    std::filesystem::path folder = present;
    for (const auto& part : path.lexically_relative(present)) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether an empty file in the place of this missing start-up file would keep the shell from
// reading the one it reads now: a login bash reads the first of .bash_profile, .bash_login and
// .profile that is there.
bool shadows_a_start_up_file(const std::filesystem::path& path) {
    static constexpr std::string_view login_chain[] = {".bash_profile", ".bash_login", ".profile"};
    const std::string name = path.filename().string();
    auto at = std::find(std::begin(login_chain), std::end(login_chain), name);
    if (at == std::end(login_chain)) return false;
    auto there = [&](std::string_view other) { return exists_unfollowed((path.parent_path() / other).string()); };
    // Behind one that is read already it stays unread; before one that is, it would be read instead.
    return std::none_of(std::begin(login_chain), at, there) && std::any_of(at + 1, std::end(login_chain), there);
}

// Creates an empty file, private to the user, where there is none.
// A file another run made between the look and here (two commands started at once) serves as well:
// failing would leave the whole folder above read-only.
bool create_empty_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        struct stat st {};
        return errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    ::close(fd);
    return true;
}

// The places of the symbolic links that resolving the path goes through: each link's folder
// resolved, and its name.
std::vector<std::string> links_on_the_way(const std::string& path) {
    std::vector<std::string> links;
    if (path.find('\0') != std::string::npos) return links;
    std::filesystem::path at;
    for (const auto& name : std::filesystem::path(path)) {
        if (name.empty()) continue;
        at /= name;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) {
            links.push_back(lexical((std::filesystem::path(canonical_or_given(at.parent_path().string())) / name).string()));
        }
    }
    return links;
}

}  // namespace

WriteLists make_write_lists(const SandboxConfig& config) {
    WriteLists lists;
    std::vector<std::string> given;
    for (const auto& rule : config.permission) {
        if (rule.kind == PermissionKind::file_inherit_user) {
            given.push_back(rule.value);
            lists.inherit.push_back(canonical_or_given(rule.value));
        }
        if (rule.kind == PermissionKind::file_read_only) lists.read_only.push_back(canonical_or_given(rule.value));
    }
    // A link inside another writable folder may have been made by an earlier sandboxed command:
    // followed, it would make wherever it points writable, so a path through one grants nothing
    // beyond the folder that holds the link.
    auto inside_another = [&](std::size_t i, const std::string& link) {
        for (std::size_t j = 0; j < lists.inherit.size(); ++j)
            if (j != i && !lists.inherit[j].empty() && covers(lexical(lists.inherit[j]), link)) return true;
        return false;
    };
    std::vector<std::string> inherit;
    for (std::size_t i = 0; i < given.size(); ++i)
        if (std::ranges::none_of(links_on_the_way(given[i]), [&](const std::string& l) { return inside_another(i, l); }))
            inherit.push_back(lists.inherit[i]);
    lists.inherit = std::move(inherit);
    return lists;
}

RunEnvironment run_environment(const ExecEnvironment& extra) {
    auto read = [&](base::EnvVar var) -> std::optional<std::string> {
        if (auto set = extra.find(std::string(var.name)); set != extra.end()) return set->second;
        return base::read_env_bytes(var);
    };
    RunEnvironment environment;
    environment.home = read(base::env::home);
    environment.path = read(base::env::path);
    // The trash wrapper's ZDOTDIR stands in for the user's own, which zsh still reads through it.
    environment.zdotdir = base::read_env_bytes(base::env::zdotdir);
    environment.xdg_config_home = read(base::env::xdg_config_home);
    return environment;
}

std::vector<ProtectedPath> protected_paths(const RunEnvironment& environment) {
    std::vector<ProtectedPath> paths;
    auto add = [&](std::string_view path, bool folder) {
        if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return;  // no fixed place
        add_once(paths, ProtectedPath{lexical(path), folder});
    };
    if (environment.path) {
        std::string_view rest = *environment.path;
        while (true) {
            auto colon = rest.find(':');
            add(rest.substr(0, colon), true);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (environment.home && environment.home->starts_with('/')) {
        const std::string& home = *environment.home;
        for (auto name : shell_files) add(home + "/" + std::string(name), false);
        for (auto name : home_folders) add(home + "/" + std::string(name), true);
        add(home + "/.gitconfig", false);
        for (auto name : config_folders) add(home + "/.config/" + std::string(name), true);
    }
    if (environment.zdotdir) {
        for (auto name : zsh_files) add(*environment.zdotdir + "/" + std::string(name), false);
    }
    if (environment.xdg_config_home) {
        for (auto name : config_folders) add(*environment.xdg_config_home + "/" + std::string(name), true);
    }
    return paths;
}

void protect_paths(WriteLists& lists, const std::vector<ProtectedPath>& paths, bool create_now) {
    std::vector<std::string> added;
    for (const auto& [path, folder] : paths) {
        bool present = exists_unfollowed(path);
        if (present) {
            std::string real = lexical(canonical_or_given(path));
            if (writable(lists, real, true)) add_once(added, real);
            if (!is_link(path)) continue;
        }
        std::filesystem::path above = present ? std::filesystem::path(path).parent_path() : nearest_present(path);
        std::string real_above = lexical(canonical_or_given(above.string()));
        if (!writable(lists, real_above, false)) continue;  // nothing can be made there
        // A missing one is made empty, so that it can be held read-only, where an empty one changes
        // nothing that reads it; else the folder that could hold it is read-only as a whole.
        bool placeholder = false;
        if (!present && folder) {
            placeholder = !create_now || create_folders(above, path);
        } else if (!present && above == std::filesystem::path(path).parent_path() && !shadows_a_start_up_file(path)) {
            placeholder = !create_now || create_empty_file(path);
        }
        add_once(added, placeholder ? lexical(canonical_or_given(path)) : real_above);
    }
    for (auto& path : added) lists.read_only.push_back(std::move(path));
}

std::string build_profile(const WriteLists& lists, std::string_view tag) {
    std::string p;
    p += "(version 1)\n";
    p += "(allow default)\n";
    p += "(allow file-read*)\n";
    p += "(allow process-info*)\n";
    p += "(allow process-exec (with no-sandbox)\n";
    for (std::size_t i = 0; i < std::size(unsandboxed_programs); ++i) {
        p += fmt::format("  (literal \"{}\"){}\n", unsandboxed_programs[i],
                         i + 1 == std::size(unsandboxed_programs) ? ")" : "");
    }
    p += fmt::format("(deny file-write* (with message \"{}\"))\n", tag);
    for (const auto& path : lists.inherit) p += fmt::format("(allow file-write* (subpath \"{}\"))\n", esc(path));
    for (auto device : device_paths) p += fmt::format("(allow file-write* (literal \"{}\"))\n", device);
    p += "(allow file-write* (regex \"^/dev/tty.*\"))\n";
    p += "(allow file-write* (regex \"^/dev/pty.*\"))\n";
    for (const auto& path : lists.read_only) {
        if (path == "/") continue;
        p += fmt::format("(deny file-write* (subpath \"{}\") (with message \"{}\"))\n", esc(path), tag);
    }
    return p;
}

std::string make_dry_run_log(std::string_view profile, std::string_view shell_path,
                             const std::vector<std::string>& args) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += args[i];
    }
    return fmt::format("sandbox-exec -p '{}' {} {}", profile, shell_path, joined);
}

std::string make_log_predicate(std::string_view tag) {
    return fmt::format("process == \"kernel\" AND eventMessage CONTAINS \"{}\"", tag);
}

bool ReportedPaths::add(std::string_view path) {
    if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return false;
    if (paths_.size() >= report_path_limit || path.size() > report_text_limit - text_) {
        ++omitted_;
        return false;
    }
    paths_.emplace_back(path);
    text_ += path.size();
    return true;
}

void ReportedPaths::add_omitted(std::uint64_t count) {
    omitted_ = count > UINT64_MAX - omitted_ ? UINT64_MAX : omitted_ + count;
}

namespace {

// The message that counts the refused writes a report leaves unnamed: head, count, tail.
constexpr std::string_view omitted_head = "Sandbox: ";
constexpr std::string_view omitted_tail = " more refused writes not named";

}  // namespace

std::string omitted_denials_message(std::uint64_t count) {
    return fmt::format("{}{}{}", omitted_head, count, omitted_tail);
}

namespace {

// The count of a message that omitted_denials_message made.
std::optional<std::uint64_t> omitted_count(std::string_view message) {
    if (!message.starts_with(omitted_head)) return std::nullopt;
    message.remove_prefix(omitted_head.size());
    std::uint64_t count = 0;
    const char* last = message.data() + message.size();
    auto [end, ec] = std::from_chars(message.data(), last, count);
    if (ec != std::errc() || end == message.data()) return std::nullopt;
    if (!std::string_view(end, static_cast<std::size_t>(last - end)).starts_with(omitted_tail)) return std::nullopt;
    return count;
}

}  // namespace

std::optional<DenialReport> parse_denial_report(std::string_view output) {
    std::string text = utf8_lossy(output);
    auto open = text.find('[');
    text = open == std::string::npos ? std::string() : text.substr(open);
    std::string_view trimmed = text;
    while (!trimmed.empty() && is_space(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    while (!trimmed.empty() && is_space(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    if (trimmed.empty() || trimmed.back() != ']') text += ']';

    json::error_code ec;
    json::value parsed = json::parse(text, ec);
    if (ec || !parsed.is_array()) return std::nullopt;
    std::vector<std::string> messages;
    for (const auto& record : parsed.get_array()) {
        auto message = event_message(record);
        if (!message) return std::nullopt;
        messages.push_back(std::move(*message));
    }
    DenialReport report;
    report.hit_restricted = !messages.empty();
    ReportedPaths paths;
    for (const auto& message : messages) {
        if (auto path = match_denial(message)) {
            paths.add(*path);
        } else if (auto count = omitted_count(message)) {
            paths.add_omitted(*count);
        }
    }
    for (const auto& path : paths.paths()) report.resources.push_back(FileWrite{path});
    report.omitted = paths.omitted();
    return report;
}

}  // namespace corvo::sandbox
