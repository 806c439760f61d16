#include "domain/chat/chat_service.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/chat/assistant_task_content.hpp"
#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/model_secrets.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/chat/chat_snapshot_job.hpp"
#include "domain/chat/server_history_build.hpp"
#include "domain/chat/chat_sql_log.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/content_security/content_security_service.hpp"
#include "domain/memory/memory_service.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/prompt/chat_builder.hpp"
#include "domain/task/task_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "framework/core/task_control.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/util/object_id.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/describe/enum_to_string.hpp>

#include <chrono>

namespace corvo::chat {

namespace {

using agent_v3::AgentType;

ChatServiceError not_available(std::string_view operation) {
    return ChatServiceError::system(std::string(operation) + " is not available");
}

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

// Agent types 23 to 29 always run on the cloud agent.
bool always_cloud(AgentType type) {
    const auto code = static_cast<int>(type);
    return code >= static_cast<int>(AgentType::refactor_scoper) && code <= static_cast<int>(AgentType::code_review_summary);
}

std::vector<ContentPart> content_parts(const std::vector<StandardChatMessagePart>& parts) {
    std::vector<ContentPart> out;
    out.reserve(parts.size());
    for (const auto& part : parts) {
        if (const auto* text = std::get_if<TextPart>(&part))
            out.push_back({0, text->text_content});
        else
            out.push_back({1, std::get<ImagePart>(part).image_id});
    }
    return out;
}

std::string joined_text(const std::vector<StandardChatMessagePart>& parts, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto& part : parts) {
        const auto* text = std::get_if<TextPart>(&part);
        if (!text) continue;
        if (!first) out += separator;
        out += text->text_content;
        first = false;
    }
    return out;
}

bool has_non_text_part(const std::vector<StandardChatMessagePart>& parts) {
    for (const auto& part : parts)
        if (!std::holds_alternative<TextPart>(part)) return true;
    return false;
}

std::string debug_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
    return out + "]";
}

void put_kv(const AgentContext& context, const std::string& key, std::string value) {
    std::lock_guard lock(context.kv_store->m);
    context.kv_store->values[key] = boost::json::string(std::move(value));
}

// A copy whose key-value store is a store of its own.
AgentContext detached_copy(const AgentContext& context) {
    AgentContext copy = context;
    auto store = std::make_shared<KvStore>();
    {
        std::lock_guard lock(context.kv_store->m);
        store->values = context.kv_store->values;
    }
    copy.kv_store = std::move(store);
    return copy;
}

// The built-in agent of a type.
class BuiltinAgentProvider final : public AgentProvider {
public:
    explicit BuiltinAgentProvider(AgentType type) : type_(type) {}
    std::optional<agent::AgentDefinition> agent_definition() const override { return std::nullopt; }
    AgentType agent_type() const override { return type_; }
    std::string agent_name() const override { return std::string(agent_type_display_name(type_)); }
    std::string agent_id() const override { return {}; }
    std::optional<std::string> agent_avatar_id() const override { return std::nullopt; }

private:
    AgentType type_;
};

// A stored custom agent serving the turn as the given agent type.
class CustomAgentProvider final : public AgentProvider {
public:
    explicit CustomAgentProvider(agent::Agent record) : record_(std::move(record)) {}
    std::optional<agent::AgentDefinition> agent_definition() const override { return json::encode(record_); }
    AgentType agent_type() const override { return record_.type; }
    std::string agent_name() const override { return record_.name; }
    std::string agent_id() const override { return record_.agent_id; }
    std::optional<std::string> agent_avatar_id() const override { return record_.avatar_id; }
    std::string agent_second_name() const override { return record_.unique_name; }

private:
    agent::Agent record_;
};

// The stored record of the agent serving a turn; none for a built-in agent.
std::optional<agent::Agent> agent_record(const AgentProvider& provider) {
    auto definition = provider.agent_definition();
    if (!definition) return std::nullopt;
    auto record = json::from_value<agent::Agent>(*definition);
    if (!record) return std::nullopt;
    return std::move(*record);
}

bool loads_custom_agent(AgentType type) {
    return type == AgentType::custom || type == AgentType::custom_v3 || type == AgentType::dsl_agent;
}

// The user's text as the title is made from it: the text parts joined with single spaces, trimmed.
std::string title_input(const std::vector<StandardChatMessagePart>& parts) {
    return trim_unicode_space(joined_text(parts, " "));
}

// The model a turn uses: kept for the DSL agent, taken from the request when decoupled, else chosen.
boost::asio::awaitable<std::expected<model::CustomModel, ChatServiceError>> settle_model(
    ChatModelSources sources, AgentContext context, ChatServiceRequest request,
    std::string user_message_id, bool decouple, bool keep_dsl_model) {
    const auto& input = request.input;
    const bool auto_selection =
        input.model_auto_selection && input.model_auto_selection->strategy == model::SmartSelectionStrategy::automatic;
    model::CustomModel chosen;
    if (keep_dsl_model && request.agent_type == AgentType::dsl_agent) {
        chosen = input.custom_model;
    } else if (decouple && auto_selection) {
        CORVO_LOG_INFO("[DECOUPLE] auto mode: skip get_real_custom_model");
        chosen = default_model_info();
        chosen.config_name.clear();
        chosen.model_name.clear();
        model::PersistCustomModelMeta meta;
        meta.smart_selection = input.model_auto_selection;
        chosen.persist_meta = std::move(meta);
    } else if (decouple) {
        CORVO_LOG_INFO("[DECOUPLE] non-auto mode: use frontend model_info directly, skip get_real_custom_model");
        chosen = input.custom_model;
        model::PersistCustomModelMeta meta;
        meta.smart_selection = input.model_auto_selection;
        chosen.persist_meta = std::move(meta);
    } else {
        ChatModelRequest ask;
        ask.agent_type = request.agent_type;
        ask.requested = input.custom_model;
        ask.selection = input.model_auto_selection;
        ask.context_window_size = input.context_window_size;
        ask.chat_session_id = request.session_id;
        ask.user_message_id = user_message_id;
        ask.require_multimodal = has_non_text_part(request.message_content);
        auto picked = co_await resolve_chat_model(sources, context, std::move(ask));
        if (!picked) co_return std::unexpected(ChatServiceError::model_auto_selection(std::move(picked.error())));
        chosen = std::move(*picked);
    }
    CORVO_LOG_DEBUG("[ChatService] get real custom model: {}", json::debug_form(chosen));
    co_return chosen;
}

