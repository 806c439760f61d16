#include "corvo/sandbox/config_json.hpp"
#include "corvo/sandbox/macos_sandbox.hpp"
#include "corvo/sandbox/text.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <cstdlib>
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

WriteLists make_write_lists(const SandboxConfig& config) {
    WriteLists lists;
    for (const auto& rule : config.permission) {
        if (rule.kind == PermissionKind::file_inherit_user) lists.inherit.push_back(canonical_or_given(rule.value));
        if (rule.kind == PermissionKind::file_read_only) lists.read_only.push_back(canonical_or_given(rule.value));
    }
    return lists;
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
    for (const auto& message : messages) {
        if (auto path = match_denial(message)) report.resources.push_back(FileWrite{std::move(*path)});
    }
    return report;
}

}  // namespace corvo::sandbox
