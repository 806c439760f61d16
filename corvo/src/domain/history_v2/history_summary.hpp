#pragma once
// The background summary of a saved turn: the turn's messages as a transcript and the summaries of
// the earlier rows go to the summary model, whose answer becomes the new row's summary.

#include "domain/history_v2/history_v2_service.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::history_v2 {

// One text per message: a role prefix, the texts of its text parts, and "tool call:" with the
// JSON of its tool calls when it has a list.
std::vector<std::string> messages_to_transcript(const std::vector<LLMRawChatMessage>& messages);

// The summary lines (each ending in a line feed) of the last `count` rows, oldest first.
std::vector<std::string> collect_previous_summaries(const std::vector<HistoryV2Entity>& rows, std::size_t count);

// The content of a user message without its important-rules and response blocks; text parts that
// end up empty are left out.
std::vector<LLMRawMultiContent> clean_user_message_content(const std::vector<LLMRawMultiContent>& parts);

struct SummaryJob {
    chat::AgentContext context;
    std::shared_ptr<HistoryV2Repository> history;
    chat::SharedTurnFacts chat_context;
    std::shared_ptr<model::ModelService> models;
    HistoryQueryLimitSource query_limit;
    std::string message_id;
    std::string history_v2_id;
    std::string user_message_id;
    std::vector<std::string> message_ids;
    std::vector<LLMRawChatMessage> messages;
    std::optional<agent_v3::AgentType> agent_type;
    // The catalogue of summary models and prompts; none: the built-in model and texts.
    model::SharedModelManager* model_manager = nullptr;
};

// Never fails: every failure ends in a warning (or silently for the model call) and the event.
boost::asio::awaitable<void> summarize(SummaryJob job);

}  // namespace corvo::history_v2