prompt::ChatPromptArgs prompt_args(const ChatServiceRequest& request, const model::CustomModel& model,
                                   const std::string& user_message_id) {
    const auto& input = request.input;
    prompt::ChatPromptArgs args;
    args.workspace_context = input.workspace_context;
    args.workspace_folders = input.workspace_folders;
    args.active_text_editor = input.active_text_editor;
    args.mention_context = input.mention_context;
    if (input.code_selections) args.code_selections = *input.code_selections;
    args.terminal_context = input.terminal_context;
    args.use_file_context = input.use_file_context;
    args.scene_location = input.scene_location;
    args.refactor_mode = input.refactor_mode;
    args.refactor_custom_preference = input.refactor_custom_preference;
    args.code_language_environment = input.code_language_environment;
    args.model_info = model;
    args.user_message_id = user_message_id;
    return args;
}

boost::json::object render_variables_object(const std::map<std::string, std::string>& variables) {
    boost::json::object out;
    for (const auto& [k, v] : variables) out[k] = v;
    return out;
}

std::shared_ptr<const RenderVariables> shared_render_variables(const std::map<std::string, std::string>& variables) {
    auto out = std::make_shared<RenderVariables>();
    for (const auto& [k, v] : variables) (*out)[k] = boost::json::string(v);
    return out;
}

// The same, emptying the map as each variable is taken: a long user text is held once more only
// while it is converted.
std::shared_ptr<const RenderVariables> take_render_variables(std::map<std::string, std::string>& variables) {
    auto out = std::make_shared<RenderVariables>();
    for (auto it = variables.begin(); it != variables.end(); it = variables.erase(it))
        (*out)[it->first] = boost::json::string(it->second);
    return out;
}

boost::json::object render_variables_object(const RenderVariables& variables) {
    boost::json::object out;
    for (const auto& [k, v] : variables) out[k] = v;
    return out;
}

// The decouple switch: the request's value, else the dynamic configuration's (false when unreadable).
boost::asio::awaitable<bool> decouple_switch(AgentContext context) {
    if (context.enable_decouple_model_extra_config) co_return *context.enable_decouple_model_extra_config;
    const auto read = default_dynamic_config_reader();
    auto fetch = read(context);
    dynamic_config::FetchResult config = co_await std::move(fetch);
    if (!config || !config->kesto_app.ai_features) co_return false;
    co_return config->kesto_app.ai_features->enable_decouple_model_extra_config;
}

boost::asio::awaitable<void> nothing_more() { co_return; }

// A next turn in the running stream: the session's run state now names its user message.
NextTurnStarted next_turn_hook(ChatRunStateMap& run_states) {
    return [&run_states](const std::string& session_id, const std::string& user_message_id, const std::string&,
                         SharedChatContextEntity) {
        move_session_run(run_states, session_id, user_message_id);
        return nothing_more();
    };
}

boost::asio::awaitable<void> rollback_turn_task(std::string turn_id, std::shared_ptr<chat_turn::ChatTurnService> turns) {
    auto done = co_await turns->update_turn_status(std::move(turn_id), chat_turn::ChatTurnStatus::failed, std::nullopt);
    (void)done;
}

