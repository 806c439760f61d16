/*
 * Turns request data into the small texts and values the enricher's steps need: a joined text, a
 * hashed folder path, a formatted date, parsed flags and counts, and a name test. The functions
 * share no mutable state and stand alone, except that the date function passes its broken-down
 * time to a buffer-growing wrapper round strftime. The flag and count readers report bad input as
 * nothing instead of throwing; the date function throws when neither local nor UTC time can be
 * had.
 */
#include "domain/context_enricher/enricher_helpers.hpp"

#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace corvo::context_enricher {
namespace {

// strftime reports 0 both for a buffer too small and for an empty result: grow a few times, then
// take the empty result.
std::string format_tm(const std::tm& tm, std::string_view pattern) {
    if (pattern.empty()) return {};
    const std::string format(pattern);
    std::string buffer;
    // A 10-byte pattern tries 208, 832, 3328 bytes and so on while the size is at most 1 MiB, so a
    // pattern that expands to nothing ends the loop instead of growing the buffer for ever.
    for (std::size_t size = 128 + pattern.size() * 8; size <= (std::size_t{1} << 20); size *= 4) {
        buffer.resize(size);
        std::size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &tm);
        if (n > 0) {
            buffer.resize(n);
            return buffer;
        }
    }
    return {};
}

constexpr std::string_view wiki_agent_names[] = {
    "generate_revavedu",
    "update_revavedu",
    "generate_revavedu_dsl_internal",
    "update_revavedu_dsl_internal",
    "GenerateRevaveduLocalDSL",
    "UpdateRevaveduLocalDSL",
};

}  // namespace

std::string content_check_text(const std::map<std::string, std::string>& variables, const Context& context) {
    std::string out;
    bool first = true;
    // The flag, not the emptiness of `out`, decides on the separator: an empty first part followed
    // by "x" gives a newline and then "x".
    auto part = [&](std::string_view text) {
        if (!first) out += '\n';
        first = false;
        out += text;
    };
    if (auto it = variables.find("input"); it != variables.end()) part(it->second);
    if (context.current_file && !context.current_file->content.empty()) part(context.current_file->content);
    for (const auto& file : context.hash_files)
        if (file.content) part(*file.content);
    for (const auto& snippet : context.selected_code_snippets) part(snippet.content);
    for (const auto& selection : context.terminal_selections) {
        std::string lines;
        for (std::size_t i = 0; i < selection.selection_lines.size(); ++i) {
            if (i) lines += '\n';
            lines += selection.selection_lines[i];
        }
        part(lines);
    }
    return out;
}

std::filesystem::path revavedu_diff_cache_dir(const std::filesystem::path& base, std::string_view workspace_path) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(workspace_path.data()), workspace_path.size(), digest.data());
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    for (std::size_t i = 0; i < 8; ++i) {
        // High half first, so byte 0x0A gives "0a"; eight bytes make a 16-character name.
        name += hex[digest[i] >> 4];
        name += hex[digest[i] & 0x0F];
    }
    return base / "revavedu" / "revavedu_diff_cache" / name;
}

std::string format_local_now(std::string_view pattern) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm)) return format_tm(tm, pattern);
    if (gmtime_r(&now, &tm)) return format_tm(tm, pattern);
    throw std::runtime_error("the current time cannot be formatted");
}

std::optional<bool> flag_from_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (*text == "true") return true;
    if (*text == "false") return false;
    return std::nullopt;
}

std::optional<std::uint64_t> count_from_text(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    // One sign is dropped, so "+5" reads as 5, while "++5" fails the digit loop and "+" alone
    // leaves nothing to read.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits alone can still overflow: 18446744073709551616 is one above the 64-bit maximum and
    // gives nothing.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_wiki_related_agent(std::string_view agent_name) {
    for (auto name : wiki_agent_names)
        if (agent_name == name) return true;
    return false;
}

}  // namespace corvo::context_enricher
