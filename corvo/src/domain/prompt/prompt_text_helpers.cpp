/*
 * Maps locale codes to English language names through a fixed table, and joins rules into one text
 * that stops before it would exceed a byte limit.
 */
#include "domain/prompt/prompt_text_helpers.hpp"

#include <array>
#include <utility>

namespace corvo::prompt {

namespace {

// Locale codes are ASCII; lower-casing other characters cannot make them match a table entry.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Keys must be lower case, since the code is lowered before the comparison. The size must match
// the number of rows: spare slots would hold empty keys, and an empty code would match one instead
// of reaching the fallback.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> language_names = {{
    {"en", "English"},   {"en-us", "English"}, {"zh-cn", "Chinese"},  {"zh-tw", "Chinese (Traditional)"},
    {"fr", "French"},    {"fr-fr", "French"},  {"de", "German"},      {"de-de", "German"},
    {"it", "Italian"},   {"it-it", "Italian"}, {"es", "Spanish"},     {"es-es", "Spanish"},
    {"ja", "Japanese"},  {"ja-jp", "Japanese"}, {"ko", "Korean"},     {"ko-kr", "Korean"},
    {"ru", "Russian"},   {"ru-ru", "Russian"}, {"pt-br", "Portuguese (Brazil)"}, {"tr", "Turkish"},
    {"tr-tr", "Turkish"}, {"pl", "Polish"},    {"pl-pl", "Polish"},   {"cs", "Czech"},
    {"cs-cz", "Czech"},  {"hu", "Hungarian"},  {"hu-hu", "Hungarian"},
}};

}  // namespace

std::string language_name_for_locale(std::string_view code, std::string_view fallback) {
    auto lower = ascii_lower(code);
    for (const auto& [key, name] : language_names)
        if (lower == key) return std::string(name);
    // Returns the code in its original case, so "pt-PT" stays "pt-PT".
    return code.empty() ? std::string(fallback) : std::string(code);
}

RuleListText render_rule_list(const std::vector<RuleText>& rules, std::size_t limit, bool with_content,
                              bool with_header) {
    RuleListText out;
    std::size_t total = 0;
    for (const auto& rule : rules) {
        std::string header;
        if (with_header) {
            header = "- " + rule.name;
            if (rule.description) header += ": " + *rule.description;
            header += "\n";
        }
        std::string body = with_content ? rule.content + "\n" : std::string();
        // The size is checked before anything is appended, so a rule goes in whole or not at all.
        // With limit 10, rules of 8 bytes each give totals 8 and 16: the first is kept, the second
        // sets truncated.
        total += header.size() + body.size();
        if (total > limit) {
            out.truncated = true;
            break;
        }
        out.text += header;
        out.text += body;
    }
    return out;
}

}  // namespace corvo::prompt