// A resumed task turn gets a snapshot version for its user message unless one exists; failures
// are logged and the resume goes on.
boost::asio::awaitable<void> ensure_resumed_snapshot(toolcall::AgentSnapshotService& snapshots, AgentContext context,
                                                     std::string session_id, std::string project_id,
                                                     std::string user_message_id) {
    std::vector<std::string> ids{user_message_id};
    auto lookup = snapshots.get_snapshot_id_by_message_ids(std::move(ids), project_id, session_id);
    auto found = co_await std::move(lookup);
    if (!found) {
        CORVO_LOG_WARN("[ChatService] get snapshot id error: {}", found.error());
        co_return;
    }
    if (found->contains(user_message_id)) co_return;
    auto made = co_await snapshots.create_new_version(context, session_id, project_id, user_message_id);
    if (!made) CORVO_LOG_WARN("[ChatService] create snapshot error: {}", made.error());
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

// ---- operations of areas not built yet ----

ChatResult<ChatSession> ChatService::create_session(std::shared_ptr<const AgentContext>, std::string, ChatSessionType) {
    co_return std::unexpected(not_available("create_session"));
}
ChatResult<SessionList> ChatService::get_sessions(std::shared_ptr<const AgentContext>, std::string, ChatSessionType,
                                                  std::optional<std::uint64_t>, std::optional<std::uint64_t>) {
    co_return std::unexpected(not_available("get_sessions"));
}
ChatResult<std::uint64_t> ChatService::count_sessions(std::string, ChatSessionType) {
    co_return std::unexpected(not_available("count_sessions"));
}
ChatResult<ChatStreamReceiver> ChatService::chat(ChatServiceRequest) { co_return std::unexpected(not_available("chat")); }
boost::asio::awaitable<void> ChatService::chat_stopped_handle(std::shared_ptr<const AgentContext>, std::string,
                                                              std::string) {
    co_return;
}
ChatResult<ChatStreamReceiver> ChatService::resume_chat(ChatServiceRequest) {
    co_return std::unexpected(not_available("resume_chat"));
}
ChatResult<ChatMessagePage> ChatService::get_messages(std::shared_ptr<const AgentContext>, std::string,
                                                     std::optional<std::uint32_t>, std::optional<std::string>) {
    co_return std::unexpected(not_available("get_messages"));
}
ChatResult<std::vector<ChatMessageWithTurn>> ChatService::get_messages_by_messages_ids(
    std::shared_ptr<const AgentContext>, std::vector<std::string>) {
    co_return std::unexpected(not_available("get_messages_by_messages_ids"));
}
ChatResult<void> ChatService::delete_session(std::shared_ptr<const AgentContext>, std::string, std::string) {
    co_return std::unexpected(not_available("delete_session"));
}
ChatResult<void> ChatService::delete_user_message_with_all_related_assistant_messages(
    std::shared_ptr<const AgentContext>, std::string) {
    co_return std::unexpected(not_available("delete_user_message_with_all_related_assistant_messages"));
}
ChatResult<void> ChatService::archive_message_after_or_including_specific_message(std::shared_ptr<const AgentContext>,
                                                                                  std::string) {
    co_return std::unexpected(not_available("archive_message_after_or_including_specific_message"));
}
ChatResult<std::optional<MessageInfo>> ChatService::stop_chat(std::shared_ptr<const AgentContext>,
                                                              std::optional<std::string>, std::optional<std::string>) {
    co_return std::optional<MessageInfo>{};
}
ChatResult<void> ChatService::migrate_chat_history(std::shared_ptr<const AgentContext>, ChatHistoryToMigrate) {
    co_return std::unexpected(not_available("migrate_chat_history"));
}
ChatResult<OptimizedUserInput> ChatService::optimize_user_input(std::shared_ptr<const AgentContext>,
                                                                OptimizeUserInputRequest) {
    co_return std::unexpected(not_available("optimize_user_input"));
}
ChatResult<std::string> ChatService::generate_session_title(std::shared_ptr<const AgentContext>, SessionTitleRequest) {
    co_return std::unexpected(not_available("generate_session_title"));
}
ChatResult<ChatTurnCostDetail> ChatService::get_chat_turn_cost_detail(std::shared_ptr<const AgentContext>,
                                                                      std::string) {
    co_return std::unexpected(not_available("get_chat_turn_cost_detail"));
}
ChatResult<void> ChatService::append_msg(AppendMsgInput) { co_return std::unexpected(not_available("append_msg")); }
TurnTaskHandle ChatService::spawn_snapshot_task(AgentType, const AgentContext&, std::string, std::string, std::string) {
    TurnTaskCompleter done;
    done.finish(std::string("()"));
    return done.handle();
}
ChatResult<void> ChatService::update_session_title(std::string, std::string) {
    co_return std::unexpected(not_available("update_session_title"));
}
ChatResult<std::optional<SessionStatus>> ChatService::get_latest_session_status(std::string) {
    co_return std::unexpected(not_available("get_latest_session_status"));
}
ChatResult<std::string> ChatService::export_past_chat(std::shared_ptr<const AgentContext>, std::string, std::string,
                                                      std::optional<std::string>) {
    co_return std::unexpected(not_available("export_past_chat"));
}
ChatResult<ForkSessionResponse> ChatService::fork_session(std::string, std::string, std::string) {
    co_return std::unexpected(not_available("fork_session"));
}

// ---- the implementation ----

ChatServiceImpl::ChatServiceImpl(ChatErrorToStatus to_status, std::shared_ptr<chat_session::ChatSessionService> sessions,
                                 std::shared_ptr<chat_message::ChatMessageService> messages,
                                 std::shared_ptr<chat_turn::ChatTurnService> turns,
                                 std::shared_ptr<task::TaskServiceV2> task_v2,
                                 std::shared_ptr<task::CloudTaskService> cloud_task,
                                 std::shared_ptr<toolcall::AgentSnapshotService> snapshots,
                                 std::shared_ptr<GeneralChatService> general_chat,
                                 std::shared_ptr<prompt::ChatPromptBuilder> prompt_builder,
                                 std::shared_ptr<model::AutoModePrefetch> auto_prefetch,
                                 std::shared_ptr<model::AutoModeCatalogue> auto_catalogue,
                                 std::shared_ptr<history_v2::HistoryV2Service> history,
                                 std::shared_ptr<agent::AgentService> agents,
                                 std::shared_ptr<model::ModelService> models, std::shared_ptr<ckg::CKGService> ckg,
                                 std::shared_ptr<memory::CoreMemoryService> core_memory,
                                 std::shared_ptr<worktree::WorktreeService> worktrees,
                                 std::shared_ptr<content_security::ContentSecurityService> content_security)
    : to_status_(std::move(to_status)),
      sessions_(std::move(sessions)),
      messages_(std::move(messages)),
      turns_(std::move(turns)),
      task_v2_(std::move(task_v2)),
      cloud_task_(std::move(cloud_task)),
      snapshots_(std::move(snapshots)),
      general_chat_(std::move(general_chat)),
      prompt_builder_(std::move(prompt_builder)),
      auto_prefetch_(std::move(auto_prefetch)),
      auto_catalogue_(std::move(auto_catalogue)),
      history_(std::move(history)),
      agents_(agents ? std::move(agents) : std::make_shared<agent::UnavailableAgentService>()),
      models_(std::move(models)),
      ckg_(ckg ? std::move(ckg) : std::make_shared<ckg::UnavailableCKGService>()),
      core_memory_(core_memory ? std::move(core_memory) : std::make_shared<memory::UnavailableCoreMemoryService>()),
      worktrees_(worktrees ? std::move(worktrees) : std::make_shared<worktree::UnavailableWorktreeService>()),
      content_security_(content_security ? std::move(content_security)
                                         : std::make_shared<content_security::UnavailableContentSecurityService>()),
      own_models_(std::make_unique<model::SharedModelManager>()),
      turn_tasks_(std::make_unique<base::TaskSet>("[ChatService]")) {
    options_.model_manager = own_models_.get();
}

ChatServiceImpl::~ChatServiceImpl() = default;

void ChatServiceImpl::set_options(ChatServiceOptions options) {
    options_ = std::move(options);
    if (!options_.model_manager) options_.model_manager = own_models_.get();
}

ChatStrategies ChatServiceImpl::strategies() const { return {general_chat_, task_v2_, cloud_task_, to_status_}; }

ServerHistoryIdsCache& ChatServiceImpl::server_history() {
    return options_.server_history ? *options_.server_history : server_history_ids_cache();
}

ServerHistoryIdsBody ChatServiceImpl::server_history_body() const {
    if (options_.server_history_body) return options_.server_history_body;
    return server_history_ids_body({messages_, turns_, history_, sessions_, {}});
}

SessionTitleServices ChatServiceImpl::title_services() const {
    return {sessions_, models_, options_.model_manager,
            options_.title_report ? options_.title_report : quenby_session_title_report()};
}

ChatResult<std::string> ChatServiceImpl::generate_session_title(std::shared_ptr<const AgentContext> context,
                                                                SessionTitleRequest request) {
    if (!models_) co_return std::unexpected(not_available("generate_session_title"));
    const AgentContext empty;
    auto title = co_await chat::generate_session_title(title_services(), context ? *context : empty, request);
    co_return title;
}

boost::asio::awaitable<std::shared_ptr<AgentProvider>> ChatServiceImpl::agent_provider(
    AgentContext context, AgentType agent_type, std::optional<std::string> agent_id) {
    if (loads_custom_agent(agent_type) && agent_id) {
        auto found = co_await agents_->get_agent_by_id(context, *agent_id);
        if (found) {
            found->type = agent_type;
            co_return std::make_shared<CustomAgentProvider>(std::move(*found));
        }
        // The built-in builder serves the turn, whose type stays.
        CORVO_LOG_WARN("[ChatService] Failed to get agent by id: {}", found.error().display());
        co_return std::make_shared<BuiltinAgentProvider>(AgentType::builder);
    }
    co_return std::make_shared<BuiltinAgentProvider>(agent_type);
}

boost::asio::awaitable<AgentTaskServiceStrategy> ChatServiceImpl::task_strategy(AgentContext context) {
    if (options_.task_strategy) {
        auto decided = options_.task_strategy(context);
        co_return co_await std::move(decided);
    }
    co_return co_await resolve_task_strategy(context);
}

ChatResult<void> ChatServiceImpl::migrate_sessions_to_other_project(std::string from, std::string to) {
    auto done = co_await sessions_->migrate_sessions_to_other_project(std::move(from), std::move(to));
    if (!done) co_return std::unexpected(ChatServiceError::from(std::move(done.error())));
    co_return std::expected<void, ChatServiceError>{};
}

ChatResult<void> ChatServiceImpl::link_sessions_to_other_project(std::string from, std::string to) {
    auto done = co_await sessions_->link_sessions_to_other_project(std::move(from), std::move(to));
    if (!done) co_return std::unexpected(ChatServiceError::from(std::move(done.error())));
    co_return std::expected<void, ChatServiceError>{};
}

ChatResult<void> ChatServiceImpl::update_session_title(std::string session_id, std::string title) {
    auto done = co_await sessions_->update_session_title_by_session_id(std::move(session_id), std::move(title));
    if (!done) co_return std::unexpected(ChatServiceError::from(std::move(done.error())));
    co_return std::expected<void, ChatServiceError>{};
}

ChatResult<std::optional<MessageInfo>> ChatServiceImpl::stop_chat(std::shared_ptr<const AgentContext>,
                                                                  std::optional<std::string> session_id,
                                                                  std::optional<std::string> user_message_id) {
    base::Span span("stop_chat");
    auto sleep = options_.stop_sleep ? options_.stop_sleep : timer_sleep();
    auto entry = co_await stop_chat_run(*options_.run_states, *messages_, std::move(session_id),
                                        std::move(user_message_id), std::move(sleep));
    co_return entry;
}

boost::asio::awaitable<void> ChatServiceImpl::chat_stopped_handle(std::shared_ptr<const AgentContext> context,
                                                                  std::string session_id, std::string message_id) {
    base::Span span("chat_stopped_handle");
    auto latest = co_await messages_->get_latest_assistant_message_by_session_id(session_id);
    std::string chosen = message_id;
    if (latest && *latest && (*latest)->reply_to_message_id) chosen = *(*latest)->reply_to_message_id;
    const std::string project_id = context ? context->project_id.value_or("") : std::string();
    const AgentContext empty;
    auto done = co_await snapshots_->chat_turn_finish(context ? *context : empty, std::move(session_id),
                                                      std::move(chosen), project_id);
    (void)done;
}

ChatResult<void> ChatServiceImpl::append_msg(AppendMsgInput input) {
    const char* decision = input.decision == AppendMsgDecision::NewQuery ? "NewQuery" : "DelQuery";
    CORVO_LOG_INFO("[append_msg] task_id={}, use_inbox={}, decision={}, message_id={}", input.task_id,
                   input.use_inbox, decision, input.message_id);
    framework::core::TaskMessage message = framework::core::task_message::SaveCheckpoint{};
    if (input.decision == AppendMsgDecision::DelQuery) {
        message = framework::core::task_message::DelQuery{input.message_id};
    } else {
        framework::core::MessageQueueEntry entry;
        entry.message_id = util::new_object_id();
        entry.user_message_id = input.message_id;
        framework::core::ExtraChatParams extra;
        if (input.extra_chat_params.parsed_query) {
            const auto& q = *input.extra_chat_params.parsed_query;
            extra.parsed_query = q.is_string() ? std::string(q.get_string()) : boost::json::serialize(q);
        }
        if (input.extra_chat_params.asr_times) extra.asr_times = *input.extra_chat_params.asr_times;
        entry.extra_chat_params = std::move(extra);
        for (const auto& part : input.message) {
            if (const auto* text = std::get_if<TextPart>(&part))
                entry.message_contents.push_back(framework::content_part::Text{text->text_content});
            else
                entry.message_contents.push_back(framework::content_part::Image{std::get<ImagePart>(part).image_id});
        }
        entry.use_inbox = input.use_inbox;
        message = framework::core::task_message::NewQuery{std::move(entry)};
    }
    auto task = framework::core::task_registry()->get_task_control(input.task_id);
    if (!task) {
        const framework::core::AgentError error = framework::core::agent_error::TaskNotFound{input.task_id};
        CORVO_LOG_ERROR("[append_msg] emit NewQuery event failed: TaskNotFound(\"{}\")", input.task_id);
        co_return std::unexpected(ChatServiceError::task(task::TaskExecError::system(error.text())));
    }
    framework::core::send_task_message(*task, std::move(message));
    co_return std::expected<void, ChatServiceError>{};
}

TurnTaskHandle ChatServiceImpl::spawn_snapshot_task(AgentType agent_type, const AgentContext& context,
                                                    std::string session_id, std::string project_id,
                                                    std::string user_message_id) {
    TurnTaskCompleter completer;
    auto handle = completer.handle();
    SessionSnapshotJob job{sessions_,
                           messages_,
                           snapshots_,
                           turn_tasks_.get(),
                           agent_type,
                           detached_copy(context),
                           std::move(session_id),
                           std::move(project_id),
                           std::move(user_message_id)};
    turn_tasks_->spawn(session_snapshot_job(std::move(job), std::move(completer)));
    return handle;
}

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

ChatResult<ChatStreamReceiver> ChatServiceImpl::start_chat(ChatServiceRequest& request, std::optional<RunClaim>& claim,
                                                          std::optional<std::string>& stored_turn_id) {
    const auto start = now_millis();
    CORVO_LOG_INFO("[ChatService] chat start at {}", start);
    AgentContext context = request.agent_context ? detached_copy(*request.agent_context) : AgentContext{};
    const std::string session_id = request.session_id;
    const std::string user_message_id = request.message_id.value_or(util::new_object_id());
    auto& input = request.input;

    // The content check of the input; a desensitized text replaces the content for the whole turn.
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

    auto limit = co_await get_chat_message_query_limit(context);
    CORVO_LOG_INFO("[ChatService] message_query_limit: {}", json::debug_form(limit));

    const std::string trace_id = base::current_span_trace_id().value_or("");
    co_await start_chat_sql_log(context, trace_id);
    if (options_.db_optimization)
        turn_tasks_->spawn(db_optimization_timing_task(options_.db_optimization, detached_copy(context), trace_id));

    if (!context.project_id) co_return std::unexpected(ChatServiceError::system("project_id is required"));
    const std::string project_id = *context.project_id;

    // The run guard first: a busy session stores nothing.
    auto claimed = claim_session(*options_.run_states, session_id, user_message_id);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    claim.emplace(std::move(*claimed));

    auto session = co_await sessions_->get_by_session_id(session_id);
    if (!session) co_return std::unexpected(ChatServiceError::from(std::move(session.error())));
    const bool stored_v3 = session->agent_process_support == AgentProcessSupport::v3;
    bool v3 = stored_v3;

    // An absent switch, or no configuration at all, counts as on.
    auto switches = co_await model::get_user_model_entry(*options_.model_manager, context);
    const model::ApplicationConfig config = switches ? *switches : model::ApplicationConfig{};
    const auto upgrades_to_v3 = [&config](AgentType type) {
        return (config.enable_agent_process_v3.value_or(true) && config.enable_upgrade_all_sessions_to_v3.value_or(true)) ||
               (config.enable_upgrade_session_by_vond_coder.value_or(true) && type == AgentType::vond_coder) ||
               (config.enable_upgrade_session_by_vond_builder.value_or(true) &&
                (type == AgentType::vond_builder || type == AgentType::ui_builder));
    };
    // A failed read counts as no worktree.
    bool is_worktree = false;
    if (session->worktree_id) {
        auto worktree = co_await worktrees_->get_worktree_by_id(*session->worktree_id);
        is_worktree = worktree && *worktree && (*worktree)->worktree_status == worktree::WorktreeStatus::active;
    }

    auto latest_turn = co_await turns_->get_latest_by_session_id(session_id);
    if (latest_turn && *latest_turn) {
        const auto& previous = (*latest_turn)->context.workspace_folders;
        if (previous != context.workspace_folders) context.is_workspace_folder_changed = true;
    }
    // No strategy is chosen yet; the hand-off replaces this entry.
    options_.agent_processes->set(session_id, SessionAgentProcess{stored_v3, std::nullopt});

    AgentType agent_type = request.agent_type;
    if (!v3) {
        if (context.user_info.is_internal.value_or(false) && agent_type == AgentType::ui_builder)
            agent_type = AgentType::vond_builder;
        if (upgrades_to_v3(agent_type)) {
            auto updated = co_await sessions_->update_agent_process_support_by_session_id(session_id, AgentProcessSupport::v3);
            if (!updated) co_return std::unexpected(ChatServiceError::from(std::move(updated.error())));
            v3 = true;
        }
    }
    if (v3) agent_type = v3_agent_type(agent_type);

    CORVO_LOG_INFO("[start_chat_v3] vscode config enable_decouple_model_extra_config = {}",
                   json::debug_form(context.enable_decouple_model_extra_config));
    const bool decouple = co_await decouple_switch(context);
    put_kv(context, "enable_decouple_model_extra_config", decouple ? "true" : "false");

    // The user message.
    chat_message::ChatMessageContent user_content = chat_message::GeneralContent{request.message_content};
    {
        // The stored message, content and all, is not kept past this block.
        auto stored_user = co_await messages_->create_with_auto_index(session_id, std::move(user_content),
                                                                      ChatMessageRole::user, ChatMessageType::general,
                                                                      std::nullopt, user_message_id, true, std::nullopt);
        if (!stored_user) co_return std::unexpected(ChatServiceError::from(std::move(stored_user.error())));
        CORVO_LOG_INFO("[ChatService] create message, chat_session_id: {}, message_id: {}", session_id,
                       stored_user->message_id);
    }

    const ChatModelSources sources =
        options_.model_sources ? *options_.model_sources
                               : chat_model_sources(options_.model_manager, auto_prefetch_, auto_catalogue_);
    auto settled = co_await settle_model(sources, context, request, user_message_id, decouple, true);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    auto model_info = std::make_shared<model::CustomModel>(std::move(*settled));

    prompt::ChatPromptRequest prompt_request;
    prompt_request.user_id = context.user_info.user_id;
    prompt_request.user_message = joined_text(request.message_content, "\n");
    prompt_request.chat_session_id = session_id;
    prompt_request.decouple_enabled = decouple;
    const prompt::ChatPromptArgs chat_prompt_args = prompt_args(request, *model_info, user_message_id);
    auto prompt_context = co_await prompt_builder_->context_builder(context, chat_prompt_args, std::move(prompt_request));
    TurnTaskCompleter ckg_completer;
    auto ckg_handle = ckg_completer.handle();
    turn_tasks_->spawn(ckg_retrieve_task(ckg_, detached_copy(context), context.project_id,
                                         joined_text(request.message_content, "\n"), std::move(ckg_completer)));

    // History ids; a cloud turn needs the session's server history ids.
    const auto strategy_for_history = co_await task_strategy(context);
    if (strategy_for_history == AgentTaskServiceStrategy::cloud_agent) {
        auto trying = server_history().try_build(context, server_history_body());
        auto cached = co_await std::move(trying);
        if (!cached) CORVO_LOG_WARN("Try build server history cache error: {}", cached.error().display());
    }
    auto history = co_await messages_->get_message_ids_by_session_id(session_id, limit.value_or(10), std::nullopt);
    if (!history) co_return std::unexpected(ChatServiceError::from(std::move(history.error())));
    std::vector<std::string> history_ids = history->items;
    CORVO_LOG_INFO("[ChatService] get message ids {}", debug_list(history_ids));

    auto snapshot_handle = spawn_snapshot_task(agent_type, context, session_id, project_id, user_message_id);
    const std::string response_message_id = util::new_object_id();

    std::shared_ptr<AgentProvider> provider = co_await agent_provider(context, agent_type, request.agent_id);
    CORVO_LOG_INFO("[ChatService] get agent type: {}", agent_type_name(agent_type));
    const bool enable_v3 = agent_type_enables_v3(agent_type);
    CORVO_LOG_INFO("[ChatService] enable_v3: {}", enable_v3);
    put_kv(context, "chat_process_version", enable_v3 ? "v3" : "v2");
    put_kv(context, "ab_versions", ab_versions_text(*model_info));

    // The response message, and the task of a task message.
    const auto render_variables = take_render_variables(prompt_context.variables);
    const bool inline_chat = agent_type == AgentType::inline_chat;
    const ChatMessageType message_type = inline_chat ? ChatMessageType::chat : ChatMessageType::task;
    std::optional<std::string> task_id;
    std::shared_ptr<agent_v3::GenTaskContext> gen_task;
    chat_message::ChatMessageContent response_content = chat_message::ChatContent{};
    if (!inline_chat) {
        gen_task = std::make_shared<agent_v3::GenTaskContext>();
        gen_task->message_id = response_message_id;
        gen_task->chat_session_id = session_id;
        gen_task->user_message_id = user_message_id;
        gen_task->history_message_ids = history_ids;
        gen_task->user_query = request.message_content;
        gen_task->agent_context = detached_copy(context);
        gen_task->agent_context.mention_context = input.mention_context;
        gen_task->render_context = prompt_context.context;
        gen_task->render_variables = render_variables_object(*render_variables);
        gen_task->model_info = *model_info;
        gen_task->is_in_plan_mode = input.is_in_plan_mode.value_or(false);
        gen_task->is_in_spec_mode = input.is_in_spec_mode.value_or(false);
        gen_task->command_type = input.command_type;
        gen_task->server_history_cache_limit = session->server_history_cache_limit;
        auto created = co_await task_v2_->create(gen_task);
        if (!created) co_return std::unexpected(ChatServiceError::task(std::move(created.error())));
        task_id = created->task_id;
        ChatAssistantTaskContent content{*task_id, user_message_id, {}};
        response_content = chat_message::TaskContent{*task_id, json::encode(content), ""};
    }
    auto response = co_await messages_->create_with_auto_index(session_id, std::move(response_content),
                                                               ChatMessageRole::assistant, message_type,
                                                               user_message_id, response_message_id, true, std::nullopt);
    if (!response) co_return std::unexpected(ChatServiceError::from(std::move(response.error())));
    CORVO_LOG_INFO("[ChatService] created response message");
    turn_tasks_->spawn(record_model_selection_task(*options_.model_manager, model_info->config_name,
                                                   model::model_max_mode(*model_info), agent_type));

    chat_turn::ChatTurnContext turn_context;
    auto& persisted = turn_context.persist_user_message_context;
    // the turn keeps the model without its keys; the call below uses model_info itself
    persisted.model_info = with_masked_secrets(*model_info);
    persisted.ruvo_env_name = context.ruvo_env_name;
    persisted.parsed_query = input.parsed_query;
    persisted.asr_times = input.asr_times;
    persisted.is_in_plan_mode = input.is_in_plan_mode;
    persisted.is_in_spec_mode = input.is_in_spec_mode;
    persisted.command_type = input.command_type;
    turn_context.workspace_folders = context.workspace_folders;
    if (!trace_id.empty()) turn_context.trace_id = trace_id;
    // What the prompt was built from is kept with the turn; the render context itself reaches the
    // entity and the task directly.
    turn_context.references = prompt_context.current_editor_snippets;
    turn_context.metadata = prompt_context.metadata;
    if (auto locale = render_variables->find("locale"); locale != render_variables->end())
        turn_context.locale = std::string(locale->second.as_string());
    turn_context.search_reference_data = prompt_context.context.search_reference_data;
    turn_context.document_contexts = prompt_context.context.document_contexts;
    CORVO_LOG_INFO("[ChatService] created chat turn context");
    auto additional = co_await core_memory_->chat_turn_memory_values(context, agent_type, *model_info, input, decouple);
    CORVO_LOG_INFO("[ChatService] handled memory");

    bool previous_turn_user_canceled = false;
    auto previous = co_await turns_->get_latest_by_session_id(session_id);
    if (previous && *previous) previous_turn_user_canceled = (*previous)->context.is_user_canceled.value_or(false);

    CORVO_LOG_INFO("[ChatService] save turn");
    std::optional<agent::Agent> stored_agent = agent_record(*provider);
    auto turn = co_await turns_->create_chat_turn(session_id, user_message_id, response_message_id, std::nullopt,
                                                  std::nullopt, agent_type, additional, turn_context,
                                                  std::move(stored_agent), is_worktree);
    if (!turn) co_return std::unexpected(ChatServiceError::chat_turn(std::move(turn.error())));
    stored_turn_id = turn->turn_id;

    // Hand-off.
    auto executor = co_await boost::asio::this_coro::executor;
    auto channel = ChatStreamQueue::make(executor, chat_turn_channel_capacity);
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
            if (entry && entry->agent_process_support == false && upgrades_to_v3(agent_type)) {
                is_local = true;
            } else {
                is_local = (co_await task_strategy(context)) == AgentTaskServiceStrategy::local;
            }
        }
    }
    options_.agent_processes->set(session_id, SessionAgentProcess{stored_v3, is_local});

    auto builder = ChatContextEntityImpl::builder();
    builder.todo_list_service(options_.todo_lists);
    builder.chat_turn_service(turns_)
        .chat_message_service(messages_)
        .snapshot_service(snapshots_)
        .agent_context(context)
        .turn_id(turn->turn_id)
        .original_request(content_parts(request.message_content))
        .session_id(session_id)
        .reply_to_message_id(user_message_id)
        .response_message_id(response_message_id)
        .message_type(message_type)
        .task_id(task_id)
        .message_index(response->message_index)
        .tx(channel.first)
        .cancellation_token(claim->token())
        .model_info(model_info)
        .chat_turn_context(turn_context)
        .agent_provider(provider)
        .snapshot_handle(snapshot_handle)
        .ckg_retrieve_handle(ckg_handle)
        .initial_notifications(std::move(initial_notifications))
        .is_local_task_strategy(is_local)
        .agent_process_support(v3)
        .render_context(std::make_shared<const chat_turn::Context>(prompt_context.context))
        .render_variables(render_variables)
        .gen_task_context(gen_task)
        .chat_turn(*turn)
        .previous_turn_user_canceled(previous_turn_user_canceled)
        .model_decoupling_enabled(decouple)
        .next_turn_started(next_turn_hook(*options_.run_states))
    ;
    auto built = std::move(builder).build();
    if (!built) co_return std::unexpected(ChatServiceError::system("Failed to build ChatContextEntityImpl: " + built.error()));

    CORVO_LOG_INFO("[ChatService] ready to dispatch");
    const auto now = now_millis();
    CORVO_LOG_INFO("first token cost - chat dispatch start at {}, duration cost {} ms", now, now - start);
    // The telemetry spans of the rest of the hand-off and of the dispatched turn sit under this root.
    auto drelm_root = tracing::open_drelm_root(drelm_context(context, enable_v3));
    auto drelm_entered = drelm_root.enter();
    CORVO_LOG_INFO("[ChatService] create snapshot, chat_session_id: {}, message_id: {}", session_id, user_message_id);
    const bool title_due = !inline_chat && history_ids.size() <= 1;
    CORVO_LOG_INFO("should_generate_title: {}, history_message_ids: {}", title_due, debug_list(history_ids));
    if (title_due)
        turn_tasks_->spawn(session_title_task(title_services(), detached_copy(context), session_id,
                                              title_input(request.message_content), user_message_id));

    DispatchTurn dispatched{*built, message_type, is_local, task_id, std::move(*claim)};
    claim.reset();
    dispatch(*turn_tasks_, strategies(), std::move(dispatched), base::strand_of(base::untraced(executor)));
    co_return std::move(channel.second);
}

