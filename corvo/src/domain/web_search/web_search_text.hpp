#pragma once
// The WebSearch tool's texts: its references rendered for the model, and the record kept small.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace corvo::web_search {

// The citation notice, then each reference numbered from 1 (its content block only when it has one).
std::expected<std::string, std::string> render_search_references(const SearchReferenceData& data);

// An empty description takes the snippets (one per line) or else the content; snippets and content go.
SearchReferenceData fold_search_references(SearchReferenceData data);

// Ends a search's "tool_call_web_search" event: succeeded, or failed with the code and text given.
void report_web_search(telemetry::DrelmEvent event, const chat::AgentContext& context,
                       std::optional<std::pair<std::int64_t, std::string>> failure);

}  // namespace corvo::web_search
