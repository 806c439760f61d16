#pragma once
// The one road from code apply to a model: the answer stream of llm_raw_chat read into one text
// under a time-out, with the timing events of the fast-apply list.

#include "domain/apply/apply_error.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::apply {

inline constexpr std::chrono::seconds apply_model_timeout{120};

struct ApplyModelDeps {
    std::shared_ptr<model::ModelService> model_service;
    std::shared_ptr<chat_turn::ChatTurnService> chat_turn_service;
};

struct ApplyModelCallArgs {
    model::CustomModel model;
    std::chrono::milliseconds timeout = apply_model_timeout;
    std::string user_message_id;
    std::vector<model::RawChatMessage> messages;
    model::RawChatFunction selection_code = model::RawChatFunction::builder;
    model::LLMCallFrom model_function = model::LLMCallFrom::fast_apply;
};

model::RawChatMessage apply_text_message(std::string role, std::string text);

// The answer text. A stream that ends without its done event is a System error: a cut answer is
// never taken for a whole one.
boost::asio::awaitable<std::expected<std::string, ApplyError>> call_apply_model(
    ApplyModelDeps deps, chat::AgentContext context, ApplyModelCallArgs args,
    std::optional<agent_v3::AgentType> agent_type, std::string trace_id);

// The agent type of the first turn replying to the message, or nothing.
boost::asio::awaitable<std::optional<agent_v3::AgentType>> get_turn_agent_type(ApplyModelDeps deps,
                                                                              std::string message_id);

// Appends the event to the fast-apply list of the trace; nothing without a trace.
void record_apply_timing_event(std::string_view trace_id, std::string_view event);

// The model-call function an edit of a turn of this agent type is made with.
model::RawChatFunction selection_code_for_agent(std::optional<agent_v3::AgentType> agent_type);

}  // namespace corvo::apply
