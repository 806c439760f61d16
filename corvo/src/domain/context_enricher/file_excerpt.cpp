/*
 * Turns file text into an excerpt with a byte limit and adds the workspace rules that apply to the
 * file. read_content_excerpt drives the work: it resolves the limits from the model, lets
 * build_content_excerpt select and format the lines, then spends whatever bytes are left on rules.
 * The rules come from the IDE service, pass through select_attachable_rules, which drops
 * duplicates and asks the rule service about each one, and are then rendered within the budget.
 * Claims gathered during selection travel with the result, and those of rules that did not fit are
 * released before the block is returned.
 */
#include "domain/context_enricher/file_excerpt.hpp"

#include "domain/rules/rule_metadata.hpp"
#include "infrastructure/util/text_helpers.hpp"
#include "infrastructure/util/truncate.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <algorithm>
#include <deque>
#include <set>

namespace corvo::context_enricher {
namespace {

// Counted in characters, not bytes, and applied to each line separately from the byte limit on the
// whole selection.
constexpr std::size_t max_line_chars = 2000;
constexpr std::string_view requestable_open =
    "<agent_requestable_workspace_rules description=\"These are workspace-level rules that the agent should "
    "follow. They can request the full details of the rule with the Read tool.\">\n";
constexpr std::string_view requestable_close = "</agent_requestable_workspace_rules>";

// Gives the width of the line number column. Zero counts as one digit, and 10 gives 2 after a
// single division.
std::size_t decimal_digits(std::int64_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

// The largest prefix that ends on a character boundary and has at most `max_bytes` bytes.
std::string_view cut_at_char_boundary(std::string_view text, std::uint64_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // The text is longer than max_bytes here, so text[end] is a valid index. Stepping back over
    // UTF-8 continuation bytes keeps a character from being split: an "a" followed by a two-byte
    // character, cut at 2, yields just "a".
    std::size_t end = static_cast<std::size_t>(max_bytes);
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

// Each setting is overridden on its own, so a model that sets only one of them keeps the defaults
// for the rest. A null model or one without extra config gets all the defaults.
ReadSettings read_settings(const model::CustomModel* model) {
    ReadSettings settings;
    if (!model || !model->extra_config) return settings;
    const auto& config = *model->extra_config;
    settings.max_content_bytes = config.v3_read_max_content_byte_size.value_or(settings.max_content_bytes);
    settings.enable_truncation = config.v3_read_enable_truncation.value_or(settings.enable_truncation);
    settings.number_lines = config.v3_padding_line_num_before_line_content.value_or(settings.number_lines);
    return settings;
}

// The returned views point into content, which must outlive them. A final newline does not produce
// an extra empty line: "a\n" gives one line, "a\n\n" gives two. Empty content gives none.
std::vector<std::string_view> split_content_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        std::string_view line = content.substr(start, end - start);
        // The carriage return is dropped only as part of a CRLF ending; a last line without a
        // newline keeps its own.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::expected<ExcerptBody, std::string> build_content_excerpt(std::string_view content,
                                                              std::optional<std::int32_t> offset,
                                                              std::optional<std::int32_t> limit,
                                                              const ReadSettings& settings) {
    const auto lines = split_content_lines(content);
    // 64-bit throughout: offsets near the 32-bit limit must not wrap.
    const std::int64_t n = static_cast<std::int64_t>(lines.size());
    const std::int64_t s = offset && *offset >= 2 ? *offset : 1;
    // Empty content also ends here, because s is at least 1 while n is 0. The reminder is returned
    // as ordinary text, not as an error, with rules switched off.
    if (s > n) {
        return ExcerptBody{"<system-reminder>\nWarning: the file exists but is shorter than the provided offset (" +
                               std::to_string(s) + "). The file has " + std::to_string(n) +
                               " lines.\n</system-reminder>",
                           false};
    }
    // No limit means everything up to the end, and a limit below 1 still selects one line.
    const std::int64_t l = !limit ? n : (*limit < 2 ? 1 : *limit);
    const std::int64_t e = std::min(s - 1 + l, n);
    if (e < s - 1) {
        return ExcerptBody{"<system-reminder>\nError: Invalid range (start=" + std::to_string(s) +
                               ", end=" + std::to_string(e) + "). File has " + std::to_string(n) +
                               " lines.\n</system-reminder>",
                           false};
    }

    const std::uint64_t max_bytes = settings.max_content_bytes;
    // Measures the selection before any line is shortened, plus a newline for each line. It is
    // used only in the error message; the limit itself is checked against count.
    std::uint64_t selection_bytes = 0;
    for (std::int64_t i = s - 1; i < e; ++i) selection_bytes += lines[static_cast<std::size_t>(i)].size() + 1;

    // The kept lines stay separate: joining and splitting them again would lose an empty last line
    // and a carriage return that ends a line.
    std::vector<std::string_view> kept;
    // Owns the shortened lines that kept points to. A deque leaves existing elements in place when
    // it grows at the back; a vector could move them and leave the views dangling.
    std::deque<std::string> shortened;
    std::uint64_t count = 0;
    bool stopped = false;
    for (std::int64_t i = s - 1; i < e; ++i) {
        std::string_view line = lines[static_cast<std::size_t>(i)];
        // A cheap test first: a character takes at least one byte, so a line within 2000 bytes
        // cannot exceed 2000 characters and need not be counted.
        if (line.size() > max_line_chars) {
            const std::size_t chars = util::count_chars(line);
            if (chars > max_line_chars) {
                shortened.emplace_back(util::truncate_chars(line, max_line_chars));
                // The marker must be appended before line is pointed at the string, as appending
                // may reallocate it. A line of 2500 characters reports 500 omitted.
                shortened.back() += "[... " + std::to_string(chars - max_line_chars) + " chars omitted ...]";
                line = shortened.back();
            }
        }
        // count is the size of the kept lines joined by newlines, after shortening, without line
        // numbers or headers. With a limit of 10, lines of 4, 4 and 1 bytes count 4, 9 and 11, so
        // the third one stops the loop.
        count += kept.empty() ? line.size() : line.size() + 1;
        if (count > max_bytes) {
            stopped = true;
            // When even the first line is too big, a part of it is kept so that the excerpt still
            // shows something.
            if (kept.empty()) kept.push_back(cut_at_char_boundary(line, max_bytes));
            break;
        }
        kept.push_back(line);
    }
    // The number of the last kept line, which may be less than e after an early stop. It sets the
    // width of the number column.
    const std::int64_t last_line = s + static_cast<std::int64_t>(kept.size()) - 1;

    if (stopped && !settings.enable_truncation) {
        return std::unexpected("Failed to read file: selected content size (" + std::to_string(selection_bytes / 1024) +
                               "KB) exceeds the limit of " + std::to_string(max_bytes / 1024) +
                               "KB. Please use offset and limit parameters to read specific portions of the file, "
                               "or use the Grep tool to search for specific content.");
    }

    std::string body;
    // Room for each line's number, the three-byte arrow and a newline, plus 64 bytes for a header.
    // count can be past the limit after a stop, hence the min.
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, max_bytes)) +
                 kept.size() * (decimal_digits(last_line) + 4) + 64);
    if (settings.number_lines) {
        const std::size_t width = decimal_digits(last_line);
        char number[32];
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i) body += '\n';
            const std::int64_t line_no = s + static_cast<std::int64_t>(i);
            const std::size_t digits = decimal_digits(line_no);
            if (digits < width) body.append(width - digits, ' ');
            int len = std::snprintf(number, sizeof number, "%lld", static_cast<long long>(line_no));
            body.append(number, static_cast<std::size_t>(len));
            body += "\u2192";
            body.append(kept[i]);
        }
    } else {
        body = "Content from line " + std::to_string(s) + " to line " + std::to_string(e) + ":";
        for (auto line : kept) {
            body += '\n';
            body.append(line);
        }
    }

    if (stopped) {
        const std::string kb = std::to_string(max_bytes / 1024);
        // A truncated excerpt disallows rules, as the byte limit is already used up.
        return ExcerptBody{"File content truncated due to size limit (" + kb + "KB). First " + kb +
                               "KB included below:\n\n" + body,
                           false};
    }
    return ExcerptBody{std::move(body), true};
}

