/*
 * Turns an edit plan into SEARCH/REPLACE pairs and resolves such pairs against a file text.
 * Parsing collects marker lines by kind and pairs them by index. Both resolvers then walk the
 * blocks in order over one working text, so a later block sees what earlier ones changed. A block
 * that cannot be placed adds an error text and the walk goes on, which lets one pass report all
 * failures. Any error at the end discards the edited text, so a caller gets either the full result
 * or the errors.
 */
#include "domain/apply/edit_blocks.hpp"

#include "domain/apply/text_searcher.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <re2/re2.h>

#include <boost/json/object.hpp>

#include <fmt/format.h>

namespace corvo::apply {

namespace {

// White space as the grammar means it: every Unicode White_Space character.
#define CORVO_APPLY_WS R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

// The + binds to the last bracket, so three or more are accepted, and white space must stand
// before SEARCH. The pattern is compiled once, on first use.
const RE2& search_marker() {
    static const RE2 re("^<<<+" CORVO_APPLY_WS "+SEARCH$");
    return re;
}
// Needs at least four equals signs: "===" stays ordinary text, "====" splits.
const RE2& split_marker() {
    static const RE2 re("^====+$");
    return re;
}
const RE2& replace_marker() {
    static const RE2 re("^>>>+" CORVO_APPLY_WS "+REPLACE$");
    return re;
}

// Joins the half-open range [from, to) without a final line feed. An empty range gives "", and so
// does a range holding one blank line.
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

ApplyError plan_error(std::string message) { return ApplyError::invalid_data("edit_plan", std::move(message), 400); }

}  // namespace

// Fails as a whole on the first broken rule; no partial list of blocks is returned. Text outside
// the marker triples is ignored.
std::expected<EditBlocks, ApplyError> parse_search_replace_blocks(std::string plan) {
    std::vector<std::string_view> lines;
    // The collected lines are views into plan, which lives until the function returns; join_lines
    // copies them into the blocks.
    std::string_view rest(plan);
    while (true) {
        auto nl = rest.find('\n');
        // With no line feed left, substr takes the rest, so the last line is stored before the
        // loop ends. "a\n" gives "a" and "".
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::vector<std::size_t> searches, splits, replaces;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the marker test uses the trimmed view. The stored lines keep their indentation and
        // any carriage return, since SEARCH text has to match the file exactly.
        std::string_view t = trim_unicode(lines[i]);
        re2::StringPiece piece(t.data(), t.size());
        if (RE2::FullMatch(piece, search_marker())) searches.push_back(i);
        else if (RE2::FullMatch(piece, split_marker())) splits.push_back(i);
        else if (RE2::FullMatch(piece, replace_marker())) replaces.push_back(i);
    }
    if (searches.empty() || splits.empty() || replaces.empty())
        return std::unexpected(plan_error("search or replace or split label not found"));
    // Equal counts are what makes it valid to use one index for all three lists below.
    if (searches.size() != splits.size() || splits.size() != replaces.size())
        return std::unexpected(plan_error("search and replace label count mismatch"));
    EditBlocks blocks;
    for (std::size_t i = 0; i < searches.size(); ++i) {
        std::size_t s = searches[i], p = splits[i], r = replaces[i];
        if (!(s < p && p < r))
            return std::unexpected(plan_error(fmt::format(
                "invalid search and replace label placement with SEARCH on line {} and REPLACE on line {} and "
                "splitter on line {}",
                s, r, p)));
        blocks.push_back({join_lines(lines, s + 1, p), join_lines(lines, p + 1, r)});
    }
    return blocks;
}

// Puts a carriage return before every line feed, even one that already has it, so callers first
// check that the text holds no CRLF.
std::string crlf_expand(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Changes the first occurrence only. An absent pattern returns the text as it was; an empty one
// matches at position 0, which puts the replacement in front.
std::string replace_first(std::string text, std::string_view pattern, std::string_view replacement) {
    auto pos = text.find(pattern);
    if (pos == std::string::npos) return text;
    text.replace(pos, pattern.size(), replacement);
    return text;
}

std::string not_found_error_text(std::string_view old_str) {
    std::string out = "search content not found in original content, search_content: \n```\n";
    out += old_str;
    out += "\n```";
    return out;
}

std::vector<std::string> not_found_error_texts(const EditBlocks& blocks) {
    std::vector<std::string> out;
    out.reserve(blocks.size());
    for (const auto& b : blocks) out.push_back(not_found_error_text(b.old_str));
    return out;
}

// Picks the blocks whose two texts are byte for byte equal, so applying them exactly would change
// nothing.
EditBlocks not_changed_blocks(const EditBlocks& blocks) {
    EditBlocks out;
    for (const auto& b : blocks)
        if (b.old_str == b.new_str) out.push_back(b);
    return out;
}

boost::json::array blocks_to_prompt_json(const EditBlocks& blocks) {
    boost::json::array out;
    out.reserve(blocks.size());
    for (const auto& b : blocks) out.push_back(boost::json::object{{"old_str", b.old_str}, {"new_str", b.new_str}});
    return out;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += separator;
        out += texts[i];
    }
    return out;
}

std::expected<std::string, ApplyError> resolution_to_apply_result(Resolution resolution) {
    if (resolution) return std::move(*resolution);
    return std::unexpected(ApplyError::system(join_texts(resolution.error(), ",")));
}

std::size_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = 0;
    for (char c : text)
        if (c == '\n') ++n;
    // Counts a last line that has no line feed: "a\nb" and "a\nb\n" both give 2.
    if (text.back() != '\n') ++n;
    return n;
}

