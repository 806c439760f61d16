// The endings of a model turn of the client loop's pass: a stream's error event, the finished call's
// parameters, the turn's monitoring, and a reply cut at the output limit (repaired, or continued).
#include "domain/plan/client_loop/loop_pass.hpp"

#include "corvo/base/log.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

namespace corvo::plan {

namespace bj = boost::json;
namespace asio = boost::asio;
using agent_v3::AgentType;

asio::awaitable<TurnResult<TurnOutcome>> LoopPass::error_event(adapter::ErrorEvent event, std::size_t items_before) {
    if (event.code == 4026) {
        CORVO_LOG_INFO("prompt too long error: {}, try to compress history", event.message);
        ++values_->counters.prompt_too_long;
        auto compressing = services_.history->compress(scope_);
        auto compressed = co_await std::move(compressing);
        if (!compressed) co_return std::unexpected(std::move(compressed.error()));
        if (*compressed) co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::PromptTooLong, event.message));
        ++values_->counters.prompt_too_long_compress_failed;
        CORVO_LOG_ERROR("failed to compress history messages");
        co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::PromptTokenExceedLimit, event.message));
    }
    CORVO_LOG_INFO("enter error_handler");
    TaskExecError remote = TaskExecError::remote(event.code, std::move(event.message), std::move(event.extra),
                                                 std::move(event.model_call_chain));
    TurnResult<TurnOutcome> handled = std::unexpected(remote);
    if (event.code == 987) {
        auto continuing = continue_after_output_limit(std::move(remote), items_before);
        handled = co_await std::move(continuing);
    }
    if (!handled) co_await stream_finish_call_params();
    co_return handled;
}

asio::awaitable<void> LoopPass::stream_finish_call_params() {
    if (values_->executed >= values_->values.size()) co_return;
    const PlanValueRecord& current = values_->values[values_->executed];
    if (current.id.empty() || current.tool_name.empty()) co_return;
    auto streaming = tools_->stream_params(scope_, current.id, current.tool_name, current.params, 4);
    co_await std::move(streaming);
}

telemetry::DrelmEventContext LoopPass::drelm_context() const {
    if (!scope_.agent_context) return {};
    return telemetry::drelm_context_of(*scope_.agent_context);
}

telemetry::PlanDrelmEventParams LoopPass::monitoring() const {
    telemetry::PlanDrelmEventParams fields;
    fields.task_id = scope_.task_id;
    if (scope_.model) fields.model_name = scope_.model->model_name;
    fields.agent_type = std::string(agent_v3::agent_type_as_str(agent_type_));
    fields.current_turn = std::to_string(turn_count_);
    fields.native_function_call = scope_.native ? "1" : "0";
    return fields;
}

std::string LoopPass::current_tool_name() const {
    if (values_->executed < values_->values.size() && !values_->values[values_->executed].tool_name.empty())
        return values_->values[values_->executed].tool_name;
    if (values_->executed < calls_.size()) return calls_[values_->executed].name;
    return std::string();
}

TurnResult<PlanItemLLMResponse> LoopPass::repair_cut_reply() const {
    if (!scope_.native) {
        auto read = read_model_json_locally<PlanItemLLMResponse>(reply_.text);
        if (!read) return std::unexpected(TaskExecError::of(TaskExecError::Kind::LLMInvalidJSONError, read.error().text));
        return std::move(*read);
    }
    PlanItemLLMResponse response;
    if (reply_.calls.empty()) return response;
    std::vector<ParsedToolcall> calls;
    for (std::size_t i = 0; i < reply_.calls.size(); ++i) {
        bj::value params = bj::object();
        if (!reply_.calls[i].arguments.empty()) {
            auto read = read_model_json_locally<bj::value>(reply_.calls[i].arguments);
            if (!read)
                return std::unexpected(TaskExecError::of(TaskExecError::Kind::LLMInvalidJSONError, read.error().text));
            params = std::move(*read);
        }
        calls.push_back(map_native_call(reply_.calls[i].name, std::move(params), i == 0 ? reply_.text : std::string(),
                                        values_->function_maps));
    }
    response.toolcalls = std::move(calls);
    return response;
}

asio::awaitable<TurnResult<TurnOutcome>> LoopPass::continue_after_output_limit(TaskExecError remote,
                                                                               std::size_t items_before) {
    CORVO_LOG_INFO("enter handle_exceed_output_limit_response");
    {
        telemetry::LLMOutputExceedLimitParams params;
        if (scope_.model) params.model_name = scope_.model->model_name;
        params.toolcall_name = current_tool_name();
        if (scope_.agent_context) params.session_id = scope_.agent_context->chat_session_id.value_or("");
        telemetry::end_drelm_event(telemetry::DrelmEvent(), drelm_context(),
                                   telemetry::DrelmName::task_plan_llm_output_exceed_limit, params);
    }
    // Only a call the model was writing with a tool that takes a cut call goes on.
    const std::string current = current_tool_name();
    if (current.empty() || !tools_->continues_after_output_limit(current)) co_return std::unexpected(std::move(remote));

    auto repaired = repair_cut_reply();
    std::vector<ParsedToolcall> collected;
    if (!repaired) {
        CORVO_LOG_ERROR("plan repair json error: {}, is finish: false, user_message_id: {}, task_id: {}",
                        task::display_text(repaired.error()), scope_.user_message_id, scope_.task_id);
    } else if (repaired->toolcalls || repaired->toolcall) {
        collected = response_calls(std::move(*repaired));
    }
    if (collected.empty()) {
        if (auto kept = values_->output_limit_calls.find(values_->executed); kept != values_->output_limit_calls.end()) {
            collected = calls_;
            collected.resize(values_->executed + 1);
            collected[values_->executed] = kept->second;
        }
    }

    calls_ = std::move(collected);
    calls_parsed_from_.clear();
    for (std::size_t i = values_->executed; i < calls_.size(); ++i) {
        ParsedToolcall& call = calls_[i];
        if (tools_->continues_after_output_limit(call.name)) {
            auto continued = tools_->continue_after_output_limit(call.name, call.params);
            if (continued)
                call.params = std::move(*continued);
            else
                CORVO_LOG_ERROR("handle_continue_on_output_limit error: {}", task::display_text(continued.error()));
        }
        auto processing = process_call(i, true);
        auto processed = co_await std::move(processing);
        if (!processed) co_return std::unexpected(std::move(processed.error()));
    }
    co_await emit_all();
    co_return outcome_since(items_before);
}

TurnOutcome LoopPass::outcome_since(std::size_t items_before) {
    std::string names;
    for (std::size_t i = items_before; i < values_->plan_items.size(); ++i) {
        if (!names.empty()) names += "|";
        names += values_->plan_items[i].tool_name;
    }
    values_->analytics["toolcall_count"] = std::to_string(values_->plan_items.size() - items_before);
    values_->analytics["toolcall_names"] = names;
    bool not_finished = true;
    if (values_->plan_items.size() > items_before) {
        const auto& last = values_->plan_items.back();
        if (is_finishing_tool_name(last.tool_name) && last.agent_type.value_or(AgentType::builder) == agent_type_)
            not_finished = false;
    }
    TurnOutcome outcome;
    outcome.should_continue = not_finished;
    return outcome;
}

}  // namespace corvo::plan