// Metadata that cannot be decoded is treated like absent metadata, so the rule stays usable, just
// without globs or description.
ParsedRuleMetadata parse_rule_metadata(const std::optional<boost::json::value>& metadata) {
    ParsedRuleMetadata out;
    if (!metadata) return out;
    auto decoded = json::from_value<rules::RuleMetadata>(*metadata);
    if (!decoded) return out;
    if (decoded->globs) out.globs = *decoded->globs;
    out.description = decoded->description;
    return out;
}

// claims is held by reference across suspensions, so the caller must keep it alive until this
// coroutine finishes. A path is claimed only if its rule is also put in the result, which lets the
// caller find every claim through the returned list.
boost::asio::awaitable<std::vector<AttachableRule>> select_attachable_rules(
    std::vector<RuleDetail> details, chat::AgentContext context,
    std::shared_ptr<rules::RuleService> rule_service, std::string message_id, RuleClaims& claims) {
    std::vector<AttachableRule> kept;
    std::set<std::string> seen;
    for (const auto& detail : details) {
        std::string trimmed(util::trimmed_ascii_space(detail.file_path));
        // Duplicates are detected on the trimmed path and the first one wins, even if it is then
        // refused. The path passed on is the untrimmed original.
        if (trimmed.empty() || !seen.insert(trimmed).second) continue;
        const rules::RuleApplyMode mode = rules::rule_apply_mode_from_text(detail.mode);
        auto metadata = parse_rule_metadata(detail.metadata);
        if (context.chat_session_id && rule_service) {
            std::string session_id = *context.chat_session_id;
            std::optional<std::string> run_id = context.agent_run_id;
            // Read before the call, because run_id is moved away in the argument list.
            const bool has_run = run_id.has_value();
            std::string rule_path = detail.file_path;
            std::optional<std::string> asking_message_id;
            if (!message_id.empty()) asking_message_id = message_id;
            auto decision = co_await rule_service->should_attach_rule(std::move(session_id), std::move(run_id), has_run,
                                                                      std::move(rule_path), std::move(asking_message_id));
            // Only an explicit no drops the rule. Without a decision the rule is kept but not
            // claimed.
            if (decision && !*decision) continue;
            if (decision) claims.add(detail.file_path);
        }
        kept.push_back({detail.file_path, detail.content, std::move(metadata.globs), std::move(metadata.description), mode});
    }
    co_return kept;
}

