#pragma once
// The enrichment of one plan step before it goes to the agent server: the content check, the base
// variables, the v3 variables and render context, the chat memory and brand masking, and the
// render variables as JSON.

#include "domain/context_enricher/enrichment_steps.hpp"
#include "domain/context_enricher/memory_files.hpp"
#include "domain/context_enricher/render_variables.hpp"
#include "domain/records/agent/agent_definition.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace corvo::context_enricher {

// What the plan step sends as its render context: the variables' JSON text, then the enriched
// context.
struct CloudAgentRenderContext {
    std::string variables;
    EnrichedContext context;
    std::optional<ChatMemoryContext> chat_memory_context;
};
// `variables` first, then the members of the render context, then the enricher's own members
// (left out when absent).
boost::json::object cloud_agent_render_context_json(const CloudAgentRenderContext& render_context);

// The content filter's refusals of a step. The enricher reports a block only: a time-out or an
// error of the check is logged and the step goes on with its content.
struct RuleSyncFailed {
    std::string text;
};
struct ContentBlocked {
    std::string rule_name;
    std::string detail;
};
struct ContentDesensitized {
    std::string rule_name;
};
struct FilterTimeout {
    std::string rule_name;
};
struct FilterError {
    std::string text;
};
struct NoSecurityRules {};
using ContentFilterError =
    std::variant<RuleSyncFailed, ContentBlocked, ContentDesensitized, FilterTimeout, FilterError, NoSecurityRules>;
// "Rule sync failed: <text>", "Content blocked by rule '<rule>', detail: '<detail>'", "Content
// desensitized by rule '<rule>'", "Filter timeout for rule '<rule>'", "Filter error: <text>", "No
// security rules found".
std::string content_filter_message(const ContentFilterError& error);

struct PlanStepInput {
    Context context;
    VariablesMap variables_map;
};

struct EnrichOptions {
    // False when the user's message starts with "`command:compact`".
    bool not_compact_command = true;
    bool enable_chat_memory_user_config = false;
    bool enable_chat_memory_with_history = false;
    WikiLimits wiki_limits{};
    // The calendar day the topics files are looked up from; today when not given.
    std::optional<std::chrono::year_month_day> today;
};

// Whether a custom agent's built-in tools include the terminal (by name or by its kind 3).
bool has_terminal_tool(const agent::AgentDefinition& definition);

boost::asio::awaitable<std::expected<CloudAgentRenderContext, ContentFilterError>> enrich_render_context(
    EnricherServices services, chat::SharedTurnFacts entity, PlanContext plan,
    PlanStepInput input, EnrichOptions options);

}  // namespace corvo::context_enricher
