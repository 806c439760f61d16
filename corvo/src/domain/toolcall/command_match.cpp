#include "domain/toolcall/command_match.hpp"

#include <re2/re2.h>

namespace corvo::toolcall {

namespace {

// "^/(.*)/([gimsuyd]*)$" on the whole entry: the body runs to the last "/" followed only by flags.
bool split_literal(std::string_view entry, std::string& body, std::string& flags) {
    if (entry.size() < 2 || entry[0] != '/') return false;
    for (std::size_t slash = entry.size(); slash-- > 1;) {
        if (entry[slash] != '/') continue;
        auto tail = entry.substr(slash + 1);
        if (tail.find_first_not_of("gimsuyd") != std::string_view::npos) return false;
        body = std::string(entry.substr(1, slash - 1));
        flags = std::string(tail);
        return body.find('\n') == std::string::npos;
    }
    return false;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (unsigned char c : text) {
        if (is_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

}  // namespace

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string> extract_red_list_command_names(const std::vector<std::string>& red_list) {
    static const RE2 leading_name("^([a-zA-Z_][a-zA-Z0-9_\\-]*)");
    auto name_at_start = [](const std::string& s) -> std::optional<std::string> {
        std::string name;
        if (RE2::PartialMatch(s, leading_name, &name)) return name;
        return std::nullopt;
    };
    std::vector<std::string> out;
    for (const auto& entry : red_list) {
        std::string body, flags;
        if (!split_literal(entry, body, flags)) {
            auto w = words(entry);
            std::string taken = w.empty() ? entry : w.front();
            if (!taken.empty()) out.push_back(std::move(taken));
            continue;
        }
        std::size_t carets = body.find_first_not_of('^');
        body.erase(0, carets == std::string::npos ? body.size() : carets);
        for (bool changed = true; changed;) {
            changed = false;
            for (std::string_view group : {"(?i)", "(?m)", "(?s)"})
                while (body.starts_with(group)) {
                    body.erase(0, group.size());
                    changed = true;
                }
        }
        if (body.starts_with('(')) {
            auto close = body.find(')');
            if (close != std::string::npos && close > 1) {
                std::string inner = body.substr(1, close - 1);
                std::size_t start = 0;
                for (;;) {
                    auto bar = inner.find('|', start);
                    std::string piece = inner.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
                    if (auto n = name_at_start(piece)) out.push_back(std::move(*n));
                    if (bar == std::string::npos) break;
                    start = bar + 1;
                }
                continue;
            }
        }
        if (auto n = name_at_start(body)) out.push_back(std::move(*n));
    }
    return out;
}

}  // namespace corvo::toolcall