boost::asio::awaitable<RulesBlock> Read::collect_matching_rules_for_file(EnricherServices services,
                                                                         chat::AgentContext context,
                                                                         std::string file_path,
                                                                         std::string message_id,
                                                                         chat::SharedCustomModel model,
                                                                         std::uint64_t budget) {
    RulesBlock block;
    std::shared_ptr<rules::RuleService> rule_service;
    if (services.rules) rule_service = services.rules->rule_service(context.project_id.value_or(""));

    if (!services.ide) co_return block;
    std::string target = file_path;
    auto details = co_await services.ide->get_rules_details(context, std::move(target));
    if (!details) {
        CORVO_LOG_WARN("[Read::collect_matching_rules_for_file] getRulesDetails on-demand failed for {}: {}", file_path,
                       details.error());
        co_return block;
    }

    // Must be set before the selection, which adds its claims to this object.
    block.claims = RuleClaims(rule_service, message_id);
    auto kept = co_await select_attachable_rules(*details, context, rule_service, message_id, block.claims);
    if (kept.empty()) co_return block;

    std::optional<std::vector<branding::MbRule>> mask;
    std::string config_name = model ? model->config_name : std::string();
    mask = co_await load_mask_rules(services.mask_config.get(), std::move(config_name));

    std::string& text = block.text;
    bool first = true;
    for (const auto& rule : kept) {
        // Rules in this mode do not have their content included; the second loop lists them by
        // path and description.
        if (rule.mode == rules::RuleApplyMode::model_decision) continue;
        std::string globs_line;
        if (!rule.globs.empty()) {
            globs_line = "Globs: ";
            for (std::size_t i = 0; i < rule.globs.size(); ++i) {
                if (i) globs_line += ", ";
                globs_line += rule.globs[i];
            }
            globs_line += "\n";
        }
        std::string piece = first ? "Rules relevant to this file:\n\n" : "\n\n";
        piece += "Rule Name: " + masked(rule.path, mask) + "\n" + globs_line + "\n```\n" + rule.content + "\n```";
        // Stops at the first rule that does not fit, so later, smaller ones are not tried and the
        // order is kept. The size tested includes the heading or separator.
        if (text.size() + piece.size() > budget) break;
        text += piece;
        block.attached_paths.push_back(rule.path);
        first = false;
    }

    std::string list;
    std::vector<std::string> requestable_paths;
    for (const auto& rule : kept) {
        if (rule.mode != rules::RuleApplyMode::model_decision) continue;
        list += "- " + masked(rule.path, mask) + ": " + rule.description.value_or("") + "\n";
        requestable_paths.push_back(rule.path);
    }
    // The list goes in whole or not at all. It is still tried after the loop above stopped early,
    // since it may be short enough. The heading is written here if no rule was added before.
    if (!requestable_paths.empty()) {
        std::string piece = first ? "Rules relevant to this file:\n\n" : "\n\n";
        piece += requestable_open;
        piece += list;
        piece += requestable_close;
        if (text.size() + piece.size() <= budget) {
            text += piece;
            for (auto& path : requestable_paths) block.attached_paths.push_back(std::move(path));
        }
    }
    // The rules claimed for the message that the budget left out are not recorded: their claims end.
    std::vector<std::string> dropped;
    // Compares what was selected with what was written, covering both full rules and the
    // requestable list.
    for (const auto& rule : kept)
        if (std::find(block.attached_paths.begin(), block.attached_paths.end(), rule.path) == block.attached_paths.end())
            dropped.push_back(rule.path);
    block.claims.release(dropped);
    co_return block;
}