// ---- resume ----

ResumeRollbackGuard::ResumeRollbackGuard(std::string turn_id, std::shared_ptr<chat_turn::ChatTurnService> turns,
                                         base::TaskSet& background)
    : turn_id_(std::move(turn_id)), turns_(std::move(turns)), background_(&background) {}

ResumeRollbackGuard::~ResumeRollbackGuard() {
    if (dispatched_) return;
    CORVO_LOG_WARN("[resume_chat] early return before dispatch, rolling back turn {} to Failed", turn_id_);
    background_->spawn(rollback_turn_task(turn_id_, turns_));
}

ChatResult<ChatStreamReceiver> ChatServiceImpl::resume_chat(ChatServiceRequest request) {
    base::Span span("resume_chat");
    CORVO_LOG_INFO("[ChatService] chat resume start");
    const std::string message_id = request.message_id.value_or("");
    auto response = co_await messages_->get(message_id);
    if (!response) co_return std::unexpected(ChatServiceError::from(std::move(response.error())));
    if (!*response) co_return std::unexpected(ChatServiceError::not_found(message_id));
    auto found_turn = co_await turns_->get_by_response_message_id(message_id);
    if (!found_turn) co_return std::unexpected(ChatServiceError::chat_turn(std::move(found_turn.error())));
    if (!*found_turn) co_return std::unexpected(ChatServiceError::not_found(message_id));
    chat_turn::ChatTurnEntity turn = std::move(**found_turn);
    using Status = chat_turn::ChatTurnStatus;
    if (turn.status == Status::in_progress || turn.status == Status::completed)
        co_return std::unexpected(ChatServiceError::system("turn cannot be resumed"));
    auto reopened = co_await turns_->update_turn_status(turn.turn_id, Status::in_progress, std::nullopt);
    if (!reopened) co_return std::unexpected(ChatServiceError::chat_turn(std::move(reopened.error())));

    ResumeRollbackGuard guard(turn.turn_id, turns_, *turn_tasks_);
    auto resumed = co_await start_resume(request, **response, turn);
    if (resumed) guard.disarm();
    co_return resumed;
}

