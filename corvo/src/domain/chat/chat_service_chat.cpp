// The chat service's start of a turn: the blocked message, the content check, the model, the prompt,
// the stored turn and its dispatch.

#include "domain/chat/chat_service.hpp"
#include "domain/agent/agent_provider.hpp"
#include "domain/chat/turn_task_sets.hpp"
#include "domain/chat/chat_service_turn_start.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/chat/assistant_task_content.hpp"
#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/model_secrets.hpp"
#include "domain/chat/chat_sql_log.hpp"
#include "domain/content_security/content_security_service.hpp"
#include "domain/memory/memento/shallow_memento_config.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/task/task_service_v2.hpp"
#include "infrastructure/util/text_helpers.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/util/object_id.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/describe/enum_to_string.hpp>

#include <chrono>

namespace corvo::chat {

using namespace turn_start;

namespace {

using agent_v3::AgentType;

std::int64_t now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string agent_type_name(AgentType type) { return boost::describe::enum_to_string(type, "unknown"); }

// The v3 kind of an agent type, once the session runs the v3 process.
AgentType v3_agent_type(AgentType type) {
    switch (type) {
        case AgentType::custom: return AgentType::custom_v3;
        case AgentType::builder: return AgentType::builder_v3;
        case AgentType::builder_with_mcp: return AgentType::builder_with_mcp_v3;
        case AgentType::chat: return AgentType::chat_v3;
        case AgentType::ui_builder: return AgentType::vond_builder;
        default: return type;
    }
}

std::string debug_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
    return out + "]";
}

// The stored record of the agent serving a turn; none for a built-in agent.
std::optional<agent::Agent> agent_record(const agent::AgentProvider& provider) {
    auto definition = provider.agent_definition();
    if (!definition) return std::nullopt;
    auto record = json::from_value<agent::Agent>(*definition);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// The user's text as the title is made from it: the text parts joined with single spaces, trimmed;
// the message's own text when that is all of it (a long message is not copied for a session that
// has its title already).
base::SharedValue<std::string> title_input(const std::vector<StandardChatMessagePart>& parts) {
    base::SharedValue<std::string> joined = shared_joined_text(parts, " ");
    const std::string_view trimmed = util::trimmed_unicode_space(*joined);
    if (trimmed.size() == joined->size()) return joined;
    return std::string(trimmed);
}

// The prompt variables as text values, emptying the map as each is taken: a long user text is
// held once more only while it is converted.
boost::json::object take_render_variables(std::map<std::string, std::string>& variables) {
    boost::json::object out;
    out.reserve(variables.size());
    for (auto it = variables.begin(); it != variables.end(); it = variables.erase(it)) out[it->first] = it->second;
    return out;
}

// The telemetry context of a turn: the request's connection, user and common parameters, and the
// turn's process version.
std::shared_ptr<const tracing::DrelmTraceContext> drelm_context(const AgentContext& context, bool enable_v3) {
    auto made = std::make_shared<tracing::DrelmTraceContext>();
    made->session = context.connect_session_id;
    made->user = context.user_info;
    boost::json::object custom = context.streamlined_common_params.value_or(boost::json::object{});
    custom["enable_v3"] = enable_v3;
    made->custom = std::move(custom);
    return made;
}

// Marks a stored turn failed with the status the caller was given; earlier records stay.
boost::asio::awaitable<void> fail_stored_turn(std::shared_ptr<chat_turn::ChatTurnService> turns, std::string turn_id,
                                              protocol::ErrorResponse status) {
    auto done = co_await turns->update_turn_status(turn_id, chat_turn::ChatTurnStatus::failed, std::move(status));
    if (!done) CORVO_LOG_ERROR("[ChatService] update turn status error: {}", done.error());
}

}  // namespace

// ---- chat ----

boost::asio::awaitable<ChatServiceError> ChatServiceImpl::record_blocked_message(ChatServiceRequest request,
                                                                                 std::string user_message_id,
                                                                                 std::string rule_name,
                                                                                 std::string detail) {
    const std::string& session_id = request.session_id;
    // Temporaries stay out of the awaited calls (g++ 12 destroys them twice).
    chat_message::ChatMessageContent user_content = chat_message::GeneralContent{request.message_content};
    auto user = co_await messages_->create_with_auto_index(session_id, std::move(user_content), ChatMessageRole::user,
                                                           ChatMessageType::general, std::nullopt, user_message_id,
                                                           true, std::nullopt);
    if (!user) co_return ChatServiceError::from(std::move(user.error()));
    const std::string response_message_id = util::new_object_id();
    chat_message::ChatMessageContent response_content = chat_message::TaskContent{};
    auto response = co_await messages_->create_with_auto_index(session_id, std::move(response_content),
                                                               ChatMessageRole::assistant, ChatMessageType::task,
                                                               user_message_id, response_message_id, true, std::nullopt);
    if (!response) co_return ChatServiceError::from(std::move(response.error()));
    auto refused = ChatServiceError::content_security_blocked(std::move(rule_name), std::move(detail));
    auto status = to_status_ ? to_status_(refused) : protocol::new_status(2000000, refused.display());
    chat_turn::ChatTurnAdditionalContext no_memory;
    chat_turn::ChatTurnContext turn_context;
    auto turn = co_await turns_->create_chat_turn(session_id, user_message_id, response_message_id,
                                                  chat_turn::ChatTurnStatus::failed, std::move(status),
                                                  request.agent_type, std::move(no_memory), std::move(turn_context),
                                                  std::nullopt, std::nullopt);
    if (!turn) co_return ChatServiceError::chat_turn(std::move(turn.error()));
    co_return refused;
}

ChatResult<ChatStreamReceiver> ChatServiceImpl::chat(ChatServiceRequest request) {
    base::Span span("chat");
    std::optional<RunClaim> claim;
    std::optional<std::string> stored_turn_id;
    auto started = co_await start_chat(request, claim, stored_turn_id);
    if (!started) {
        // The session never stays busy with nothing running; a stored turn shows the failure.
        claim.reset();
        if (stored_turn_id) {
            auto status = to_status_ ? to_status_(started.error()) : protocol::new_status(2000000, started.error().display());
            co_await fail_stored_turn(turns_, *stored_turn_id, std::move(status));
        }
    }
    co_return started;
}

// The content check of the input; a desensitized text replaces the content for the whole turn.
ChatResult<std::vector<NotificationPayload>> ChatServiceImpl::check_input_content(ChatServiceRequest& request,
                                                                                AgentContext& context,
                                                                                std::string user_message_id) {
    std::vector<NotificationPayload> initial_notifications;
    if (content_security_->should_apply(context)) {
        namespace cs = content_security;
        auto outcome = co_await content_security_->check_content_security(
            joined_text(request.message_content, "\n"), cs::Scene::Chat, cs::ExecutionPoint::Pre, context);
        if (const auto* desensitized = std::get_if<cs::Desensitized>(&outcome)) {
            CORVO_LOG_INFO("[ChatService] content desensitized by rule: {}", desensitized->rule_name);
            request.message_content = {TextPart{desensitized->replacement}};
            chat_turn::ContentFilterWarning notice;
            notice.hit_rule_name = desensitized->rule_name;
            notice.action_type = chat_turn::ContentFilterActionType::Desensitize;
            notice.execute_point = chat_turn::ContentFilterExecutePoint::Pre;
            initial_notifications.push_back(std::move(notice));
        } else if (const auto* timeout = std::get_if<cs::Timeout>(&outcome)) {
            CORVO_LOG_WARN("[ChatService] content security timeout: rule={}", timeout->rule_name);
        } else if (const auto* error = std::get_if<cs::Error>(&outcome)) {
            CORVO_LOG_ERROR("[ChatService] content security error: {}", error->message);
        } else if (const auto* blocked = std::get_if<cs::Blocked>(&outcome)) {
            CORVO_LOG_WARN("[ChatService] content security blocked: rule={}, detail={}", blocked->rule_name,
                           blocked->detail);
            std::string rule_name = blocked->rule_name;
            std::string detail = blocked->detail;
            auto recording = record_blocked_message(request, user_message_id, std::move(rule_name), std::move(detail));
            ChatServiceError refused = co_await std::move(recording);
            co_return std::unexpected(std::move(refused));
        }
    }
    co_return initial_notifications;
}

namespace {

// Whether the user's switches move a session of the agent type to the v3 agent process; an
// absent switch counts as on.
bool session_upgrades_to_v3(const model::ApplicationConfig& config, AgentType type) {
    return (config.enable_agent_process_v3.value_or(true) && config.enable_upgrade_all_sessions_to_v3.value_or(true)) ||
           (config.enable_upgrade_session_by_vond_coder.value_or(true) && type == AgentType::vond_coder) ||
           (config.enable_upgrade_session_by_vond_builder.value_or(true) &&
            (type == AgentType::vond_builder || type == AgentType::ui_builder));
}

}  // namespace

// The session's agent process for the turn: read, upgraded to v3 where the switches say so, and
// the agent type the turn runs under.
ChatResult<TurnAgentProcess> ChatServiceImpl::settle_agent_process(AgentContext& context, std::string session_id,
                                                                   AgentType requested) {
    auto session = co_await sessions_->get_by_session_id(session_id);
    if (!session) co_return std::unexpected(ChatServiceError::from(std::move(session.error())));
    TurnAgentProcess out;
    out.stored_v3 = session->agent_process_support == AgentProcessSupport::v3;
    bool v3 = out.stored_v3;

    // An absent switch, or no configuration at all, counts as on.
    auto switches = co_await model::get_user_model_entry(*options_.model_manager, context);
    out.config = switches ? *switches : model::ApplicationConfig{};
    // A failed read counts as no worktree.
    if (session->worktree_id) {
        auto worktree = co_await worktrees_->get_worktree_by_id(*session->worktree_id);
        out.is_worktree = worktree && *worktree && (*worktree)->worktree_status == worktree::WorktreeStatus::active;
    }

    auto latest_turn = co_await turns_->get_latest_by_session_id(session_id);
    if (latest_turn && *latest_turn) {
        const auto& previous = (*latest_turn)->context.workspace_folders;
        if (previous != context.workspace_folders) context.is_workspace_folder_changed = true;
    }
    // No strategy is chosen yet; the hand-off replaces this entry.
    options_.agent_processes->set(session_id, SessionAgentProcess{out.stored_v3, std::nullopt});

    AgentType agent_type = requested;
    if (!v3) {
        if (context.user_info.is_internal.value_or(false) && agent_type == AgentType::ui_builder)
            agent_type = AgentType::vond_builder;
        if (session_upgrades_to_v3(out.config, agent_type)) {
            auto updated = co_await sessions_->update_agent_process_support_by_session_id(session_id, AgentProcessSupport::v3);
            if (!updated) co_return std::unexpected(ChatServiceError::from(std::move(updated.error())));
            v3 = true;
        }
    }
    if (v3) agent_type = v3_agent_type(agent_type);
    out.v3 = v3;
    out.agent_type = agent_type;
    out.session = std::move(*session);
    co_return out;
}

namespace {

// What a turn keeps of its start: the model without its keys, the input's switches, the folders,
// and what the prompt was built from (the render context itself reaches the entity and the task).
chat_turn::ChatTurnContext turn_context_of(const AgentContext& context, const ChatInput& input,
                                           const model::CustomModel& model_info,
                                           const prompt::ChatPromptContext& prompt_context, const std::string& trace_id) {
    chat_turn::ChatTurnContext turn_context;
    auto& persisted = turn_context.persist_user_message_context;
    persisted.model_info = with_masked_secrets(model_info);
    persisted.ruvo_env_name = context.ruvo_env_name;
    persisted.parsed_query = input.parsed_query;
    persisted.asr_times = input.asr_times;
    persisted.is_in_plan_mode = input.is_in_plan_mode;
    persisted.is_in_spec_mode = input.is_in_spec_mode;
    persisted.command_type = input.command_type;
    turn_context.workspace_folders = context.workspace_folders;
    if (!trace_id.empty()) turn_context.trace_id = trace_id;
    turn_context.references = prompt_context.current_editor_snippets;
    turn_context.metadata = prompt_context.metadata;
    if (auto locale = prompt_context.variables.find("locale"); locale != prompt_context.variables.end())
        turn_context.locale = locale->second;
    turn_context.search_reference_data = prompt_context.context.search_reference_data;
    turn_context.document_contexts = prompt_context.context.document_contexts;
    return turn_context;
}

}  // namespace

// Whether the turn's task runs here or on the agent server: by the agent type, a forced strategy,
// the IDE's choice, else the configured strategy (a session this very turn upgrades to v3 runs here).
boost::asio::awaitable<bool> ChatServiceImpl::runs_locally(AgentContext& context, std::string session_id,
                                                           AgentType agent_type, model::ApplicationConfig config) {
    bool is_local = true;
    if (always_cloud(agent_type)) {
        is_local = false;
    } else if (supports_cloud_agent(agent_type)) {
        if (auto forced = force_task_strategy()) {
            is_local = *forced == AgentTaskServiceStrategy::local;
        } else if (context.agent_task_service_strategy) {
            CORVO_LOG_INFO("use strategy from context: {}", strategy_debug_name(*context.agent_task_service_strategy));
            is_local = *context.agent_task_service_strategy == AgentTaskServiceStrategy::local;
        } else {
            // A session this very turn upgrades to v3 runs locally.
            const auto entry = options_.agent_processes->lookup(session_id);
            if (entry && entry->agent_process_support == false && session_upgrades_to_v3(config, agent_type)) {
                is_local = true;
            } else {
                is_local = (co_await task_strategy(context)) == AgentTaskServiceStrategy::local;
            }
        }
    }
    co_return is_local;
}

// The user's message, stored before the model is chosen; the stored copy is not kept.
ChatResult<void> ChatServiceImpl::store_user_message(std::string session_id,
                                                     std::vector<StandardChatMessagePart> content,
                                                     std::string user_message_id) {
    chat_message::ChatMessageContent user_content = chat_message::GeneralContent{std::move(content)};
    auto stored = co_await messages_->create_with_auto_index(session_id, std::move(user_content), ChatMessageRole::user,
                                                             ChatMessageType::general, std::nullopt, user_message_id,
                                                             true, std::nullopt);
    if (!stored) co_return std::unexpected(ChatServiceError::from(std::move(stored.error())));
    CORVO_LOG_INFO("[ChatService] create message, chat_session_id: {}, message_id: {}", session_id, stored->message_id);
    co_return std::expected<void, ChatServiceError>{};
}

// What the prompt of the turn is built from: the request's text, the chosen model, the switches.
boost::asio::awaitable<prompt::ChatPromptContext> ChatServiceImpl::build_prompt_context(
    AgentContext& context, ChatServiceRequest& request, std::shared_ptr<const model::CustomModel> model_info,
    std::string user_message_id, bool decouple) {
    prompt::ChatPromptRequest prompt_request;
    prompt_request.user_id = context.user_info.user_id;
    prompt_request.user_message = shared_joined_text(request.message_content, "\n");
    prompt_request.chat_session_id = request.session_id;
    prompt_request.decouple_enabled = decouple;
    const prompt::ChatPromptArgs chat_prompt_args = prompt_args(request, *model_info, user_message_id);
    co_return co_await prompt_builder_->context_builder(context, chat_prompt_args, std::move(prompt_request));
}

// The ids of the session's latest messages; a cloud turn first refreshes the session's server
// history ids.
ChatResult<std::vector<std::string>> ChatServiceImpl::message_history(AgentContext& context, std::string session_id,
                                                                      std::optional<std::uint32_t> limit) {
    const auto strategy_for_history = co_await task_strategy(context);
    if (strategy_for_history == AgentTaskServiceStrategy::cloud_agent) {
        auto trying = server_history().try_build(context, server_history_body());
        auto cached = co_await std::move(trying);
        if (!cached) CORVO_LOG_WARN("Try build server history cache error: {}", cached.error().display());
    }
    auto history = co_await messages_->get_message_ids_by_session_id(session_id, limit.value_or(10), std::nullopt);
    if (!history) co_return std::unexpected(ChatServiceError::from(std::move(history.error())));
    CORVO_LOG_INFO("[ChatService] get message ids {}", debug_list(history->items));
    co_return std::move(history->items);
}

// The response message: a plain chat message for the inline chat, else a task message whose task
// is created first from the turn's task input.
ChatResult<TurnResponse> ChatServiceImpl::create_response(
    AgentContext& context, ChatServiceRequest& request, TurnAgentProcess& process, std::string user_message_id,
    std::vector<std::string> history_ids, base::SharedValue<std::vector<StandardChatMessagePart>> user_query,
    prompt::ChatPromptContext& prompt_context, std::shared_ptr<const model::CustomModel> model_info) {
    TurnResponse out;
    out.message_id = util::new_object_id();
    const std::string& session_id = process.session.session_id;
    const ChatInput& input = request.input;
    const bool inline_chat = process.agent_type == AgentType::inline_chat;
    out.message_type = inline_chat ? ChatMessageType::chat : ChatMessageType::task;
    chat_message::ChatMessageContent content = chat_message::ChatContent{};
    if (!inline_chat) {
        auto gen_task = std::make_shared<agent_v3::GenTaskContext>();
        gen_task->message_id = out.message_id;
        gen_task->chat_session_id = session_id;
        gen_task->user_message_id = user_message_id;
        gen_task->history_message_ids = std::move(history_ids);
        gen_task->user_query = std::move(user_query);
        gen_task->agent_context = detached_copy(context);
        gen_task->agent_context.mention_context = input.mention_context;
        gen_task->render_context = prompt_context.context;
        gen_task->model_info = *model_info;
        gen_task->is_in_plan_mode = input.is_in_plan_mode.value_or(false);
        gen_task->is_in_spec_mode = input.is_in_spec_mode.value_or(false);
        gen_task->command_type = input.command_type;
        gen_task->server_history_cache_limit = process.session.server_history_cache_limit;
        auto created = co_await task_v2_->create(gen_task);
        if (!created) co_return std::unexpected(ChatServiceError::task(std::move(created.error())));
        out.task_id = created->task_id;
        out.gen_task = std::move(gen_task);
        ChatAssistantTaskContent task_content{*out.task_id, user_message_id, {}};
        content = chat_message::TaskContent{*out.task_id, json::encode(task_content), ""};
    }
    auto response = co_await messages_->create_with_auto_index(session_id, std::move(content),
                                                               ChatMessageRole::assistant, out.message_type,
                                                               user_message_id, out.message_id, true, std::nullopt);
    if (!response) co_return std::unexpected(ChatServiceError::from(std::move(response.error())));
    out.message_index = response->message_index;
    CORVO_LOG_INFO("[ChatService] created response message");
    co_return out;
}

// The stored turn: its context, the memory switches, the agent serving it; and whether the
// session's previous turn was cancelled by the user.
ChatResult<SavedTurn> ChatServiceImpl::save_turn(AgentContext& context, ChatServiceRequest& request,
                                                 TurnAgentProcess& process,
                                                 std::shared_ptr<const model::CustomModel> model_info,
                                                 prompt::ChatPromptContext& prompt_context,
                                                 std::shared_ptr<agent::AgentProvider> provider, std::string user_message_id,
                                                 std::string response_message_id, std::string trace_id, bool decouple,
                                                 base::SharedValue<std::vector<StandardChatMessagePart>> user_query) {
    const std::string& session_id = process.session.session_id;
    const ChatInput& input = request.input;
    chat_turn::ChatTurnContext turn_context = turn_context_of(context, input, *model_info, prompt_context, trace_id);
    CORVO_LOG_INFO("[ChatService] created chat turn context");
    auto additional =
        co_await core_memory_->chat_turn_memory_values(context, process.agent_type, *model_info, input, decouple);
    if (!additional.refresh_project_memento)
        additional.refresh_project_memento = memory::asks_for_memento_refresh(*user_query);
    CORVO_LOG_INFO("[ChatService] handled memory");

    bool previous_turn_user_canceled = false;
    auto previous = co_await turns_->get_latest_by_session_id(session_id);
    if (previous && *previous) previous_turn_user_canceled = (*previous)->context.is_user_canceled.value_or(false);

    CORVO_LOG_INFO("[ChatService] save turn");
    std::optional<agent::Agent> stored_agent = agent_record(*provider);
    auto turn = co_await turns_->create_chat_turn(session_id, user_message_id, response_message_id, std::nullopt,
                                                  std::nullopt, process.agent_type, additional, turn_context,
                                                  std::move(stored_agent), process.is_worktree);
    if (!turn) co_return std::unexpected(ChatServiceError::chat_turn(std::move(turn.error())));
    co_return SavedTurn{std::move(*turn), std::move(turn_context), previous_turn_user_canceled};
}

namespace {

// The chat context and the task read the same variables. A local v3 task reads neither of the two
// copies of the user's text, which it has as its query: they are left out of its variables.
base::SharedValue<boost::json::object> turn_variables(prompt::ChatPromptContext& prompt_context,
                                                      ChatMessageType message_type, bool is_local,
                                                      const agent::AgentProvider& provider) {
    if (message_type == ChatMessageType::task && is_local &&
        agent_v3::agent_type_traits(provider.agent_type()).runs_v3_agent) {
        prompt_context.variables.erase("input");
        prompt_context.variables.erase("raw_input");
    }
    return take_render_variables(prompt_context.variables);
}

}  // namespace

// The last words before the hand-off: the time to here, the telemetry root of what follows, and the
// session's title when this is its first message.
tracing::TracingSpan ChatServiceImpl::announce_dispatch(const AgentContext& context, std::int64_t start, bool enable_v3,
                                                      const std::string& session_id, const std::string& user_message_id,
                                                      const std::vector<std::string>& history_ids, bool inline_chat,
                                                      const std::vector<StandardChatMessagePart>& message_content) {
    CORVO_LOG_INFO("[ChatService] ready to dispatch");
    const auto now = now_millis();
    CORVO_LOG_INFO("first token cost - chat dispatch start at {}, duration cost {} ms", now, now - start);
    auto drelm_root = tracing::open_drelm_root(drelm_context(context, enable_v3));
    auto entered = drelm_root.enter();
    CORVO_LOG_INFO("[ChatService] create snapshot, chat_session_id: {}, message_id: {}", session_id, user_message_id);
    const bool title_due = !inline_chat && history_ids.size() <= 1;
    CORVO_LOG_INFO("should_generate_title: {}, history_message_ids: {}", title_due, debug_list(history_ids));
    if (title_due)
        turn_tasks_->spawn(session_title_task(title_services(), detached_copy(context), session_id,
                                              title_input(message_content), user_message_id));
    return drelm_root;
}

ChatResult<ChatStreamReceiver> ChatServiceImpl::start_chat(ChatServiceRequest& request, std::optional<RunClaim>& claim,
                                                          std::optional<std::string>& stored_turn_id) {
    const auto start = now_millis();
    CORVO_LOG_INFO("[ChatService] chat start at {}", start);
    AgentContext context = request.agent_context ? detached_copy(*request.agent_context) : AgentContext{};
    const std::string session_id = request.session_id;
    const std::string user_message_id = request.message_id.value_or(util::new_object_id());

    auto checking = check_input_content(request, context, user_message_id);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));

    auto limit = co_await get_chat_message_query_limit(context);
    CORVO_LOG_INFO("[ChatService] message_query_limit: {}", json::debug_form(limit));
    const std::string trace_id = base::current_span_trace_id().value_or("");
    co_await start_chat_sql_log(context, trace_id);
    if (options_.db_optimization)
        turn_tasks_->spawn(db_optimization_timing_task(options_.db_optimization, detached_copy(context), trace_id));
    if (!context.project_id) co_return std::unexpected(ChatServiceError::system("project_id is required"));

    // The run guard first: a busy session stores nothing.
    auto claimed = claim_session(*options_.run_states, session_id, user_message_id);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    claim.emplace(std::move(*claimed));

    // A message id the request brings must be new: one already stored is refused before anything
    // is written.
    if (request.message_id) {
        auto stored = co_await messages_->get(user_message_id);
        if (!stored) co_return std::unexpected(ChatServiceError::from(std::move(stored.error())));
        if (*stored)
            co_return std::unexpected(ChatServiceError::from(chat_message::ChatMessageServiceError{
                chat_message::ChatMessageServiceError::Kind::AlreadyStored, user_message_id}));
    }

    auto settling = settle_agent_process(context, session_id, request.agent_type);
    auto process = co_await std::move(settling);
    if (!process) co_return std::unexpected(std::move(process.error()));
    const AgentType agent_type = process->agent_type;

    CORVO_LOG_INFO("[start_chat_v3] vscode config enable_decouple_model_extra_config = {}",
                   json::debug_form(context.enable_decouple_model_extra_config));
    const bool decouple = co_await decouple_switch(context);
    put_kv(context, "enable_decouple_model_extra_config", decouple ? "true" : "false");

    auto storing = store_user_message(session_id, request.message_content, user_message_id);
    if (auto stored = co_await std::move(storing); !stored) co_return std::unexpected(std::move(stored.error()));

    const ChatModelSources sources =
        options_.model_sources ? *options_.model_sources
                               : chat_model_sources(options_.model_manager, auto_prefetch_, auto_catalogue_);
    auto settled = co_await settle_model(sources, context, request, user_message_id, decouple, true);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    auto model_info = std::make_shared<model::CustomModel>(std::move(*settled));
    // The snapshot upkeep needs only the stored user message: it runs beside the prompt's building,
    // so that the turn's first output seldom waits for it.
    auto snapshot_handle = spawn_snapshot_task(agent_type, context, session_id, *context.project_id, user_message_id);

    auto prompt_context = co_await build_prompt_context(context, request, model_info, user_message_id, decouple);
    // From here on the task and the chat context share the request's message.
    const base::SharedValue<std::vector<StandardChatMessagePart>> user_query = std::move(request.message_content);
    request.message_content.clear();
    const auto& message_content = *user_query;
    TurnTaskCompleter ckg_completer;
    auto ckg_handle = ckg_completer.handle();
    turn_tasks_->spawn(ckg_retrieve_task(ckg_, detached_copy(context), context.project_id,
                                         shared_joined_text(message_content, "\n"), std::move(ckg_completer)));

    auto reading = message_history(context, session_id, limit);
    auto history_ids = co_await std::move(reading);
    if (!history_ids) co_return std::unexpected(std::move(history_ids.error()));

    std::shared_ptr<agent::AgentProvider> provider = co_await agent_provider(context, agent_type, request.agent_id);
    CORVO_LOG_INFO("[ChatService] get agent type: {}", agent_type_name(agent_type));
    const bool enable_v3 = agent_v3::agent_type_traits(agent_type).runs_v3_agent;
    CORVO_LOG_INFO("[ChatService] enable_v3: {}", enable_v3);
    put_kv(context, "chat_process_version", enable_v3 ? "v3" : "v2");
    put_kv(context, "ab_versions", ab_versions_text(*model_info));

    auto creating = create_response(context, request, *process, user_message_id, *history_ids, user_query,
                                    prompt_context, model_info);
    auto response = co_await std::move(creating);
    if (!response) co_return std::unexpected(std::move(response.error()));
    turn_tasks_->spawn(record_model_selection_task(*options_.model_manager, model_info->config_name,
                                                   model::model_max_mode(*model_info), agent_type));

    auto saving = save_turn(context, request, *process, model_info, prompt_context, provider, user_message_id,
                            response->message_id, trace_id, decouple, user_query);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    stored_turn_id = saved->turn.turn_id;

    auto executor = co_await boost::asio::this_coro::executor;
    auto channel = ChatStreamQueue::make(executor, chat_turn_channel_capacity);
    auto choosing = runs_locally(context, session_id, agent_type, process->config);
    const bool is_local = co_await std::move(choosing);
    options_.agent_processes->set(session_id, SessionAgentProcess{process->stored_v3, is_local});
    auto variables = turn_variables(prompt_context, response->message_type, is_local, *provider);
    if (response->gen_task) response->gen_task->render_variables = variables;

    auto builder = ChatContextEntityImpl::builder();
    builder.todo_list_service(options_.todo_lists);
    builder.chat_turn_service(turns_)
        .chat_message_service(messages_)
        .snapshot_service(snapshots_)
        .agent_context(context)
        .turn_id(saved->turn.turn_id)
        .original_request(content_parts(message_content))
        .session_id(session_id)
        .reply_to_message_id(user_message_id)
        .response_message_id(response->message_id)
        .message_type(response->message_type)
        .task_id(response->task_id)
        .message_index(response->message_index)
        .tx(channel.first)
        .cancellation_token(claim->token())
        .model_info(model_info)
        .chat_turn_context(std::move(saved->context))
        .agent_provider(provider)
        .snapshot_handle(snapshot_handle)
        .ckg_retrieve_handle(ckg_handle)
        .initial_notifications(std::move(*checked))
        .is_local_task_strategy(is_local)
        .agent_process_support(process->v3)
        .render_context(std::make_shared<const chat_turn::Context>(prompt_context.context))
        .render_variables(variables.share())
        .gen_task_context(response->gen_task)
        .chat_turn(saved->turn)
        .previous_turn_user_canceled(saved->previous_turn_user_canceled)
        .model_decoupling_enabled(decouple)
        .next_turn_started(next_turn_hook(*options_.run_states));
    auto built = std::move(builder).build();
    if (!built) co_return std::unexpected(ChatServiceError::system("Failed to build ChatContextEntityImpl: " + built.error()));

    // The telemetry spans of the dispatched turn sit under the root opened here.
    auto drelm_root = announce_dispatch(context, start, enable_v3, session_id, user_message_id, *history_ids,
                                        agent_type == AgentType::inline_chat, message_content);
    auto drelm_entered = drelm_root.enter();
    RunClaim run_claim = std::move(*claim);
    claim.reset();
    dispatch(*turn_tasks_, strategies(), *built, response->message_type, response->task_id, std::move(run_claim),
             base::strand_of(base::untraced(executor)));
    co_return std::move(channel.second);
}

}  // namespace corvo::chat