boost::asio::awaitable<std::expected<Excerpt, std::string>> read_content_excerpt(EnricherServices services,
                                                                                 ExcerptRequest request) {
    const ReadSettings settings = read_settings(request.model.get());
    auto body = build_content_excerpt(request.content, request.offset, request.limit, settings);
    if (!body) co_return std::unexpected(std::move(body.error()));
    Excerpt excerpt{std::move(body->text), {}, {}};
    if (!body->rules_allowed || !request.collect_rules || !request.agent_context) co_return excerpt;
    // Line numbers and headers are not part of the limit checked in build_content_excerpt, so the
    // finished text can reach or pass it. Returning here also keeps the unsigned subtraction below
    // from wrapping.
    if (settings.max_content_bytes <= excerpt.text.size()) co_return excerpt;
    const std::uint64_t budget = settings.max_content_bytes - excerpt.text.size();
    std::string file_path = request.file_path;
    std::string message_id = request.message_id;
    chat::SharedCustomModel model = request.model;
    auto block = co_await Read::collect_matching_rules_for_file(services, *request.agent_context, std::move(file_path),
                                                                std::move(message_id), std::move(model), budget);
    if (!block.text.empty()) {
        excerpt.text += "\n\n";
        excerpt.text += block.text;
    }
    // Paths and claims are handed over even when the text is empty, so the caller holds the claims
    // from here on.
    excerpt.attached_rule_paths = std::move(block.attached_paths);
    excerpt.rule_claims = std::move(block.claims);
    co_return excerpt;
}

}  // namespace corvo::context_enricher
