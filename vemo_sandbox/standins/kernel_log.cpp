/*
 * Carries denial records from one run to the log reader through files in a per-user folder, and
 * selects among them with predicates. A run builds its records and publishes them as one file of
 * JSON lines; the reader parses its predicate once and then tests each record it loads against the
 * resulting conditions. The functions share no memory, so the folder and the file names are the
 * only link between the two processes.
 */
#include "kernel_log.hpp"

#include "corvo/base/env.hpp"
#include "corvo/sandbox/text.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvo::vemo_sandbox::standin {

namespace json = boost::json;

std::expected<std::filesystem::path, std::string> kernel_log_dir(bool create) {
    auto tmp = corvo::base::read_env_bytes(corvo::base::env::tmpdir);
    // A relative TMPDIR is ignored along with an unset one: processes with different working
    // folders would otherwise look for the folder in different places.
    std::filesystem::path base = tmp && tmp->starts_with('/') ? *tmp : std::string("/tmp");
    auto dir = base / fmt::format("vemo-sandbox-kernel-log-{}", ::getuid());
    // EEXIST is no failure, since an earlier run may have made the folder; whether it may be used
    // is decided by the checks below, which also run when nothing was created.
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), sandbox::os_error_text(errno)));
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link of this name fails the S_ISDIR test instead
    // of leading to its target.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sandbox::os_error_text(errno));
    // The mask picks the group and other bits: 0700 gives 0 and passes, 0755 gives 0055 and is
    // refused. The parent may be the shared /tmp, where another user could own this name.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
        return std::unexpected(fmt::format("{} is not a private folder of this user", dir.string()));
    }
    return dir;
}

json::object kernel_record(std::string_view event_message, int pid) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Keeps only the part below one second, which strftime cannot print; 1234 microseconds become
    // ".001234" through the six-digit padding below.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    json::object record;
    record["timestamp"] = fmt::format("{}.{:06}", stamp, micros);
    record["messageType"] = "Error";
    record["eventType"] = "logEvent";
    record["process"] = "kernel";
    record["processID"] = 0;
    record["senderImagePath"] = "/System/Library/Extensions/Sandbox.kext/Contents/MacOS/Sandbox";
    record["subsystem"] = "";
    record["category"] = "";
    // The caller's pid goes here, because the record speaks for the kernel, whose processID is 0.
    record["threadID"] = pid;
    // A Linux path in the message may hold any bytes, while json::parse on the reading side
    // rejects a line that is not valid UTF-8.
    record["eventMessage"] = sandbox::utf8_lossy(event_message);
    return record;
}

// With no records it returns before touching the folder. On failure the partial file is unlinked,
// so either the complete file appears or an error is returned.
std::expected<void, std::string> publish_records(const std::vector<json::object>& records) {
    if (records.empty()) return {};
    auto dir = kernel_log_dir(true);
    if (!dir) return std::unexpected(dir.error());
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::string name = fmt::format("{}-{}", ::getpid(), nanos);
    auto temp = *dir / (name + ".part");
    // The reader takes only names that end in .jsonl and remembers each name at first sight, so a
    // file visible before it was complete would not be read again.
    auto final_path = *dir / (name + ".jsonl");
    std::string text;
    for (const auto& record : records) text += json::serialize(record) + "\n";
    // O_EXCL makes the open fail when the name already exists, rather than writing into another
    // file.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(sandbox::os_error_text(errno));
    std::string_view rest = text;
    while (!rest.empty()) {
        // write may take only part of the data; the loop goes on with what is left.
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close and unlink may change errno.
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return std::unexpected(sandbox::os_error_text(err));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Both names lie in one folder, so the rename is a single atomic step.
    if (::rename(temp.c_str(), final_path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(sandbox::os_error_text(err));
    }
    return {};
}

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Works in two passes: the first splits the text into tokens and notes in `quoted`, index for
// index, which were strings; the second reads groups of three joined by AND. For `a == "x" && b
// CONTAINS "y"` there are seven tokens, and k goes 0, 3, 4, 7.
std::expected<std::vector<Condition>, std::string> parse_predicate(std::string_view text) {
    std::vector<std::string> tokens;
    std::vector<bool> quoted;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::string value;
            ++i;
            while (i < text.size() && text[i] != c) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the string.
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i++];
            }
            if (i >= text.size()) return std::unexpected("unterminated string in predicate");
            ++i;
            tokens.push_back(std::move(value));
            quoted.push_back(true);
            continue;
        }
        if (c == '=' || c == '!') {
            if (i + 1 < text.size() && text[i + 1] == '=') {
                tokens.emplace_back(text.substr(i, 2));
                i += 2;
            } else {
                tokens.emplace_back(1, '=');
                ++i;
            }
            quoted.push_back(false);
            continue;
        }
        // Becomes the word AND, so the second pass knows a single join.
        if (c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
            tokens.emplace_back("AND");
            quoted.push_back(false);
            i += 2;
            continue;
        }
        // The first character is none of those that end a word, as they were handled above, so
        // each pass moves i forward. `a=="x"` splits without spaces.
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '"' &&
               text[i] != '\'' && text[i] != '=' && text[i] != '!') {
            ++i;
        }
        tokens.emplace_back(text.substr(start, i - start));
        quoted.push_back(false);
    }

    std::vector<Condition> conditions;
    std::size_t k = 0;
    while (k < tokens.size()) {
        if (k + 2 >= tokens.size()) return std::unexpected("incomplete predicate");
        if (quoted[k] || !quoted[k + 2]) return std::unexpected(fmt::format("unsupported predicate near '{}'", tokens[k]));
        // A quoted operator becomes an empty string, which the check below refuses; upper-casing
        // lets `contains` work and gives matches() the exact spellings it compares.
        std::string op = quoted[k + 1] ? std::string() : upper(tokens[k + 1]);
        if (op == "=") op = "==";
        if (op != "==" && op != "!=" && op != "CONTAINS" && op != "BEGINSWITH" && op != "ENDSWITH") {
            return std::unexpected(fmt::format("unsupported operator '{}'", tokens[k + 1]));
        }
        conditions.push_back({tokens[k], op, tokens[k + 2]});
        k += 3;
        if (k == tokens.size()) break;
        if (quoted[k] || upper(tokens[k]) != "AND") return std::unexpected("only AND joins conditions");
        ++k;
        if (k == tokens.size()) return std::unexpected("incomplete predicate");
    }
    // Reached with no conditions only when the text was blank.
    if (conditions.empty()) return std::unexpected("empty predicate");
    return conditions;
}

// Every condition must hold, so an empty predicate accepts any record.
bool matches(const std::vector<Condition>& predicate, const json::object& record) {
    for (const auto& condition : predicate) {
        const json::value* field = record.if_contains(condition.field);
        std::string value;
        if (field != nullptr && field->is_string()) {
            value = field->get_string();
        } else if (field != nullptr) {
            // Other JSON types are compared by their serialized text: processID 0 equals the value
            // "0".
            value = json::serialize(*field);
        }
        bool ok = false;
        if (condition.op == "==") ok = field != nullptr && value == condition.value;
        // A missing field counts as different, whereas == needs the field to exist.
        if (condition.op == "!=") ok = field == nullptr || value != condition.value;
        if (condition.op == "CONTAINS") ok = value.find(condition.value) != std::string::npos;
        if (condition.op == "BEGINSWITH") ok = value.starts_with(condition.value);
        if (condition.op == "ENDSWITH") ok = value.ends_with(condition.value);
        if (!ok) return false;
    }
    return true;
}

}  // namespace corvo::vemo_sandbox::standin
