#include "domain/agent_v3/agents/supervisor/agent/agent_call.hpp"

#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"
#include "domain/agent_v3/graph_provider/graph_helpers.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "framework/agent/event_backlog.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/serialize.hpp>

#include <utility>

namespace corvo::agent_v3::supervisor {

namespace bj = boost::json;
namespace ae = framework::core::agent_error;
namespace fe = framework::agent::framework_event;
using framework::agent::AgentExecution;
using framework::agent::LaunchResult;
using framework::agent::RunState;

namespace {

constexpr std::string_view log_target = "[supervisor::agent] ";

void drelm_event(tracing::Field field) {
    tracing::Fields fields{tracing::Field{"__dummy_event", std::string("drelm_event")}, std::move(field)};
    tracing::event(tracing::drelm_target, tracing::Level::info, fields);
}

bool in_plan_mode(const RunState& run_state) {
    const UserState* state = run_state.state.get<UserState>();
    return state && state->plan_mode;
}

bool is_document_agent(std::string_view key) {
    return key == "vond_document" || key == "DocumentTask" || key == "WebDevelopmentTask";
}

// The answer a completed sub-agent's run leaves for the model, rendered from its payload.
boost::asio::awaitable<std::expected<std::string, AgentError>> render_answer(std::string agent_id, bj::value payload,
                                                                            bool plan_mode,
                                                                            AgentCallServices& services) {
    if (payload.is_object()) {
        bj::object& object = payload.get_object();
        object.erase("thought");
        object.erase("agent_id");
        object.erase("agent_toolcall_histories");
    }
    const auto as_text = [](const bj::value& v) {
        return v.is_string() ? std::string(v.get_string()) : bj::serialize(v);
    };
    bj::object variables;
    if (const bj::object* object = payload.if_object()) {
        for (const auto& member : *object) variables[member.key()] = as_text(member.value());
    } else {
        variables["summary"] = as_text(payload);
    }
    std::string result;
    if (std::optional<SubAgentInstance> instance = services.find_instance(agent_id)) {
        auto rendered = co_await services.render_agent_answer(instance->agent_type, std::move(variables));
        if (rendered) result = std::move(*rendered);
        else result = bj::serialize(payload);
    } else {
        result = bj::serialize(payload);
    }

    bj::object template_variables;
    template_variables["status"] = "done";
    template_variables["error_message"] = "";
    template_variables["result"] = std::move(result);
    auto text = util::render_prompt_template(util::get_string("plan_save_toolcall_response_prompt"),
                                             bj::value(std::move(template_variables)));
    if (!text) co_return std::unexpected(AgentError(ae::SerializeError{std::move(text.error().message)}));
    std::string answer = std::move(*text);
    if (plan_mode) {
        std::string reminder = co_await services.plan_mode_reminder();
        answer += "\n";
        answer += reminder;
    }
    co_return answer;
}

}  // namespace

bool counts_turns_separately(const RunMode& run_mode) { return run_mode && (*run_mode)[2] == 1; }

std::expected<std::shared_ptr<AgentCallServices>, AgentError> agent_call_services(const SharedRunContext& context) {
    if (context && context->registry())
        if (const auto* services = context->registry()->try_get_global<std::shared_ptr<AgentCallServices>>();
            services && *services)
            return *services;
    return std::unexpected(AgentError::internal("the supervisor's agent-call services are not set"));
}

std::string task_query(const bj::value& arguments) {
    if (const bj::object* object = arguments.if_object()) {
        if (const bj::value* query = object->if_contains("query"); query && query->is_string())
            return std::string(query->get_string());
        if (const bj::value* prompt = object->if_contains("prompt"); prompt && prompt->is_string())
            return std::string(prompt->get_string());
    }
    return bj::serialize(arguments);
}

std::optional<std::string> task_response_language(const bj::value& arguments) {
    if (const bj::object* object = arguments.if_object())
        if (const bj::value* language = object->if_contains("response_language"); language && language->is_string())
            return std::string(language->get_string());
    return std::nullopt;
}

std::string compose_task_input(std::string query, const std::optional<std::string>& language) {
    if (!language) return query;
    return query + "\n\nRespond in " + *language + ".";
}

std::string task_description(const bj::value& arguments) {
    if (const bj::object* object = arguments.if_object())
        if (const bj::value* description = object->if_contains("description"); description && description->is_string())
            return std::string(description->get_string());
    return {};
}

boost::asio::awaitable<std::string> parse_task_call(CallAgent call, bool default_sub_agent_route,
                                                    AgentCallServices& services) {
    std::string requested = call.agent_id;
    if (default_sub_agent_route) {
        std::optional<std::string> named;
        for (const framework::ToolCall& tool_call : call.tool_calls) {
            if (tool_call.function.name != "Task") continue;
            if (const bj::object* args = tool_call.function.arguments->if_object())
                if (const bj::value* type = args->if_contains("subagent_type"); type && type->is_string())
                    named = std::string(type->get_string());
            break;
        }
        if (!named) co_return call.agent_id;
        requested = std::move(*named);
    }
    std::expected<std::string, std::string> found = co_await services.custom_agent_key(requested);
    if (found) co_return std::move(*found);
    co_return requested;
}

boost::asio::awaitable<std::expected<void, AgentError>> save_failed_result(SharedRunContext context,
                                                                          AgentExecution&,
                                                                          framework::ToolCall tool_call,
                                                                          std::string text) {
    framework::Message message = graph_provider::failed_tool_call_message(std::move(tool_call), text);
    std::expected<void, AgentError> saved = co_await context->save_agent_history(std::move(message));
    co_return saved;
}


namespace {

using Completed = std::expected<std::optional<AgentCallResult>, AgentError>;

// A finished sub-agent: its history, artifacts, turns and summary move into the supervisor's run,
// and with a run mode that asks for it the Task call gets the rendered answer. A value ends the
// read of the sub-agent's events.
boost::asio::awaitable<Completed> on_completed(SharedRunContext context, AgentExecution& execution, CallAgent call,
                                               fe::ProcessingComplete done, AgentCallServices& services) {
    drelm_event(tracing::Field{"is_success", true});
    for (framework::Message& record : done.handoff_messages) {
        std::expected<void, AgentError> saved = co_await context->save_agent_history(std::move(record));
        if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    RunState& run_state = execution.run_state;
    for (framework::core::Artifact& artifact : done.artifacts) run_state.artifacts.push_back(std::move(artifact));
    const RunMode run_mode = services.run_mode();
    if (!counts_turns_separately(run_mode)) run_state.turns = done.turns;

    if (const bj::object* object = done.output.if_object())
        if (const bj::value* summary = object->if_contains("summary"); summary && summary->is_string()) {
            std::string text(summary->get_string());
            update_user_state(run_state, [&](UserState& state) { state.last_agent_finish_summary = text; });
        }

    const std::uint8_t answer_mode = run_mode ? (*run_mode)[2] : 0;
    if (answer_mode >= 1 && answer_mode <= 3 && !call.tool_calls.empty()) {
        auto answer = co_await render_answer(call.agent_id, done.output, in_plan_mode(run_state), services);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        framework::Message message(framework::ToolMessage{call.tool_calls.front(), bj::value(std::move(*answer))});
        framework::Message kept = message;
        std::expected<void, AgentError> saved = co_await context->save_agent_history(std::move(message));
        if (!saved) co_return std::unexpected(std::move(saved.error()));
        run_state.messages.push_back(std::move(kept));
    }

    if (is_document_agent(call.agent_id)) {
        update_user_state(run_state, [](UserState& state) { state.should_finished = true; });
        co_return std::optional<AgentCallResult>(agent_call_result::RePlan{});
    }
    co_return std::optional<AgentCallResult>();
}

bool leaves_no_failed_result(const AgentError& error) {
    if (std::holds_alternative<ae::ExceedTurnsLimit>(error)) return true;
    if (const auto* llm = std::get_if<ae::LLMError>(&error))
        return std::holds_alternative<framework::core::llm_error::RepairJSONError>(llm->value);
    return false;
}

}  // namespace

boost::asio::awaitable<Outcome<AgentCallResult>> run_agent_call(SharedRunContext context, AgentExecution& execution,
                                                               CallAgent call, std::shared_ptr<LaunchResult> run,
                                                               AgentCallServices& services) {
    if (!run) co_return AgentCallResult(agent_call_result::RePlan{});
    struct Reading {
        std::shared_ptr<framework::agent::EventBacklog> backlog;
        ~Reading() {
            if (backlog) backlog->stopped_reading();
        }
    } reading{run->backlog};
    for (;;) {
        std::optional<framework::agent::FrameworkEvent> next = co_await run->events.recv();
        if (!next) co_return AgentCallResult(agent_call_result::RePlan{});
        if (reading.backlog) reading.backlog->taken();
        framework::agent::FrameworkEvent& event = *next;

        if (auto* done = std::get_if<fe::ProcessingComplete>(&event)) {
            fe::ProcessingComplete completed = std::move(*done);
            Completed handled = co_await on_completed(context, execution, call, std::move(completed), services);
            if (!handled) co_return std::unexpected(std::move(handled.error()));
            if (*handled) co_return std::move(**handled);
            continue;
        }
        if (auto* failed = std::get_if<fe::ErrorOccurred>(&event)) {
            AgentError error = std::move(failed->error);
            const std::string text = error.text();
            drelm_event(tracing::Field{"error", text});
            if (!counts_turns_separately(services.run_mode())) execution.run_state.turns = failed->turns;
            if (!leaves_no_failed_result(error) && !call.tool_calls.empty()) {
                std::expected<void, AgentError> saved =
                    co_await save_failed_result(context, execution, call.tool_calls.front(), text);
                if (!saved) co_return std::unexpected(std::move(saved.error()));
            }
            co_return std::unexpected(std::move(error));
        }
        if (auto* stopped = std::get_if<fe::Interrupt>(&event)) {
            drelm_event(tracing::Field{"is_interrupted", true});
            framework::core::Interrupt interrupt;
            interrupt.task_id = execution.task_id;
            interrupt.reason = stopped->interrupt.reason;
            interrupt.trigger_tool_calls = call.tool_calls;
            interrupt.caused_task_id = stopped->interrupt.task_id;
            co_return AgentCallResult(agent_call_result::Interrupt{std::move(interrupt)});
        }
        // The sub-agent's stream waits while this run's own reader is far behind.
        if (auto backlog = context->event_backlog(); backlog && backlog->over()) {
            const base::CancellationToken never;
            co_await backlog->room(never);
        }
        context->emit_framework_event(std::move(event));
    }
}

namespace {

// A call the node cannot run is answered as a failed tool result, and the supervisor plans again.
boost::asio::awaitable<Outcome<AgentCallResult>> failure_answer(SharedRunContext context, AgentExecution& execution,
                                                               CallAgent call, std::string text,
                                                               AgentCallServices& services) {
    if (call.tool_calls.empty()) {
        CORVO_LOG_ERROR("{}agent call of {} has no tool call to answer: {}", log_target, call.agent_id, text);
        co_return AgentCallResult(agent_call_result::RePlan{});
    }
    framework::Message message = graph_provider::failed_tool_call_message(call.tool_calls.front(), text);
    if (in_plan_mode(execution.run_state)) {
        std::string reminder = co_await services.plan_mode_reminder();
        message = graph_provider::failed_tool_call_message(call.tool_calls.front(), text, reminder);
    }
    std::expected<void, AgentError> saved = co_await context->save_agent_history(std::move(message));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return AgentCallResult(agent_call_result::RePlan{});
}

boost::asio::awaitable<Outcome<AgentCallResult>> handle_call(CallAgent call, SharedRunContext context,
                                                            AgentExecution& execution,
                                                            std::shared_ptr<AgentCallServices> services) {
    const SupervisorRunSettings settings = supervisor_run_settings(*context);
    if (call.tool_calls.empty()) {
        CORVO_LOG_ERROR("{}agent call of {} carries no tool call; planning again", log_target, call.agent_id);
        co_return AgentCallResult(agent_call_result::RePlan{});
    }
    call.agent_id = co_await parse_task_call(call, settings.default_sub_agent_route, *services);

    std::optional<SubAgentInstance> instance = services->find_instance(call.agent_id);
    if (!instance) {
        std::string text = AgentError(ae::AgentNotFound{call.agent_id}).text();
        co_return co_await failure_answer(context, execution, std::move(call), std::move(text), *services);
    }
    drelm_event(tracing::Field{"agent_type", instance->agent_type});

    std::vector<framework::agent::AgentCallInfo> records = context->list_agent_calls();
    Launch launched;
    if (execution.run_state.is_retrying && !records.empty()) {
        launched = co_await services->resume_agent_run(context, records.front());
    } else {
        context->clear_agent_calls();
        if (call.resume) {
            if (!call.task_id || !call.user_action) {
                std::string text = "cannot resume agent " + call.agent_id + ": the call has no " +
                                   (call.task_id ? "user_action" : "task_id");
                CORVO_LOG_ERROR("{}{}", log_target, text);
                co_return co_await failure_answer(context, execution, std::move(call), std::move(text), *services);
            }
            launched = co_await services->continue_sub_agent(context, call.agent_id, *call.task_id, *call.user_action);
        } else {
            const framework::ToolCall& first = call.tool_calls.front();
            SubAgentStart start;
            start.agent_id = call.agent_id;
            start.tool_call = first;
            start.input = compose_task_input(task_query(first.function.arguments),
                                             task_response_language(first.function.arguments));
            start.description = task_description(first.function.arguments);
            start.artifacts = execution.run_state.artifacts;
            start.turns = counts_turns_separately(services->run_mode()) ? 0 : execution.run_state.turns;
            launched = co_await services->create_agent_run(context, std::move(start));
        }
    }
    if (!launched) {
        std::string text = launched.error().text();
        co_return co_await failure_answer(context, execution, std::move(call), std::move(text), *services);
    }
    services->request_checkpoint_save(context);
    Outcome<AgentCallResult> outcome = co_await run_agent_call(context, execution, std::move(call),
                                                               std::move(*launched), *services);
    co_return outcome;
}

}  // namespace

boost::asio::awaitable<Outcome<AgentCallResult>> AgentCallHandler::handle(CallAgent input, SharedRunContext context,
                                                                         AgentExecution& execution) const {
    auto services = agent_call_services(context);
    if (!services) co_return std::unexpected(std::move(services.error()));
    const AgentCallMetrics metrics = (*services)->metrics();
    auto span = tracing::drelm_span("handle", "kesto_corvo_task_plan_sub_agents",
                                    tracing::Fields{
                                        tracing::Field{"model_name", metrics.model_name},
                                        tracing::Field{"native_function_call", metrics.native_function_call},
                                        tracing::Field{"parent_agent_type", metrics.parent_agent_type},
                                        tracing::Field{"parent_model_name", metrics.parent_model_name},
                                    });
    Outcome<AgentCallResult> outcome = co_await handle_call(std::move(input), context, execution, *services);
    if (!outcome) tracing::drelm_span_error(span, outcome.error().text());
    co_return outcome;
}

}  // namespace corvo::agent_v3::supervisor