ChatResult<ChatStreamReceiver> ChatServiceImpl::start_resume(ChatServiceRequest& request,
                                                            chat_message::ChatMessage response,
                                                            chat_turn::ChatTurnEntity turn) {
    const AgentContext given = request.agent_context ? *request.agent_context : AgentContext{};
    if (!given.project_id) co_return std::unexpected(ChatServiceError::system("project_id is required"));
    const std::string project_id = *given.project_id;

    auto found_user = co_await messages_->get(turn.reply_to_message_id);
    if (!found_user) co_return std::unexpected(ChatServiceError::from(std::move(found_user.error())));
    if (!*found_user) co_return std::unexpected(ChatServiceError::not_found(turn.reply_to_message_id));
    const chat_message::ChatMessage& user = **found_user;
    auto session = co_await sessions_->get_by_session_id(user.session_id);
    if (!session) co_return std::unexpected(ChatServiceError::from(std::move(session.error())));

    const auto strategy_for_history = co_await task_strategy(given);
    if (strategy_for_history == AgentTaskServiceStrategy::cloud_agent) {
        auto trying = server_history().try_build(given, server_history_body());
        auto cached = co_await std::move(trying);
        if (!cached) CORVO_LOG_WARN("Try build server history cache error: {}", cached.error().display());
    }

    auto limit = co_await get_chat_message_query_limit(given);
    auto listed = co_await messages_->get_message_ids_by_session_id(user.session_id, limit.value_or(10), std::nullopt);
    if (!listed) co_return std::unexpected(ChatServiceError::from(std::move(listed.error())));
    CORVO_LOG_INFO("[ChatService] get message ids {}", listed->items.size());
    std::vector<std::string> history_ids;
    for (auto& id : listed->items)
        if (id != turn.reply_to_message_id && id != response.message_id) history_ids.push_back(std::move(id));

    const AgentType agent_type = turn.agent_type;
    const std::optional<std::string> stored_agent_id = turn.agent_id;
    std::shared_ptr<AgentProvider> provider = co_await agent_provider(given, agent_type, stored_agent_id);

    auto claimed = claim_session(*options_.run_states, response.session_id, turn.reply_to_message_id);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    RunClaim claim = std::move(*claimed);

    bool is_local = true;
    if (always_cloud(agent_type) && agent_type != AgentType::dsl_agent) {
        is_local = false;
    } else if (supports_cloud_agent(agent_type)) {
        is_local = (co_await task_strategy(given)) == AgentTaskServiceStrategy::local;
        // The choice of the session's last chat start wins.
        const auto entry = options_.agent_processes->lookup(user.session_id);
        if (entry && entry->is_local_task_strategy) is_local = *entry->is_local_task_strategy;
    }

    CORVO_LOG_INFO("[general_chat] vscode config enable_decouple_model_extra_config = {}",
                   json::debug_form(given.enable_decouple_model_extra_config));
    const bool decouple = co_await decouple_switch(given);
    AgentContext context = detached_copy(given);
    put_kv(context, "enable_decouple_model_extra_config", decouple ? "true" : "false");

    const ChatModelSources sources =
        options_.model_sources ? *options_.model_sources
                               : chat_model_sources(options_.model_manager, auto_prefetch_, auto_catalogue_);
    // Unlike a new chat, a resumed DSL agent turn settles its model like any other.
    auto settled = co_await settle_model(sources, context, request, user.message_id, decouple, false);
    if (!settled) co_return std::unexpected(std::move(settled.error()));

    prompt::ChatPromptRequest prompt_request;
    prompt_request.user_id = context.user_info.user_id;
    prompt_request.user_message = joined_text(request.message_content, "\n");
    prompt_request.chat_session_id = session->session_id;
    prompt_request.decouple_enabled = decouple;
    const prompt::ChatPromptArgs chat_prompt_args = prompt_args(request, *settled, user.message_id);
    auto prompt_context = co_await prompt_builder_->context_builder(context, chat_prompt_args, std::move(prompt_request));

    std::vector<StandardChatMessagePart> user_parts;
    if (const auto* general = std::get_if<chat_message::GeneralContent>(&user.content)) user_parts = general->parts;
    auto resumed_model = turn.context.persist_user_message_context.model_info;
    restore_masked_secrets(resumed_model, *settled);
    const auto stored_model = std::make_shared<model::CustomModel>(std::move(resumed_model));

    std::optional<std::string> task_id;
    std::shared_ptr<agent_v3::GenTaskContext> gen_task;
    if (response.message_type == ChatMessageType::task) {
        co_await ensure_resumed_snapshot(*snapshots_, context, session->session_id, project_id, user.message_id);
        gen_task = std::make_shared<agent_v3::GenTaskContext>();
        gen_task->message_id = response.message_id;
        gen_task->chat_session_id = session->session_id;
        gen_task->user_message_id = user.message_id;
        gen_task->history_message_ids = history_ids;
        gen_task->user_query = user_parts;
        gen_task->agent_context = detached_copy(context);
        gen_task->render_context = prompt_context.context;
        gen_task->render_variables = render_variables_object(prompt_context.variables);
        gen_task->model_info = *stored_model;
        gen_task->resume_request = agent_v3::ResumeAgentTaskRequest{""};
        gen_task->server_history_cache_limit = session->server_history_cache_limit;
        auto created = co_await task_v2_->create_nx(gen_task);
        if (!created) co_return std::unexpected(ChatServiceError::task(std::move(created.error())));
        task_id = created->task_id;
    }

    auto executor = co_await boost::asio::this_coro::executor;
    auto channel = ChatStreamQueue::make(executor, chat_turn_channel_capacity);
    auto builder = ChatContextEntityImpl::builder();
    builder.todo_list_service(options_.todo_lists);
    builder.chat_turn_service(turns_)
        .chat_message_service(messages_)
        .snapshot_service(snapshots_)
        .agent_context(context)
        .turn_id(turn.turn_id)
        .original_request(content_parts(user_parts))
        .session_id(session->session_id)
        .reply_to_message_id(user.message_id)
        .response_message_id(response.message_id)
        .message_type(response.message_type)
        .task_id(task_id)
        .message_index(response.message_index)
        .tx(channel.first)
        .cancellation_token(claim.token())
        .model_info(stored_model)
        .chat_turn_context(turn.context)
        .agent_provider(provider)
        .is_local_task_strategy(is_local)
        .agent_process_support(session->agent_process_support == AgentProcessSupport::v3)
        .render_context(std::make_shared<const chat_turn::Context>(prompt_context.context))
        .render_variables(shared_render_variables(prompt_context.variables))
        .gen_task_context(gen_task)
        .chat_turn(turn)
        .model_decoupling_enabled(decouple)
        .next_turn_started(next_turn_hook(*options_.run_states))
    ;
    auto built = std::move(builder).build();
    if (!built) co_return std::unexpected(ChatServiceError::system("Failed to build ChatContextEntityImpl: " + built.error()));
    CORVO_LOG_INFO("[ChatService] ready to dispatch");
    dispatch(*turn_tasks_, strategies(), DispatchTurn{*built, response.message_type, is_local, task_id, std::move(claim)},
             base::strand_of(base::untraced(executor)));
    co_return std::move(channel.second);
}

}  // namespace corvo::chat
