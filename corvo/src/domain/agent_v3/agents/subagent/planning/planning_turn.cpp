/*
 * Turns one processed model answer into the next move of the planning loop: run tools, call an
 * agent, plan again, interrupt, complete or fail. planning_turn filters the answer through a fixed
 * series of checks, from model errors over wrongly named calls to empty replies, and what passes
 * is saved to the history and handed to decide_planning_outcome. Retry counters, the tool choice
 * and the last token usage live in the user state, so they carry over from one turn to the next.
 * The order of the checks matters, because several of them overlap and the first match ends the
 * turn.
 */
#include "domain/agent_v3/agents/subagent/planning/planning_turn.hpp"

#include "domain/agent_v3/agents/subagent/planning/planning_steps.hpp"
#include "domain/agent_v3/agents/subagent/planning/run_access.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"
#include "domain/apply/invalid_toolcall_feedback.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"

#include "corvo/base/random.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <utility>
#include <variant>

namespace corvo::agent_v3::agents::subagent::planning {

namespace {

namespace asio = boost::asio;
namespace core = framework::core;
namespace le = core::llm_error;
namespace pr = planning_result;
using framework::agent::AgentExecution;
using framework::tool::DefinitionsMap;
using Result = std::expected<PlanningResult, AgentError>;

constexpr std::int32_t output_exceed_limit_code = 987;
constexpr std::int32_t fallback_model_code = 3005;
constexpr std::int32_t empty_content_code = 991;
constexpr std::uint32_t prompt_too_long_replans = 3;

// Gives null both when there is no error and when it is of another kind. The pointer refers into
// the response, so it must not be used after the response has been moved or its error replaced.
template <class T>
const T* error_as(const PlanningResponse& response) {
    if (!response.llm_error) return nullptr;
    return std::get_if<T>(&static_cast<const le::Variant&>(*response.llm_error));
}

bool has_tool_calls(const PlanningResponse& response) { return response.tool_calls && !response.tool_calls->empty(); }

void send_usage(const framework::agent::RunContext& context, const chat::TokenUsage& usage) {
    context.emit_framework_event(framework::agent::framework_event::TokenUsage{
        usage.prompt_tokens, usage.completion_tokens, usage.total_tokens, usage.prompt_tokens_total,
        usage.completion_tokens_total});
}

void report_last_usage(const framework::agent::RunContext& context, const UserState& state) {
    if (state.last_turn_token_usage) send_usage(context, *state.last_turn_token_usage);
}

std::string agent_type_text(const std::optional<AgentType>& type) {
    return type ? std::string(agent_type_as_str(*type)) : std::string();
}

void emit_output_exceed_limit(const PlanningResponse& response, const V2RunTaskConfig& config) {
    tracing::event(tracing::drelm_target, tracing::Level::info,
                   {{std::string(tracing::metrics_event_field),
                     std::string("kesto_corvo_task_plan_llm_output_exceed_limit")},
                    {"toolcall_name", first_tool_call_name(response).value_or("")},
                    {"model_name", config.gen_task_context.model_info.model_name},
                    {"native_function_call", config.enable_native_function_call},
                    {"parent_agent_type", agent_type_text(config.parent_agent_type)},
                    {"parent_model_name", config.parent_model_name.value_or("")},
                    {"core_memory_type", std::string(core_memory_type_text(config.core_memory_type))}});
}

// The interrupt that asks the task service to go on with the fallback model the gateway named.
std::optional<core::Interrupt> fallback_interrupt(const PlanningResponse& response, const TurnScope& scope,
                                                  const V2RunTaskConfig& config) {
    // Needs the matching code and an object with a string "config_name". If any of these is
    // missing there is no interrupt, and the answer goes on through the ordinary error checks.
    const auto* raw = error_as<le::LLMRawChatError>(response);
    if (!raw || raw->code != fallback_model_code || !raw->data) return std::nullopt;
    const auto* data = raw->data->if_object();
    const auto* name = data ? data->if_contains("config_name") : nullptr;
    if (!name || !name->is_string()) return std::nullopt;
    core::Interrupt interrupt;
    // The run's own id serves both as the interrupt's task id and as the run id inside the reason.
    interrupt.task_id = scope.context->agent_run_id();
    interrupt.reason = core::interrupt_reason::RetryWithFallbackModel{
        std::string(name->as_string()), scope.definition->agent_id, config.parent_agent_type.has_value(),
        scope.context->agent_run_id(),
        core::PlanRetryDrelmEventParams{std::string(agent_type_as_str(config.agent_type)),
                                        std::to_string(raw->code)}};
    return interrupt;
}

// The reminder has to name a tool the agent really has, so the tag decides and not the name. The
// built-in finish name is used when no tool carries the Finish tag or the agent has no tool map.
std::string finishing_tool_name(const PlanningAgent& agent) {
    if (agent.tools)
        for (const auto& [name, definition] : *agent.tools)
            if (std::holds_alternative<framework::tool::tag::Finish>(definition.tag)) return name;
    return toolcall::tool_name_as_str(toolcall::ToolName::finish);
}

asio::awaitable<std::expected<void, AgentError>> save_and_append(TurnScope scope, AgentExecution& execution,
                                                                 framework::Message message) {
    // Saving comes first: if it fails, the message is not added to the execution. The message is
    // moved only in the second step because the save still reads it.
    auto saved = co_await scope.context->save_history_step(message, execution.history_pendings,
                                                           execution.history_pending_results);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    execution.add_message(std::move(message));
    co_return std::expected<void, AgentError>{};
}

// Building the feedback can itself fail; the text of that error then takes its place, so the model
// gets an answer either way.
std::string feedback_text(core::ToolError error) {
    auto text = apply::invalid_toolcall_feedback(std::move(error));
    return text ? std::move(*text) : text.error().text();
}

}  // namespace

// A JSON repair error is judged by should_retry alone, even if text or calls came with it. Other
// errors do not count as empty, which leaves them to the later checks in planning_turn. Reasoning
// without any text or calls is enough to make an answer non-empty.
bool is_empty_response(const PlanningResponse& response) {
    if (const auto* repair = error_as<le::RepairJSONError>(response)) return repair->should_retry;
    if (response.llm_error) return false;
    return !has_tool_calls(response) && response.generation.empty() && response.reasoning_content.empty();
}

// Lets these names pass the name check although the offered tools lack them, provided both
// settings are on.
bool accepts_finishing_tool_name(const definition::AgentDefinitionSettings& settings, std::string_view name) {
    if (!settings.tool_trimming || !settings.finish_tool_gate) return false;
    return name == "finish" || name == "agent_finish" || name == "CompactFake";
}

std::string_view core_memory_type_text(CoreMemoryType type) {
    switch (type) {
    case CoreMemoryType::enabled: return "Enabled";
    case CoreMemoryType::enabled_by_env: return "EnabledByEnv";
    case CoreMemoryType::disabled_by_remote: return "DisabledByRemote";
    case CoreMemoryType::disabled_by_user: return "DisabledByUser";
    case CoreMemoryType::disabled_by_model: return "DisabledByModel";
    case CoreMemoryType::disabled_for_cloud_workflow_as_core_memory_not_supported:
        return "DisabledForCloudWorkflowAsCoreMemoryNotSupported";
    }
    return "Enabled";
}

std::optional<std::string> first_tool_call_name(const PlanningResponse& response) {
    if (!has_tool_calls(response)) return std::nullopt;
    return response.tool_calls->front().function.name;
}

std::string finishing_tool_reminder(std::string_view tool_name) {
    std::string text = "\n<system-reminder>\n* When you have completed your task, you MUST call the `";
    text += tool_name;
    text += "` tool.\n* Do not call any other tools in the same turn as `";
    text += tool_name;
    text += "`.\n* This is the ONLY way to complete your mission. If you stop calling tools without calling this, you "
            "have failed.`;\n<system-reminder>\n        ";
    return text;
}

std::expected<PlanningResult, AgentError> count_failed_turn(UserState& state, std::uint32_t max_failed_turns) {
    state.error_retry_count += 1;
    // The limit itself is still allowed: with max_failed_turns of 2 the first two failures plan
    // again and the third returns RetryLimitReached. With 0 the first failure ends the run. The
    // empty-answer check in planning_turn raises the same counter, so the two kinds of failure add
    // up.
    if (state.error_retry_count > max_failed_turns)
        return std::unexpected(AgentError(core::ToolError{core::tool_error::RetryLimitReached{}}));
    return PlanningResult{pr::RePlan{}};
}

// Wraps the raw answer as a string value, so the arguments are well-formed JSON even when the
// model's text is not.
boost::json::value unknown_tool_param_value(std::string content) {
    boost::json::object value;
    value["intent"] = "FixJsonNextRound";
    value["content"] = boost::json::string(content);
    return value;
}

// Returns the corrective text for a bad name, or nullopt when the name is acceptable; the
// arguments are not looked at. The empty name is tested first so that it gets its own message and
// not a "not found" one with nothing in it.
std::optional<std::string> invalid_tool_call_text(const definition::AgentDefinitionSettings& settings,
                                                  const DefinitionsMap& offered, const framework::ToolCall& call) {
    const std::string& name = call.function.name;
    if (name.empty()) return feedback_text(core::ToolError{core::tool_error::ToolNameEmpty{}});
    if (!offered.contains(name) && !accepts_finishing_tool_name(settings, name))
        return feedback_text(core::ToolError{core::tool_error::ToolNotFound{name}});
    return std::nullopt;
}

std::expected<PlanningResult, AgentError> decide_planning_outcome(const definition::SubAgentDefinition& agent,
                                                                  const PlanningResponse& response,
                                                                  const DefinitionsMap& offered) {
    if (has_tool_calls(response)) {
        std::vector<framework::ToolCall> tool_calls;
        std::vector<std::pair<framework::ToolCall, std::string>> agent_calls;
        for (const auto& call : *response.tool_calls) {
            // A name missing from the offered set, such as an accepted finishing name, has no
            // definition and is therefore sorted with the ordinary tools.
            const auto* definition = offered.find(call.function.name);
            const auto* agent_tag = definition ? std::get_if<framework::tool::tag::Agent>(&definition->tag) : nullptr;
            if (agent_tag)
                agent_calls.emplace_back(call, agent_tag->name);
            else
                tool_calls.push_back(call);
        }
        // Ordinary tools take priority over agents. For calls read, agent A, agent B the result is
        // CallTool with read; for agent A, agent B it is CallAgent with agent A.
        if (!tool_calls.empty()) {
            CallTool call_tool;
            call_tool.generation = response.generation;
            // Calls can arrive together with an error, as when the reply was cut at the output
            // limit, so the error travels with them.
            call_tool.llm_error = response.llm_error;
            // A lone agent_finish gets the agent's id and an empty history list written into its
            // arguments. Arguments that are not an object are replaced by an empty one first,
            // since as_object() would throw on them. Beside other ordinary calls it is passed on
            // unchanged.
            if (tool_calls.size() == 1 && tool_calls.front().function.name == "agent_finish") {
                framework::ToolCall finish = std::move(tool_calls.front());
                auto& value = finish.function.arguments.edit();
                if (!value.is_object()) value = boost::json::object();
                auto& arguments = value.as_object();
                arguments["agent_id"] = agent.agent_id;
                arguments["agent_toolcall_histories"] = boost::json::array();
                call_tool.tool_calls.push_back(std::move(finish));
            } else {
                call_tool.tool_calls = std::move(tool_calls);
            }
            return PlanningResult{pr::CallTool{std::move(call_tool)}};
        }
        // There were calls and none was an ordinary tool, so agent_calls has at least one entry
        // and front() is valid.
        CallAgent call_agent;
        call_agent.agent_id = agent_calls.front().second.empty() ? "unknown_agent" : agent_calls.front().second;
        call_agent.tool_calls.push_back(std::move(agent_calls.front().first));
        call_agent.sub_agent_route = agent.settings.sub_agent_route;
        return PlanningResult{pr::CallAgent{std::move(call_agent)}};
    }
    // Reached without calls: an error fails the turn, and otherwise the text of the answer becomes
    // the summary of the completed work.
    if (response.llm_error) return std::unexpected(AgentError(*response.llm_error));
    boost::json::object summary;
    summary["summary"] = response.generation;
    return PlanningResult{pr::WorkComplete{std::move(summary)}};
}

asio::awaitable<std::expected<void, AgentError>> run_invalid_tool_call_repair(TurnScope scope,
                                                                              AgentExecution& execution,
                                                                              std::string text,
                                                                              PlanningResponse response,
                                                                              framework::ToolCall call) {
    // The rejected name must not enter the history as a tool name; the model learns of it through
    // the feedback text.
    call.function.name = toolcall::tool_name_as_str(toolcall::ToolName::unknown);
    auto environment = scope.steps->tool_execution(scope.context, execution);
    if (!environment) co_return std::unexpected(std::move(environment.error()));
    auto recorded = co_await record_failed_toolcall(std::move(*environment), std::move(response.generation),
                                                    std::move(call), std::move(text), execution.run_state);
    // Both messages are added after recording has succeeded, assistant first, so the execution
    // does not end up with half of the pair.
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    execution.add_message(std::move(recorded->assistant));
    execution.add_message(std::move(recorded->tool_result));
    co_return std::expected<void, AgentError>{};
}

asio::awaitable<std::expected<PlanningResult, AgentError>> run_json_repair(TurnScope scope, AgentExecution& execution,
                                                                           PlanningResponse response) {
    // There is no usable call to answer, so one is made up with a fresh id, giving the corrective
    // result a call to refer to. Its arguments copy the generation here, before the response is
    // moved below.
    framework::ToolCall call;
    call.id = base::uuid_v4();
    call.function.name = toolcall::tool_name_as_str(toolcall::ToolName::unknown);
    call.function.arguments = unknown_tool_param_value(response.generation);
    std::string text = feedback_text(core::ToolError{core::tool_error::InvalidParam{}});
    auto repaired = co_await run_invalid_tool_call_repair(std::move(scope), execution, std::move(text),
                                                          std::move(response), std::move(call));
    if (!repaired) co_return std::unexpected(std::move(repaired.error()));
    // The caller has already counted this failure, so the result is a plain replan and not
    // count_failed_turn.
    co_return PlanningResult{pr::RePlan{}};
}

// The scope and the response are taken by value and live in the coroutine, while execution is a
// reference and must outlive the awaited turn.
asio::awaitable<std::expected<PlanningResult, AgentError>> planning_turn(
    TurnScope scope, AgentExecution& execution, PlanningResponse response,
    std::shared_ptr<const DefinitionsMap> offered, CompactionKind kind) {
    auto config_found = shared_run_task_config(*scope.context);
    if (!config_found) co_return std::unexpected(std::move(config_found.error()));
    const V2RunTaskConfig& config = **config_found;
    const auto& context = *scope.context;
    const bool compaction_turn = kind != CompactionKind::NotCompacted;
    // The usage and summary records further down need a view, so one is built when the caller gave
    // none.
    if (!scope.view) scope.view = planning_run_view(scope, execution, *config_found);

    // At this point the state still holds the usage of an earlier turn; it is sent before any of
    // the exits below.
    report_last_usage(context, user_state(execution.run_state));

    // This just reports. An answer cut at the output limit stays in play and its calls can still
    // run.
    if (const auto* raw = error_as<le::LLMRawChatError>(response); raw && raw->code == output_exceed_limit_code)
        emit_output_exceed_limit(response, config);

    // Has to come before the next check, which would turn a fallback error that carries tool calls
    // into a plain failure.
    if (auto interrupt = fallback_interrupt(response, scope, config))
        co_return PlanningResult{pr::Interrupt{std::move(*interrupt)}};

    // A model call that failed while its calls were written (the stream cut off, an error in it)
    // ends the turn: none of those calls is known whole. A reply cut at the output limit did end,
    // and goes on with what came.
    if (const auto* raw = error_as<le::LLMRawChatError>(response);
        raw && raw->code != output_exceed_limit_code && has_tool_calls(response))
        co_return std::unexpected(AgentError(*response.llm_error));

    // The model answered in text where a tool call was required. The stored tool choice is
    // cleared, then the answer and a reminder are saved in conversation order. The failure is
    // counted last, so both messages are in the history even if the limit ends the run.
    if (error_as<le::ToolChoiceRequired>(response)) {
        user_state(execution.run_state).tool_choice.reset();
        framework::Message assistant = framework::Message::assistant(response.generation);
        auto answer = co_await save_and_append(scope, execution, std::move(assistant));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        framework::Message human = framework::Message::human(finishing_tool_reminder(finishing_tool_name(*scope.agent)));
        auto reminder = co_await save_and_append(scope, execution, std::move(human));
        if (!reminder) co_return std::unexpected(std::move(reminder.error()));
        co_return count_failed_turn(user_state(execution.run_state), config.max_failed_turns);
    }

    // Calls named wrongly beside valid ones: the answer is kept whole, its valid calls run as ever and
    // the others get their corrective results beside theirs.
    std::vector<std::pair<framework::ToolCall, std::string>> corrected;
    if (response.tool_calls) {
        // The pairs hold copies of the calls, because the response is changed or passed on while
        // they are still needed.
        std::vector<std::pair<framework::ToolCall, std::string>> invalid;
        for (const auto& call : *response.tool_calls)
            if (auto text = invalid_tool_call_text(scope.definition->settings, *offered, call))
                invalid.emplace_back(call, std::move(*text));
        // With no valid call left, each bad call is recorded as its own assistant and result pair,
        // yet the turn counts as one failure: three bad calls raise the counter by 1. The response
        // is copied per call because the repair moves its text out.
        if (!invalid.empty() && invalid.size() == response.tool_calls->size()) {
            for (auto& [call, text] : invalid) {
                auto done = co_await run_invalid_tool_call_repair(scope, execution, std::move(text), response, call);
                if (!done) co_return std::unexpected(std::move(done.error()));
            }
            co_return count_failed_turn(user_state(execution.run_state), config.max_failed_turns);
        }
        if (!invalid.empty()) {
            // The stored answer names them "unknown", as a corrected call alone is stored.
            const std::string unknown(toolcall::tool_name_as_str(toolcall::ToolName::unknown));
            // The test needs the original names, so the renaming happens in the same pass. The
            // copies in invalid are renamed separately; their feedback texts were built earlier
            // and still quote the wrong name.
            for (auto& call : *response.tool_calls)
                if (invalid_tool_call_text(scope.definition->settings, *offered, call)) call.function.name = unknown;
            for (auto& [call, text] : invalid) call.function.name = unknown;
            corrected = std::move(invalid);
        }
    }

    if (is_empty_response(response)) {
        UserState& state = user_state(execution.run_state);
        state.error_retry_count += 1;
        // Past the limit the model's own error is preferred; an answer that was simply blank has
        // none, so one is made with a fixed code and message.
        if (state.error_retry_count > config.max_failed_turns) {
            if (response.llm_error) co_return std::unexpected(AgentError(*response.llm_error));
            co_return std::unexpected(AgentError(core::LLMError{
                le::LLMRawChatError{empty_content_code, "model respond with empty content", std::nullopt}}));
        }
        // The repair adds a corrective exchange to the history. Without the setting or should_fix,
        // the replan leaves the history as it was.
        const auto* repair = error_as<le::RepairJSONError>(response);
        if (config.is_enable_invalid_json_hint && repair && repair->should_fix)
            co_return co_await run_json_repair(std::move(scope), execution, std::move(response));
        co_return PlanningResult{pr::RePlan{}};
    }

    report_last_usage(context, user_state(execution.run_state));

    if (const auto* too_long = error_as<le::PromptTooLongError>(response); too_long && too_long->should_retry) {
        // This counter is separate from error_retry_count. Counts 1 and 2 plan again, and the
        // third returns the error.
        UserState& state = user_state(execution.run_state);
        state.prompt_too_long_count += 1;
        if (state.prompt_too_long_count < prompt_too_long_replans) co_return PlanningResult{pr::RePlan{}};
        co_return std::unexpected(AgentError(*response.llm_error));
    }

    // Stops a failed compaction before its usage, message or summary is recorded, so a partial
    // summary cannot reach the history provider.
    if (compaction_turn && response.llm_error) co_return std::unexpected(AgentError(*response.llm_error));

    if (response.usage) {
        chat::TokenUsage usage = *response.usage;
        // Widened before the addition, so the sum is formed in 64 bits.
        std::uint64_t tokens = std::uint64_t(usage.prompt_tokens) + usage.completion_tokens;
        // For a compaction the prompt is left out and just the new text counts. With 90000 prompt
        // and 1200 completion tokens, 1200 is recorded as both the total and the turn's usage,
        // where an ordinary turn would record 91200.
        if (compaction_turn) {
            usage.prompt_tokens = 0;
            usage.total_tokens = usage.completion_tokens;
            tokens = usage.completion_tokens;
        }
        send_usage(context, usage);
        // Keeps the adjusted figures, which report_last_usage sends at the start of the next turn.
        user_state(execution.run_state).last_turn_token_usage = usage;
        if (scope.agent->history_provider) {
            auto is_main = co_await scope.context->is_root_agent_run();
            if (!is_main) co_return std::unexpected(std::move(is_main.error()));
            auto recorded = co_await scope.steps->record_turn_usage(scope.view, *is_main, tokens);
            if (!recorded) co_return std::unexpected(std::move(recorded.error()));
        }
    }

    // Built before the corrected calls are removed below, so the stored answer holds the valid and
    // the renamed calls alike.
    auto message = framework::Message::assistant(response.generation, response.tool_calls);
    if (response.extra) {
        framework::ExtraInfo extra = *response.extra;
        // The configured model name replaces whatever the response carried, on a copy that leaves
        // the response untouched.
        extra.model_name = config.gen_task_context.model_info.model_name;
        std::get<framework::AIAssistant>(message).extra_info = std::move(extra);
    }
    auto stored = co_await save_and_append(scope, execution, std::move(message));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // The corrective results follow the saved answer because they respond to calls inside it. Here
    // just the results are recorded, unlike in run_invalid_tool_call_repair, which also writes an
    // assistant message.
    if (!corrected.empty()) {
        auto environment = scope.steps->tool_execution(scope.context, execution);
        if (!environment) co_return std::unexpected(std::move(environment.error()));
        for (auto& [call, text] : corrected) {
            auto result = co_await record_failed_toolcall_result(*environment, call, std::move(text), execution.run_state);
            if (!result) co_return std::unexpected(std::move(result.error()));
            execution.add_message(std::move(*result));
        }
        // Only the valid calls are left to run.
        std::erase_if(*response.tool_calls, [&](const framework::ToolCall& call) {
            // Matched by id, since the renamed calls share one name.
            return std::any_of(corrected.begin(), corrected.end(),
                               [&](const auto& wrong) { return wrong.first.id == call.id; });
        });
    }

    if (compaction_turn && scope.agent->history_provider) {
        auto is_main = co_await scope.context->is_root_agent_run();
        if (!is_main) co_return std::unexpected(std::move(is_main.error()));
        // These are the counts as the model gave them, because the zeroed prompt above was set on
        // a copy. Without usage both stay empty, which keeps "unknown" apart from 0.
        std::optional<std::uint64_t> completion, prompt;
        if (response.usage) {
            completion = response.usage->completion_tokens;
            prompt = response.usage->prompt_tokens;
        }
        auto summary = co_await scope.steps->store_compaction_summary(scope.view, *is_main, response.generation,
                                                                      completion, prompt);
        if (!summary) co_return std::unexpected(std::move(summary.error()));
    }

    // An error that got this far without calls, such as an answer cut at the output limit, is
    // returned here, after its text has been saved.
    co_return decide_planning_outcome(*scope.definition, response, *offered);
}

}  // namespace corvo::agent_v3::agents::subagent::planning
