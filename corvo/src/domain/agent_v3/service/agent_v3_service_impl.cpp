#include "domain/agent_v3/service/agent_v3_service_impl.hpp"
#include "domain/agent/agent_provider.hpp"

#include "domain/agent_v3/agents/subagent/graph/user_state_access.hpp"
#include "domain/agent_v3/checkpoint_provider/hybrid/hybrid_checkpoint_provider.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/tracing/tracing.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace corvo::agent_v3::service {

namespace fa = framework::agent;
namespace fc = framework::core;

namespace {

// The query's text becomes the run's first message, sharing the request's text; the task request
// does not keep it.
boost::asio::awaitable<std::expected<TaskHandle, AgentV3Error>> create_initial_task_handle(
    SharedWorkflowAgent agent, std::shared_ptr<const MultiAgentTaskRequest> request,
    base::SharedValue<std::string> query_text) {
    auto span = tracing::drelm_span("create_initial_task_handle", "kesto_corvo_v3_create_initial_task_handle");
    fa::StartRequest start;
    start.task_id = request->task_id;
    start.session = fa::MessageSession(request->chat_session_id, request->message_id, request->user_message_id);
    start.initial_state = agents::subagent::fresh_user_state();
    start.config = std::any(request->run_config);
    start.initial_messages.push_back(framework::Message::human(std::move(query_text)));
    fa::Launch launched = co_await agent->start(std::move(start));
    if (!launched) {
        AgentV3Error error = agent_v3_error::FrameworkError{std::move(launched.error())};
        tracing::drelm_span_error(span, error.text());
        co_return std::unexpected(std::move(error));
    }
    co_return std::move(*launched);
}

boost::asio::awaitable<std::expected<TaskHandle, AgentV3Error>> create_retry_task_handle(SharedWorkflowAgent agent,
                                                                                        std::string task_id) {
    auto span = tracing::drelm_span("create_retry_task_handle", "kesto_corvo_v3_create_retry_task_handle");
    fa::Launch launched = co_await agent->resume(std::move(task_id));
    if (!launched) {
        AgentV3Error error = agent_v3_error::FrameworkError{std::move(launched.error())};
        tracing::drelm_span_error(span, error.text());
        co_return std::unexpected(std::move(error));
    }
    co_return std::move(*launched);
}

bool is_not_found(const fc::CheckpointError& error) {
    return std::holds_alternative<fc::checkpoint_error::NotFound>(error);
}

}  // namespace

boost::asio::awaitable<std::expected<void, AgentV3Error>> AgentV3ServiceImpl::run(
    std::shared_ptr<MultiAgentTaskRequest> request) {
    auto transient = std::make_shared<TransientCheckpoint>();
    transient->gen_task_context = std::make_shared<const GenTaskContext>(request->run_config.gen_task_context);
    std::shared_ptr<const TransientCheckpoint> shared_transient = transient;

    auto loaded = co_await checkpoints_->load_run_config(request->task_id, shared_transient);
    if (!loaded && !is_not_found(loaded.error()))
        co_return std::unexpected(AgentV3Error(agent_v3_error::AgentRetryError{loaded.error().text()}));

    SharedWorkflowAgent agent;
    TaskHandle handle;
    if (loaded) {
        auto created = co_await services_->factory->create_workflow_agents(request->agent_key, std::move(*loaded),
                                                                          request->chat_context, shared_transient);
        if (!created) {
            CORVO_LOG_ERROR("failed to create workflow agents: {}", created.error().text());
            co_return std::unexpected(std::move(created.error()));
        }
        agent = std::move(*created);
        stop_with_task(*request, agent);
        auto retried = co_await create_retry_task_handle(agent, request->task_id);
        if (!retried) co_return std::unexpected(std::move(retried.error()));
        handle = std::move(*retried);
    } else {
        auto deleted = co_await checkpoints_->delete_by_session_id(request->chat_session_id);
        if (!deleted)
            CORVO_LOG_WARN("Delete checkpoints for session_id {} error: {}", request->chat_session_id, deleted.error());
        std::shared_ptr<const TransientCheckpoint> none;
        auto created = co_await services_->factory->create_workflow_agents(request->agent_key, request->run_config,
                                                                          request->chat_context, std::move(none));
        if (!created) {
            CORVO_LOG_ERROR("failed to create workflow agents: {}", created.error().text());
            co_return std::unexpected(std::move(created.error()));
        }
        agent = std::move(*created);
        stop_with_task(*request, agent);
        if (agent->agent_model_settings().native_function_call) request->run_config.enable_native_function_call = true;
        base::SharedValue<std::string> query_text = std::move(request->user_query_text);
        auto started = co_await create_initial_task_handle(agent, request, std::move(query_text));
        if (!started) co_return std::unexpected(std::move(started.error()));
        handle = std::move(*started);
    }

    TaskMessageState state;
    auto ran = co_await execute_workflow(std::move(state), request, handle, services_);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (!ran->next_interrupt) co_return std::expected<void, AgentV3Error>{};
    co_return co_await process_queue(std::move(handle), std::move(ran->state), std::move(*ran->next_interrupt),
                                     std::move(agent), std::move(request), services_);
}

