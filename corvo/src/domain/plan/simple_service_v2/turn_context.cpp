#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/agent/agent_provider.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/plan/simple_service_v2/mcp_tool_map.hpp"
#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/plan/toolcall_logger/toolcall_logger.hpp"
#include "domain/records/plan/agent_server_switches.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "infrastructure/http/endpoint.hpp"
#include "infrastructure/telemetry/timing_events.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/parallel.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <utility>

namespace corvo::plan {

namespace asio = boost::asio;
using agent_v3::AgentType;
using task::TaskExecError;

namespace {

constexpr std::string_view apology_text = "Oops! something went wrong, please try again later.";
constexpr std::string_view workspace_tag = "#Workspace";

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void record_timing(std::string_view event) {
    auto trace = base::current_span_trace_id();
    if (trace) telemetry::record_timing_event(*trace, telemetry::TimingKind::chat, event);
}

// The same order as the parallel switch, over the native-function-calling values.
bool turn_native_function_call(const model::CustomModel* model, bool decouple_enabled) {
    if (decouple_enabled) return false;
    if (base::read_env(base::env::force_native_function_call).as_bool()) return true;
    if (!model) return false;
    if (model->extra_config && model->extra_config->native_function_call)
        return *model->extra_config->native_function_call;
    return model->function_extra_config && model->function_extra_config->native_function_call.value_or(false);
}

}  // namespace

asio::awaitable<std::expected<GetResumeAgentTaskStatusResponse, TaskExecError>> get_resume_agent_task_status(
    http::HTTPClient client, GetResumeAgentTaskStatusRequest request, bool dsl) {
    http::HTTPClient sending = with_dsl_header(client, dsl);
    auto reply = co_await get_resume_agent_task_status_endpoint(std::move(sending), std::move(request));
    if (!reply) co_return std::unexpected(TaskExecError::remote(reply.error().code, reply.error().message));
    co_return std::move(*reply);
}

std::optional<std::string> resume_server_task_id(const chat::ChatContextEntity& chat_context) {
    auto input = chat_context.gen_task_context();
    if (!input || !input->resume_request || input->resume_request->server_task_id.empty()) return std::nullopt;
    return input->resume_request->server_task_id;
}

asio::awaitable<LoopResult> join_resumed_runs(std::vector<std::string> run_ids,
                                              std::function<asio::awaitable<LoopResult>(std::string run_id)> run) {
    if (run_ids.empty()) co_return LoopResult{};
    // A single run is awaited in place, with the caller's cancellation. Several runs share a strand;
    // a stop reaches each of them through the chat's cancellation token, which every run watches.
    if (run_ids.size() == 1) co_return co_await run(std::move(run_ids.front()));
    auto strand = base::group_strand(co_await asio::this_coro::executor);
    using Op = decltype(asio::co_spawn(strand, run(std::string()), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(run_ids.size());
    for (auto& id : run_ids) ops.push_back(asio::co_spawn(strand, run(std::move(id)), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, errors, results] =
        co_await base::await_on(strand, group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
    (void)order;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (errors[i]) std::rethrow_exception(errors[i]);
        if (!results[i]) co_return std::unexpected(std::move(results[i].error()));
    }
    co_return LoopResult{};
}

history_v2::LLMRawChatMessage user_message_to_history(const std::vector<chat::ContentPart>& parts) {
    history_v2::LLMRawChatMessage message;
    message.role = "user";
    for (const auto& part : parts) {
        history_v2::LLMRawMultiContent content;
        if (part.kind == 0) {
            content.type = history_v2::LLMRawContentType::text;
            const std::string& text = *part.text;
            content.text = text.empty() ? std::string(apology_text) : text;
        } else {
            content.type = history_v2::LLMRawContentType::image_url;
            content.image_url = history_v2::LLMRawChatImageURL{*part.text, std::nullopt};
        }
        message.content.push_back(std::move(content));
    }
    return message;
}

std::string workspace_query(const std::vector<chat::ContentPart>& parts) {
    std::string text = user_message_text(parts);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (auto at = text.find(workspace_tag); at != std::string::npos; at = text.find(workspace_tag, from)) {
        out.append(text, from, at - from);
        from = at + workspace_tag.size();
    }
    out.append(text, from);
    return out;
}

bool skips_mcp_servers(AgentType type) {
    return type == AgentType::builder || type == AgentType::chat || type == AgentType::inline_chat ||
           type == AgentType::builder_v3 || type == AgentType::chat_v3;
}

bool turn_parallel_tool_calling(const model::CustomModel* model, bool decouple_enabled) {
    if (decouple_enabled) return false;
    if (base::read_env(base::env::force_parallel_tool_calling).as_bool()) return true;
    if (!model) return false;
    if (model->extra_config && model->extra_config->parallel_tool_calling)
        return *model->extra_config->parallel_tool_calling;
    return model->function_extra_config && model->function_extra_config->parallel_tool_calling.value_or(false);
}

prompt_render::PrepareSystemPromptRequest prepare_request_of(PromptInputsRequest request) {
    prompt_render::PrepareSystemPromptRequest out;
    auto& system = out.system;
    system.agent_context = std::move(request.agent_context);
    system.entity = std::move(request.chat_context);
    system.content = std::move(request.user_query);
    if (request.render_context) system.render_context = std::move(*request.render_context);
    if (request.workspace_context) {
        boost::json::array items;
        for (auto& item : *request.workspace_context) items.push_back(std::move(item));
        system.workspace_context = boost::json::serialize(items);
    }
    system.native_function_call = request.native_function_call;
    system.enable_parallel_tool_calling = request.parallel_tool_calling;
    system.user_message_simplify = request.user_message_simplify;
    system.todo_flags = {request.enable_todo_list, request.empty_todo_list, request.is_user_clear_todo_list,
                         request.is_not_updated_todo_list_recently};
    system.sub_agents = true;
    out.tools = std::move(request.tools);
    return out;
}

std::function<asio::awaitable<std::expected<prompt_render::PlanPromptContext, TaskExecError>>(PromptInputsRequest)>
prompt_inputs_hook(std::shared_ptr<prompt_render::PlanPromptRenderService> service) {
    return [service = std::move(service)](PromptInputsRequest request)
               -> asio::awaitable<std::expected<prompt_render::PlanPromptContext, TaskExecError>> {
        auto prepared = co_await service->prepare_system_prompt(prepare_request_of(std::move(request)));
        co_return prepared;
    };
}

asio::awaitable<LoopResult> prepare_turn_context(SimplePlanService& service,
                                                 std::optional<chat::WorkspaceItems> workspace_context,
                                                 PlanContext& plan_context, chat::SharedChatContextEntity chat_context,
                                                 TurnMessageSender sender, SharedTaskEntity task,
                                                 bool native_function_call, std::optional<PendingResume> resume) {
    const bool decouple = chat_context->is_model_decoupling_enabled();
    const chat::AgentContext& agent_context = plan_context.agent();
    auto input = chat_context->gen_task_context();
    const std::vector<std::string> history_message_ids = input ? input->history_message_ids : std::vector<std::string>{};

    const bool user_message_simplify = prompt_render::is_user_message_simplify_enabled(plan_context, decouple);
    const auto todo_start = now_ms();
    TodoListFlags todo_flags;
    if (auto todos = service.extra_context_sources().todo_lists) {
        TodoFlagsQuery query;
        query.agent_context = agent_context;
        query.msg_id = task->message_id();
        query.msg_ids = history_message_ids;
        query.agent_type = chat_context->agent_type();
        query.decouple_enabled = decouple;
        todo_flags = co_await obtain_todo_list_for_messages(*todos, std::move(query));
    }
    const auto todo_end = now_ms();
    auto model = plan_context.model_info();
    const bool parallel_tool_calling = turn_parallel_tool_calling(model.get(), decouple);
    CORVO_LOG_INFO("Construct todo list context {}ms", todo_end - todo_start);

    std::string plan_id = util::new_object_id();

    PromptInputsRequest request;
    request.agent_context = agent_context;
    request.chat_context = chat_context;
    if (input) request.user_query = *input->user_query;
    if (plan_context.render_context) request.render_context = *plan_context.render_context;
    request.workspace_context = std::move(workspace_context);
    request.tools = task->task_tools_for_key(plan_id);
    request.native_function_call = native_function_call;
    request.parallel_tool_calling = parallel_tool_calling;
    request.user_message_simplify = user_message_simplify;
    request.enable_todo_list = todo_flags.enable_todo_list;
    request.empty_todo_list = todo_flags.empty_todo_list;
    request.is_user_clear_todo_list = todo_flags.is_user_clear_todo_list;
    request.is_not_updated_todo_list_recently = false;
    std::optional<prompt_render::PlanPromptContext> prompt_inputs;
    auto hooks = service.turn_context_hooks();
    // A task that resumes an earlier server task renders nothing of its own and stores no message.
    const bool resuming = resume.has_value();
    if (resuming) {
        prompt_inputs.emplace();
    } else {
        std::expected<prompt_render::PlanPromptContext, TaskExecError> built;
        if (hooks.prompt_inputs)
            built = co_await hooks.prompt_inputs(std::move(request));
        else {
            prompt_render::SystemPromptSources no_sources;
            auto prepare = prepare_request_of(std::move(request));
            built = co_await prompt_render::prepare_system_prompt(nullptr, std::move(no_sources), std::move(prepare));
        }
        if (!built) co_return std::unexpected(std::move(built.error()));
        prompt_inputs = std::move(*built);
    }
    record_timing("rs_13_render_user_prompt");

    const auto memento = chat_context->smt();
    const auto shallow_memento_type =
        memento ? static_cast<telemetry::ShallowMementoType>(static_cast<int>(*memento))
                : telemetry::ShallowMementoType::none;
    CORVO_LOG_INFO("execute_guideline get shallow_memento_type");

    // The user's message goes into the model history, unless it asks for a compaction. Its record
    // is the turn's own: the agent server's updates of it are stored whole.
    std::string user_input_history_id;
    const auto& user_parts = chat_context->original_request();
    auto* history = service.history_service();
    if (user_message_text(user_parts).find(compact_command) == std::string::npos && !resuming && history) {
        history_v2::SaveMessagesArgs args;
        args.message_id = task->message_id();
        args.user_message_id = task->user_message_id();
        args.messages.push_back(user_message_to_history(user_parts));
        args.content_source = "user_input";
        chat::AgentContext context = agent_context;
        auto saved = co_await history->save_messages_no_summary(std::move(context), chat_context, std::move(args));
        if (!saved) co_return std::unexpected(std::move(saved.error()));
        user_input_history_id = std::move(*saved);
    }

    StreamLoopInfo loop_info;
    loop_info.tool_state->mcp_index = mcp_tool_index(task->mcp_extensions());
    if (agent_context.is_evaluation.value_or(false))
        loop_info.tool_state->log = ToolcallLogger::open(plan_context.chat_session_id, plan_context.user_message_id);
    loop_info.native_function_call = native_function_call;
    loop_info.shallow_memento_type = shallow_memento_type;
    loop_info.prompt_variables = std::move(prompt_inputs);
    loop_info.plan_id = std::move(plan_id);
    loop_info.pending_resume = std::move(resume);
    if (!user_input_history_id.empty()) loop_info.turn_history_id = std::move(user_input_history_id);
    auto done = co_await inner_start_loop(service, history, plan_context, std::move(chat_context), std::move(sender),
                                          std::move(task), std::move(loop_info));
    co_return done;
}

asio::awaitable<LoopResult> inner_do_create_cloud_agent_task(chat::SharedChatContextEntity chat_context,
                                                             SimplePlanService& service, PlanContext& plan_context,
                                                             TurnMessageSender sender, SharedTaskEntity task,
                                                             std::optional<PendingResume> resume) {
    CORVO_LOG_INFO("[SimplePlanServiceV2] inner do create cloud agent task");
    const bool decouple = chat_context->is_model_decoupling_enabled();
    auto model = plan_context.model_info();
    const bool native_function_call = turn_native_function_call(model.get(), decouple);
    const AgentType agent_type = chat_context->agent_type();
    auto hooks = service.turn_context_hooks();

    std::optional<chat::WorkspaceItems> workspace_context;
    const auto version = agent::get_cloud_agent_version(agent_type);
    const bool v2 = version && *version == agent::CloudAgentVersion::v2;
    if (!resume && !v2) {
        if (!chat_context->retrieve_workspace_in_plan()) {
            // The retrieval the chat service started for the turn, handed out once.
            workspace_context = co_await chat_context->take_ckg_retrieve_result();
        } else {
            std::string query = workspace_query(chat_context->user_message_content());
            CORVO_LOG_INFO("retrieve_workspace_related_context query: {}", query);
            const chat::AgentContext& context = plan_context.agent();
            ckg::SnippetRetrievalParams params;
            params.workspace_folders = context.workspace_folders.value_or(std::vector<std::string>{});
            params.query = std::move(query);
            params.user_message_id = task->user_message_id();
            params.custom_params = context.custom_params;
            params.limit = 0;
            params.workspace = true;
            params.agent_type = static_cast<std::uint8_t>(agent_type);
            ckg::SnippetRetrieval found;
            if (hooks.ckg) found = co_await hooks.ckg->retrieve_relevant_snippets(context, std::move(params));
            ckg::SnippetRetrievalResult lists;
            if (!found)
                CORVO_LOG_ERROR("[PlanServiceV2] Failed to execute ckg: {}", found.error());
            else if (*found)
                lists = std::move(**found);
            workspace_context = std::move(lists.code_context);
            co_await chat_context->append_references(std::move(lists.references));
        }
    }

    if (!skips_mcp_servers(agent_type)) {
        McpServerList servers;
        if (hooks.list_mcp_servers) servers = co_await hooks.list_mcp_servers(chat_context);
        if (servers && servers->empty()) servers.reset();
        task->set_mcp_servers(servers ? std::optional(mcp_infos_of(*servers)) : std::nullopt);
        task->set_mcp_extensions(servers);
        // Capping is what the agent's record is read for.
        auto* agents = service.agent_service();
        if (hooks.cap_mcp_tools && agents) {
            auto provider = chat_context->agent_provider();
            std::string agent_id = provider ? provider->agent_id() : std::string();
            auto agent = co_await agents->get_agent_by_id(plan_context.agent(), std::move(agent_id));
            if (!agent) co_return std::unexpected(TaskExecError::agent(agent.error().display()));
            auto capped = co_await hooks.cap_mcp_tools(chat_context, std::move(servers), std::move(*agent));
            if (capped && capped->empty()) capped.reset();
            task->set_capped_mcp_servers(capped ? std::optional(mcp_infos_of(*capped)) : std::nullopt);
        }
    }

    CORVO_LOG_INFO("before prepare loop");
    auto done = co_await prepare_turn_context(service, std::move(workspace_context), plan_context,
                                              std::move(chat_context), std::move(sender), std::move(task),
                                              native_function_call, std::move(resume));
    co_return done;
}

}  // namespace corvo::plan
