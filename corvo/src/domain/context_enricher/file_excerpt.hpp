#pragma once
// A file's text in the shape the Read tool gives it: a range of lines, capped in bytes, each line
// numbered, followed by the project rules the IDE says apply to the file. The mentioned-file step
// of the enricher and the v3 Read tool share these routines.

#include "domain/records/chat/agent_context.hpp"
#include "domain/context_enricher/enricher_services.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/rules/rule_index.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::context_enricher {

// The Read settings of a model's extra configuration.
struct ReadSettings {
    std::uint64_t max_content_bytes = 131072;  // v3_read_max_content_byte_size
    bool enable_truncation = false;            // v3_read_enable_truncation
    bool number_lines = true;                  // v3_padding_line_num_before_line_content
};
ReadSettings read_settings(const model::CustomModel* model);

// The lines of a text: each ends at a line feed, a carriage return before it dropped; a final
// line feed starts no further line.
std::vector<std::string_view> split_content_lines(std::string_view content);

// The excerpt without rules. `rules_allowed` is false for the warnings and the truncated form;
// `body_bytes` is the excerpt's size when rules may follow.
struct ExcerptBody {
    std::string text;
    bool rules_allowed = false;
};
// Fails, with the text shown to the model, only when the selection is over the byte limit and
// truncation is off.
std::expected<ExcerptBody, std::string> build_content_excerpt(std::string_view content,
                                                              std::optional<std::int32_t> offset,
                                                              std::optional<std::int32_t> limit,
                                                              const ReadSettings& settings);

struct RulesBlock {
    std::string text;
    std::vector<std::string> attached_paths;  // unmasked
    RuleClaims claims;                        // those of the attached paths claimed for the message
};

struct Excerpt {
    std::string text;
    std::vector<std::string> attached_rule_paths;
    // Ended by whoever records the attached rules; released when the excerpt goes unrecorded.
    RuleClaims rule_claims;
};

struct ExcerptRequest {
    std::string file_path;
    std::string_view content;
    std::optional<std::int32_t> offset;
    std::optional<std::int32_t> limit;
    bool collect_rules = true;
    const chat::AgentContext* agent_context = nullptr;
    std::string message_id;
    chat::SharedCustomModel model;
};

struct Read {
    // The rules the IDE names for the file, within `budget` bytes: the relevant ones in full, then
    // the list of rules the agent may ask for. Never fails: a failed IDE request gives no rules.
    static boost::asio::awaitable<RulesBlock> collect_matching_rules_for_file(EnricherServices services,
                                                                              chat::AgentContext context,
                                                                              std::string file_path,
                                                                              std::string message_id,
                                                                              chat::SharedCustomModel model,
                                                                              std::uint64_t budget);
};

boost::asio::awaitable<std::expected<Excerpt, std::string>> read_content_excerpt(EnricherServices services,
                                                                                 ExcerptRequest request);

// A rule detail's apply mode and front matter; front matter that does not decode counts as none.
struct ParsedRuleMetadata {
    std::vector<std::string> globs;
    std::optional<std::string> description;
};
ParsedRuleMetadata parse_rule_metadata(const std::optional<boost::json::value>& metadata);

// A rule the IDE named for a file and the session lets attach.
struct AttachableRule {
    std::string path;
    std::string content;
    std::vector<std::string> globs;
    std::optional<std::string> description;
    rules::RuleApplyMode mode = rules::RuleApplyMode::always_apply;
};

// The IDE's rule details for a file, in order: blank and repeated paths dropped, and, when the turn
// has a session and the project a rule service, the ones the service declines left out. The
// rules the service let this call claim are added to `claims`.
boost::asio::awaitable<std::vector<AttachableRule>> select_attachable_rules(
    std::vector<RuleDetail> details, chat::AgentContext context,
    std::shared_ptr<rules::RuleService> rule_service, std::string message_id, RuleClaims& claims);

}  // namespace corvo::context_enricher