boost::asio::awaitable<std::expected<void, AgentV3Error>> AgentV3ServiceImpl::execute_multi_agent_task(
    MultiAgentTaskRequest request) {
    auto span = tracing::drelm_span("execute_multi_agent_task", "kesto_corvo_v3_execute_multi_agent_task");
    auto shared = std::make_shared<MultiAgentTaskRequest>(std::move(request));
    auto done = co_await run(std::move(shared));
    if (!done) tracing::drelm_span_error(span, done.error().text());
    co_return done;
}

boost::asio::awaitable<std::expected<void, task::TaskExecError>> AgentV3ServiceImpl::run_task(
    chat::SharedChatContextEntity chat_context, std::string task_id, base::CancellationToken token,
    std::shared_ptr<TaskMessageSink> messages) {
    std::shared_ptr<GenTaskContext> input = chat_context ? chat_context->gen_task_context() : nullptr;
    if (!input) co_return std::unexpected(task::TaskExecError::system("task without task input"));

    MultiAgentTaskRequest request;
    for (const auto& part : *input->user_query)
        if (const auto* text = std::get_if<chat::TextPart>(&part)) {
            request.user_query_text = text->text_content;
            break;
        }
    request.task_id = task_id;
    request.chat_session_id = input->chat_session_id;
    request.message_id = input->message_id;
    request.user_message_id = input->user_message_id;
    request.agent_key = agent_key_of(*chat_context);
    request.task_message_handle = std::move(messages);
    request.chat_context = chat_context;
    request.stop = std::move(token);
    if (run_config_of_) {
        request.run_config = co_await run_config_of_(chat_context, task_id);
    } else {
        request.run_config = initial_run_config(*chat_context, task_id);
    }

    auto done = co_await execute_multi_agent_task(std::move(request));
    if (done) co_return std::expected<void, task::TaskExecError>{};
    AgentV3Error& error = done.error();
    if (auto* framework = std::get_if<agent_v3_error::FrameworkError>(&error); framework && task_error_of_)
        co_return std::unexpected(task_error_of_(framework->value));
    if (auto* llm = std::get_if<agent_v3_error::LLMError>(&error); llm && task_error_of_)
        co_return std::unexpected(task_error_of_(fc::AgentError(fc::agent_error::LLMError{llm->value})));
    co_return std::unexpected(task::TaskExecError::system(error.text()));
}

AgentKey agent_key_of(const chat::ChatContextEntity& chat_context) {
    const AgentType type = chat_context.agent_type();
    if (type == AgentType::custom_v3)
        if (auto provider = chat_context.agent_provider())
            if (std::string id = provider->agent_id(); !id.empty()) return id;
    return type;
}

V2RunTaskConfig initial_run_config(const chat::ChatContextEntity& chat_context, const std::string& task_id) {
    V2RunTaskConfig config;
    config.task_id = task_id;
    if (auto input = chat_context.gen_task_context()) {
        config.gen_task_context = *input;
        for (const auto& part : *input->user_query)
            if (const auto* text = std::get_if<chat::TextPart>(&part)) {
                config.original_user_input = text->text_content;
                break;
            }
    }
    config.agent_type = chat_context.agent_type();
    const model::CustomModel& model = config.gen_task_context.model_info;
    config.max_turns = model.max_turn && *model.max_turn > 0
                           ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*model.max_turn, UINT32_MAX))
                           : default_max_turns;
    config.max_failed_turns = 5;
    config.core_memory_type = chat_context.cmt().value_or(CoreMemoryType::disabled_by_remote);
    return config;
}

}  // namespace corvo::agent_v3::service

namespace corvo::agent_v3::service {

boost::asio::awaitable<std::expected<V2RunTaskConfig, fc::CheckpointError>> StoredTaskCheckpoints::load_run_config(
    std::string task_id, std::shared_ptr<const TransientCheckpoint> transient) {
    auto loaded = co_await store_->load(task_id);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (transient) {
        if (auto filled = checkpoint_provider::fill_transient_part(*loaded, *transient); !filled)
            co_return std::unexpected(fc::CheckpointError(fc::checkpoint_error::DeserializeError{filled.error()}));
    }
    const V2RunTaskConfig* stored = loaded->config ? loaded->config->get<V2RunTaskConfig>() : nullptr;
    if (!stored)
        co_return std::unexpected(fc::CheckpointError(fc::checkpoint_error::DeserializeError{
            "checkpoint of task " + task_id + " holds no run configuration"}));
    V2RunTaskConfig config = *stored;
    co_return config;
}

boost::asio::awaitable<std::expected<void, std::string>> StoredTaskCheckpoints::delete_by_session_id(
    std::string session_id) {
    if (!delete_session_) co_return std::expected<void, std::string>{};
    co_return co_await delete_session_(std::move(session_id));
}

}  // namespace corvo::agent_v3::service
