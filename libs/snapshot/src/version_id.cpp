/*
 * Renders a version id as a tag or as a debug string, and reduces a path to one spelling. Both
 * renderings dispatch on the id's alternative with std::visit, so an alternative added to
 * VersionId needs an overload in Tag and in Debug before this compiles. Four of the tags are built
 * only from ids held in the value, while a user operation's tag comes from the clock.
 */
#include "corvo/snapshot/v2/records.hpp"

#include <fmt/format.h>

#include <ctime>

namespace corvo::snapshot::v2 {

std::string user_operation_tag(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(at.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(floor<std::chrono::seconds>(ms).count());
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // A count before 1970 has a negative remainder in C++, so it is shifted back into 0..999 to
    // match the floored seconds: -1 ms is second -1 and millisecond 999.
    const long long millis = ((ms.count() % 1000) + 1000) % 1000;
    return fmt::format("user-{:04}{:02}{:02}.{:02}{:02}{:02}.{:03}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

std::string chain_start_tag(const std::string& chain_id) { return "chain-start-" + chain_id; }

std::string to_tag(const VersionId& id) {
    struct Tag {
        // Reads the clock on each call, so two calls for the same id can give different tags;
        // whoever needs the tag again has to keep the string.
        std::string operator()(const version::UserOperation&) const {
            return user_operation_tag(std::chrono::system_clock::now());
        }
        std::string operator()(const version::ToolCall& v) const {
            return "toolcall-" + v.message_id + "-" + v.toolcall_id;
        }
        std::string operator()(const version::BeforeChatTurn& v) const { return "before-chat-turn-" + v.message_id; }
        std::string operator()(const version::AfterChatTurn& v) const { return "after-chat-turn-" + v.message_id; }
        std::string operator()(const version::ChainStart& v) const { return chain_start_tag(v.session_id); }
    };
    return std::visit(Tag{}, id);
}

namespace {

// Only quotes and backslashes are escaped; other bytes, newlines included, pass through unchanged.
std::string debug_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string debug_form(const VersionId& id) {
    struct Debug {
        std::string operator()(const version::UserOperation&) const { return "UserOperation"; }
        std::string operator()(const version::ToolCall& v) const {
            return "ToolCall { message_id: " + debug_text(v.message_id) + ", toolcall_id: " + debug_text(v.toolcall_id) + " }";
        }
        std::string operator()(const version::BeforeChatTurn& v) const {
            return "BeforeChatTurn { message_id: " + debug_text(v.message_id) + " }";
        }
        std::string operator()(const version::AfterChatTurn& v) const {
            return "AfterChatTurn { message_id: " + debug_text(v.message_id) + " }";
        }
        std::string operator()(const version::ChainStart& v) const {
            return "ChainStart { session_id: " + debug_text(v.session_id) + " }";
        }
    };
    return std::visit(Debug{}, id);
}

std::string debug_form(const std::optional<VersionId>& id) { return id ? "Some(" + debug_form(*id) + ")" : "None"; }

// Works on the text alone. Empty and "." parts vanish but ".." stays: "/w//a/./../b/" becomes
// "/w/a/../b".
std::string path_key(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    if (path.starts_with('/')) out += '/';
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const auto part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            // Here out ends in '/' only right after the leading slash of an absolute path, which
            // must not be doubled.
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        i = j + 1;
    }
    return out;
}

}  // namespace corvo::snapshot::v2