Resolution edit_resolver(const chat::AgentContext& context, EditBlocks blocks, std::string content) {
    // Line ends are judged on the content as given, before any block changed it.
    const bool content_has_crlf = content.find("\r\n") != std::string::npos;
    std::vector<std::string> errors;
    for (auto& block : blocks) {
        if (block.old_str.empty()) {
            // An empty SEARCH replaces the whole content. It is accepted only as the sole block,
            // so returning here skips no other block.
            if (blocks.size() < 2) return std::move(block.new_str);
            errors.emplace_back(full_text_write_error);
            continue;
        }
        // The first occurrence wins when the old text appears more than once.
        if (auto pos = content.find(block.old_str); pos != std::string::npos) {
            content.replace(pos, block.old_str.size(), block.new_str);
            report_exact_match(context);
            continue;
        }
        // Retries text written with bare line feeds against CRLF content: "a\nb" is searched as
        // "a\r\nb". Old text without a line feed stays the same and goes on to the text searcher.
        if (content_has_crlf && block.old_str.find("\r\n") == std::string::npos) {
            std::string expanded = crlf_expand(block.old_str);
            if (auto pos = content.find(expanded); pos != std::string::npos) {
                // New text that already has a CRLF goes in untouched, as expanding it would double
                // carriage returns. Otherwise it is expanded so the inserted lines end like the
                // matched ones.
                if (block.new_str.find("\r\n") != std::string::npos)
                    content.replace(pos, expanded.size(), block.new_str);
                else
                    content.replace(pos, expanded.size(), crlf_expand(block.new_str));
                report_exact_match(context);
                continue;
            }
        }
        if (auto found = search_text_with_fallbacks(context, content, block.old_str, block.new_str)) {
            CORVO_LOG_INFO("[edit_resolver] matched={} replacement={}", json::debug_form(found->first),
                           json::debug_form(found->second));
            // The matched text is looked up again because the replacement needs its position. If
            // it is not there, the block falls through to the error below.
            if (auto pos = content.find(found->first); pos != std::string::npos) {
                content.replace(pos, found->first.size(), found->second);
                continue;
            }
        }
        errors.push_back(not_found_error_text(block.old_str));
    }
    if (!errors.empty()) return std::unexpected(std::move(errors));
    return content;
}

std::expected<EditBlocks, std::vector<std::string>> find_replaceable_blocks(const chat::AgentContext& context,
                                                                            EditBlocks blocks,
                                                                            std::string code_before) {
    // Must be read before the next line moves code_before away.
    const bool base_has_crlf = code_before.find("\r\n") != std::string::npos;
    std::string working = std::move(code_before);
    EditBlocks located;
    std::vector<std::string> errors;
    // Applies the pair to the working text so that later blocks are searched in the state they
    // will meet, then records it. The replacement comes first because recording moves both
    // strings. The recorded pairs therefore hold only when applied in the same order.
    auto place = [&](std::string s, std::string r) {
        working = replace_first(std::move(working), s, r);
        located.push_back({std::move(s), std::move(r)});
    };
    for (auto& block : blocks) {
        CORVO_LOG_INFO("[find_replaceable_blocks] search_content={} replace_content={}",
                       json::debug_form(block.old_str), json::debug_form(block.new_str));
        if (block.old_str.empty()) {
            // A lone full text write is recorded with its empty old text and leaves the working
            // text alone.
            if (blocks.size() < 2) located.push_back(block);
            else errors.emplace_back(full_text_write_error);
            continue;
        }
        if (working.find(block.old_str) != std::string::npos) {
            report_exact_match(context);
            place(block.old_str, block.new_str);
            continue;
        }
        if (base_has_crlf && block.old_str.find("\r\n") == std::string::npos) {
            std::string expanded = crlf_expand(block.old_str);
            if (working.find(expanded) != std::string::npos) {
                std::string replacement =
                    block.new_str.find("\r\n") != std::string::npos ? block.new_str : crlf_expand(block.new_str);
                report_exact_match(context);
                // Records the expanded text, not the block's own, because only the CRLF form
                // occurs in the working text.
                place(std::move(expanded), std::move(replacement));
                continue;
            }
        }
        if (auto found = search_text_with_fallbacks(context, working, block.old_str, block.new_str)) {
            CORVO_LOG_INFO("[find_replaceable_blocks] matched={} replacement={}", json::debug_form(found->first),
                           json::debug_form(found->second));
            place(std::move(found->first), std::move(found->second));
            continue;
        }
        errors.push_back(not_found_error_text(block.old_str));
    }
    if (!errors.empty()) return std::unexpected(std::move(errors));
    return located;
}

}  // namespace corvo::apply
