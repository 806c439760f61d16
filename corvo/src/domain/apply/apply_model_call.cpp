#include "domain/apply/apply_model_call.hpp"

#include "domain/model/service/timing_cost.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

namespace corvo::apply {

using agent_v3::AgentType;
using model::RawChatFunction;

model::RawChatMessage apply_text_message(std::string role, std::string text) {
    model::RawChatMessage m;
    m.role = std::move(role);
    history_v2::LLMRawMultiContent part;
    part.text = std::move(text);
    m.content.push_back(std::move(part));
    return m;
}

void record_apply_timing_event(std::string_view trace_id, std::string_view event) {
    if (trace_id.empty()) return;
    telemetry::record_timing_event(trace_id, telemetry::TimingKind::fast_apply, event);
}

RawChatFunction selection_code_for_agent(std::optional<AgentType> agent_type) {
    if (!agent_type) return RawChatFunction::chat;
    switch (*agent_type) {
        case AgentType::chat: return RawChatFunction::chat;
        case AgentType::inline_chat: return RawChatFunction::inline_chat;
        case AgentType::ui_builder:
        case AgentType::ui_builder_requirement:
        case AgentType::ui_builder_project_preparation:
        case AgentType::ui_builder_coding:
        case AgentType::ui_builder_dev: return RawChatFunction::ui_builder_v2;
        case AgentType::vond_coder:
        case AgentType::search: return RawChatFunction::vond_coder;
        case AgentType::builder_v3:
        case AgentType::builder_with_mcp_v3:
        case AgentType::custom_v3: return RawChatFunction::builder_v3;
        case AgentType::chat_v3: return RawChatFunction::chat_v3;
        case AgentType::vond_builder:
        case AgentType::vond_builder_search:
        case AgentType::vond_builder_document:
        case AgentType::vond_builder_dev:
        case AgentType::vond_builder_web_development: return RawChatFunction::vond_builder;
        case AgentType::refactor_scoper:
        case AgentType::refactor_finder:
        case AgentType::refactor_planner:
        case AgentType::refactor_incrementer: return RawChatFunction::refactor;
        case AgentType::code_reviewer: return RawChatFunction::code_reviewer;
        case AgentType::code_review_summary: return RawChatFunction::code_review_summary;
        default: return RawChatFunction::builder;  // reader, project preparation, dsl agent, custom, builder, ...
    }
}

namespace {

boost::asio::awaitable<std::vector<chat_turn::ChatTurnEntity>> turns_of(ApplyModelDeps deps,
                                                                         std::string message_id) {
    if (!deps.chat_turn_service) co_return std::vector<chat_turn::ChatTurnEntity>{};
    auto turns = co_await deps.chat_turn_service->get_many_by_reply_to_message_id(std::move(message_id));
    if (!turns) {
        CORVO_LOG_WARN("get chat turn by reply to message id failed, error: {}", turns.error());
        co_return std::vector<chat_turn::ChatTurnEntity>{};
    }
    co_return std::move(*turns);
}

// The answer of one stream, read to its done event.
boost::asio::awaitable<std::expected<std::string, ApplyError>> read_answer(adapter::LLMEventSource& stream,
                                                                         std::string trace_id) {
    std::string output;
    bool first = true;
    while (true) {
        auto item = co_await stream.next();
        if (!item) co_return std::unexpected(ApplyError::system("model stream ended before its done event"));
        if (!*item)
            co_return std::unexpected(ApplyError::system("llm remote error: " + http::display_text(item->error())));
        auto& event = **item;
        if (auto* out = std::get_if<adapter::OutputEvent>(&event)) {
            if (first) {
                record_apply_timing_event(trace_id, "rs_18_llm_response_first_token");
                first = false;
            }
            output += out->response;
        } else if (auto* cost = std::get_if<adapter::TimingCostOriginEvent>(&event)) {
            CORVO_LOG_INFO("TimingCost: TimingCostOriginEvent {{ data: {} }}", json::debug_form(cost->data));
            model::parse_timing_cost_event(true, cost->data);
        } else if (auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
            co_return std::unexpected(ApplyError::custom(error->message, error->code));
        } else if (std::holds_alternative<adapter::DoneEvent>(event)) {
            record_apply_timing_event(trace_id, "rs_19_llm_response_done");
            co_return output;
        }
    }
}

}  // namespace

boost::asio::awaitable<std::optional<AgentType>> get_turn_agent_type(ApplyModelDeps deps,
                                                                    std::string message_id) {
    auto turns = co_await turns_of(deps, std::move(message_id));
    if (turns.empty()) co_return std::nullopt;
    co_return turns.front().agent_type;
}

boost::asio::awaitable<std::expected<std::string, ApplyError>> call_apply_model(
    ApplyModelDeps deps, chat::AgentContext context, ApplyModelCallArgs args,
    std::optional<AgentType> agent_type, std::string trace_id) {
    auto turns = co_await turns_of(deps, args.user_message_id);
    // The agent the call is made for: the turn's, else the built-in chat agent.
    AgentType own = turns.empty() ? AgentType::chat : turns.front().agent_type;
    model::LlmRawChatArgs call;
    call.messages = std::move(args.messages);
    call.user_message_id = args.user_message_id;
    call.function = args.selection_code;
    call.usage = args.model_function;
    call.agent_type = agent_type ? *agent_type : own;
    auto stream = co_await deps.model_service->llm_raw_chat(context, std::move(args.model), std::move(call));
    if (!stream) co_return std::unexpected(ApplyError::system(model::model_call_error_text(stream.error())));
    auto answer = co_await base::within(args.timeout, read_answer(**stream, std::move(trace_id)));
    if (!answer) co_return std::unexpected(ApplyError::system("deadline has elapsed"));
    co_return std::move(*answer);
}

}  // namespace corvo::apply
