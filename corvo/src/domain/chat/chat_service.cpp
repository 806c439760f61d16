/*
 * Implements the chat service in two layers. The base class ChatService answers most operations
 * with a "not available" error, and ChatServiceImpl overrides operations such as stopping a chat,
 * renaming a session or appending a message, passing them to the services it was given and turning
 * their errors into ChatServiceError. The turn_start functions prepare what a turn needs: its
 * model, prompt arguments and context. Replaceable parts are read from options_ when an operation
 * runs, so set_options affects the calls that follow it. Background snapshot jobs run in
 * turn_tasks_ and report through a TurnTaskHandle.
 */
#include "domain/chat/chat_service.hpp"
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
#include "domain/agent/agent_entity.hpp"
#include "domain/agent/agent_provider.hpp"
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
#include "domain/toolcall/agent_tools.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "framework/core/task_control.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/util/object_id.hpp"

#include <boost/asio/this_coro.hpp>


namespace corvo::chat {

namespace {

using agent_v3::AgentType;

ChatServiceError not_available(std::string_view operation) {
    return ChatServiceError::system(std::string(operation) + " is not available");
}

// settle_model uses this to ask for a multimodal model: one part that is not text is enough, and
// an empty message needs none.
bool has_non_text_part(const std::vector<StandardChatMessagePart>& parts) {
    for (const auto& part : parts)
        if (!std::holds_alternative<TextPart>(part)) return true;
    return false;
}

// These types can be backed by a stored agent, which agent_provider looks up when it also has an
// agent id.
bool loads_custom_agent(AgentType type) {
    return type == AgentType::custom || type == AgentType::custom_v3 || type == AgentType::dsl_agent;
}

// An awaitable that ends at once, for a hook that must return one but has no asynchronous work.
boost::asio::awaitable<void> nothing_more() { co_return; }

}  // namespace

namespace turn_start {

// Agent types 23 to 29 always run on the cloud agent.
bool always_cloud(AgentType type) {
    // The test compares numeric codes, so it depends on the order of the enum: a type whose code
    // falls between the two bounds counts as cloud too.
    const auto code = static_cast<int>(type);
    return code >= static_cast<int>(AgentType::refactor_scoper) && code <= static_cast<int>(AgentType::code_review_summary);
}

std::vector<ContentPart> content_parts(const std::vector<StandardChatMessagePart>& parts) {
    std::vector<ContentPart> out;
    out.reserve(parts.size());
    for (const auto& part : parts) {
        // Kind 0 carries the text itself and kind 1 the id of an image. A part that is neither
        // makes std::get throw, so a new part type needs its own branch here.
        if (const auto* text = std::get_if<TextPart>(&part))
            out.push_back({0, text->text_content});
        else
            out.push_back({1, std::get<ImagePart>(part).image_id});
    }
    return out;
}

// Parts that are not text are skipped and leave no separator behind: "a", an image and "b" joined
// with "," give "a,b". An empty text part still counts, so "a" and "" give "a,".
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

base::SharedValue<std::string> shared_joined_text(const std::vector<StandardChatMessagePart>& parts,
                                                  std::string_view separator) {
    // A single text part is returned as it stands, and joining starts only when a second one turns
    // up, so the separator plays no part for one text. Without a text part the result is a default
    // SharedValue.
    const TextPart* only = nullptr;
    for (const auto& part : parts) {
        const auto* text = std::get_if<TextPart>(&part);
        if (!text) continue;
        if (only) return joined_text(parts, separator);
        only = text;
    }
    return only ? only->text_content : base::SharedValue<std::string>();
}

void put_kv(const AgentContext& context, const std::string& key, std::string value) {
    // The store can be shared by several copies of the context, hence the lock. An existing value
    // under the key is replaced, and kv_store must not be null.
    std::lock_guard lock(context.kv_store->m);
    context.kv_store->values[key] = boost::json::string(std::move(value));
}

// A copy whose key-value store is a store of its own.
AgentContext detached_copy(const AgentContext& context) {
    // The plain copy still points to the same store as the original. Only the new store below
    // separates them, so that later writes on one side do not show on the other.
    AgentContext copy = context;
    auto store = std::make_shared<KvStore>();
    {
        // Only the source needs the lock, as nobody else knows the new store yet. The inner block
        // ends the lock before the pointer is exchanged.
        std::lock_guard lock(context.kv_store->m);
        store->values = context.kv_store->values;
    }
    copy.kv_store = std::move(store);
    return copy;
}

// The model a turn uses: kept for the DSL agent, taken from the request when decoupled, else chosen.
boost::asio::awaitable<std::expected<model::CustomModel, ChatServiceError>> settle_model(
    ChatModelSources sources, AgentContext context, ChatServiceRequest request,
    std::string user_message_id, bool decouple, bool keep_dsl_model) {
    // `request` is a by-value parameter and lives in the coroutine frame, so this reference stays
    // valid across the co_await below.
    const auto& input = request.input;
    const bool auto_selection =
        input.model_auto_selection && input.model_auto_selection->strategy == model::SmartSelectionStrategy::automatic;
    model::CustomModel chosen;
    // Tested first, so a DSL agent keeps the requested model even when decoupling or automatic
    // selection is on.
    if (keep_dsl_model && request.agent_type == AgentType::dsl_agent) {
        chosen = input.custom_model;
    } else if (decouple && auto_selection) {
        CORVO_LOG_INFO("[DECOUPLE] auto mode: skip get_real_custom_model");
        // With automatic selection no model is settled here: the default's other fields stay, both
        // names are emptied, and the selection settings travel on in persist_meta.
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
        // Replaces the metadata that the requested model brought along, so only the selection
        // settings remain in it.
        chosen.persist_meta = std::move(meta);
    } else {
        ChatModelRequest ask;
        ask.agent_type = request.agent_type;
        ask.requested = input.custom_model;
        ask.selection = input.model_auto_selection;
        ask.context_window_size = input.context_window_size;
        ask.chat_session_id = request.session_id;
        ask.user_message_id = user_message_id;
        // An image in the message restricts the choice, so the flag comes from the message parts
        // and not from the requested model.
        ask.require_multimodal = has_non_text_part(request.message_content);
        auto picked = co_await resolve_chat_model(sources, context, std::move(ask));
        // This is the only branch that can fail; the three others return a model without asking a
        // service.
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
    // The selections are optional in the request but not in the arguments, so without them the
    // field keeps its default.
    if (input.code_selections) args.code_selections = *input.code_selections;
    args.terminal_context = input.terminal_context;
    args.use_file_context = input.use_file_context;
    args.scene_location = input.scene_location;
    args.refactor_mode = input.refactor_mode;
    args.refactor_custom_preference = input.refactor_custom_preference;
    args.code_language_environment = input.code_language_environment;
    // Uses the model settled for the turn, which may differ from the custom_model in the request.
    args.model_info = model;
    args.user_message_id = user_message_id;
    return args;
}

// The decouple switch: the request's value, else the dynamic configuration's (false when unreadable).
boost::asio::awaitable<bool> decouple_switch(AgentContext context) {
    // A value in the context wins outright, whether true or false, and saves the configuration
    // read.
    if (context.enable_decouple_model_extra_config) co_return *context.enable_decouple_model_extra_config;
    const auto read = default_dynamic_config_reader();
    auto fetch = read(context);
    dynamic_config::FetchResult config = co_await std::move(fetch);
    // A failed fetch and a configuration without ai_features both count as off, so the caller gets
    // no error from here.
    if (!config || !config->kesto_app.ai_features) co_return false;
    co_return config->kesto_app.ai_features->enable_decouple_model_extra_config;
}

// A next turn in the running stream: the session's run state now names its user message.
NextTurnStarted next_turn_hook(ChatRunStateMap& run_states) {
    // The map is captured by reference, so it must outlive the hook. The run keeps its id through
    // the move, and a session that is not running is left unchanged.
    return [&run_states](const std::string& session_id, const std::string& user_message_id, const std::string&,
                         SharedChatContextEntity) {
        move_session_run(run_states, session_id, user_message_id);
        return nothing_more();
    };
}

}  // namespace turn_start

using namespace turn_start;

// ---- operations of areas not built yet ----

ChatResult<ChatSession> ChatService::create_session(std::shared_ptr<const AgentContext>, std::string, ChatSessionType) {
    // The refusal is the coroutine's result, so a caller meets it on awaiting, like an ordinary
    // error and without an exception.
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
    // Has no result through which it could refuse, so the base version does nothing.
    co_return;
}
ChatResult<ChatStreamReceiver> ChatService::resume_chat(ChatServiceRequest) {
    co_return std::unexpected(not_available("resume_chat"));
}
ChatResult<ChatMessagePage> ChatService::get_messages(std::shared_ptr<const AgentContext>, std::string,
                                                     std::optional<std::uint32_t>, std::optional<std::string>) {
    co_return std::unexpected(not_available("get_messages"));
}
ChatResult<ChatMessagePageParts> ChatService::get_message_page(std::shared_ptr<const AgentContext> context,
                                                              std::string session_id,
                                                              std::optional<std::uint32_t> page_size,
                                                              std::optional<std::string> page_token) {
    // Built on get_messages: its error is passed on unchanged, and only a page that was read is
    // split into parts.
    auto page = co_await get_messages(std::move(context), std::move(session_id), page_size, std::move(page_token));
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return to_message_page_parts(std::move(*page));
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
    // Succeeds with no message instead of refusing, so a caller has to handle the empty optional.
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
    // Finished before the handle is given out, so a caller that waits for the snapshot is not left
    // waiting for a job that was not started.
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
                                 std::shared_ptr<snapshot::AgentSnapshotService> snapshots,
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
      agents_(agents ? std::move(agents) : std::make_shared<agent::AgentServiceImpl>()),
      models_(std::move(models)),
      ckg_(ckg ? std::move(ckg) : std::make_shared<ckg::CKGService>()),
      core_memory_(core_memory ? std::move(core_memory) : std::make_shared<memory::UnavailableCoreMemoryService>()),
      worktrees_(worktrees ? std::move(worktrees) : std::make_shared<worktree::UnavailableWorktreeService>()),
      content_security_(content_security ? std::move(content_security)
                                         : std::make_shared<content_security::UnavailableContentSecurityService>()),
      own_models_(std::make_unique<model::SharedModelManager>()),
      turn_tasks_(std::make_shared<base::TaskSet>("[ChatService]")) {
    // Gives the service a usable model manager before set_options is called. The object belongs to
    // own_models_, and the option is only a plain pointer to it.
    options_.model_manager = own_models_.get();
    register_turn_tasks(turn_tasks_);
}

ChatServiceImpl::~ChatServiceImpl() = default;

void ChatServiceImpl::set_options(ChatServiceOptions options) {
    // Replaces the whole set, so an option left out of the new one goes back to its default and
    // does not keep its earlier value.
    options_ = std::move(options);
    // The assignment above may have brought a null manager, so the fallback is applied again.
    // run_states gets no such fallback here and must not be null, because stop_chat dereferences
    // it.
    if (!options_.model_manager) options_.model_manager = own_models_.get();
}

// The services are handed over exactly as the constructor got them, so one that was given as null
// is null here too.
ChatStrategies ChatServiceImpl::strategies() const { return {general_chat_, task_v2_, cloud_task_, to_status_}; }

ServerHistoryIdsCache& ChatServiceImpl::server_history() {
    // Returns a reference, so a cache supplied through the options must outlive its users;
    // otherwise the common cache is used.
    return options_.server_history ? *options_.server_history : server_history_ids_cache();
}

ServerHistoryIdsBody ChatServiceImpl::server_history_body() const {
    // A body set in the options replaces the whole default, which is otherwise built anew from
    // this service's own message, turn, history and session services on each call.
    if (options_.server_history_body) return options_.server_history_body;
    return server_history_ids_body({messages_, turns_, history_, sessions_, {}});
}

SessionTitleServices ChatServiceImpl::title_services() const {
    // The model manager needs no check, as the constructor and set_options keep it filled. The
    // report function falls back to the default here.
    return {sessions_, models_, options_.model_manager,
            options_.title_report ? options_.title_report : quenby_session_title_report()};
}

ChatResult<std::string> ChatServiceImpl::generate_session_title(std::shared_ptr<const AgentContext> context,
                                                                SessionTitleRequest request) {
    // Without a model service no title can be generated, so the answer is the same refusal as in
    // the base class.
    if (!models_) co_return std::unexpected(not_available("generate_session_title"));
    const AgentContext empty;
    // The chat:: prefix picks the free function; without it the name would find this member.
    // `empty` takes the place of a null context and lives in the coroutine frame, so the reference
    // holds until the call is done.
    auto title = co_await chat::generate_session_title(title_services(), context ? *context : empty, request);
    co_return title;
}

boost::asio::awaitable<std::shared_ptr<agent::AgentProvider>> ChatServiceImpl::agent_provider(
    AgentContext context, AgentType agent_type, std::optional<std::string> agent_id) {
    auto tools = toolcall::agent_tool_box();
    // Both conditions are needed: a custom type without an agent id goes on to the last line and
    // gets the provider of its kind.
    if (loads_custom_agent(agent_type) && agent_id) {
        auto found = co_await agents_->get_agent_by_id(context, *agent_id);
        if (found) {
            // The type the turn was asked for overrides the stored one, so the rest of the turn
            // sees one type even if the record says otherwise.
            found->type = agent_type;
            co_return agent::provider_of_stored_agent(std::move(*found), std::move(tools));
        }
        // The built-in builder serves the turn, whose type stays.
        CORVO_LOG_WARN("[ChatService] Failed to get agent by id: {}", found.error().display());
        // A failed lookup is only logged and does not end the turn; the caller cannot tell this
        // provider from one that was asked for.
        co_return agent::provider_of_kind(AgentType::builder, std::move(tools));
    }
    co_return agent::provider_of_kind(agent_type, std::move(tools));
}

boost::asio::awaitable<AgentTaskServiceStrategy> ChatServiceImpl::task_strategy(AgentContext context) {
    // A function set in the options decides alone, and the regular resolution then does not run.
    if (options_.task_strategy) {
        auto decided = options_.task_strategy(context);
        co_return co_await std::move(decided);
    }
    co_return co_await resolve_task_strategy(context);
}

ChatResult<void> ChatServiceImpl::migrate_sessions_to_other_project(std::string from, std::string to) {
    auto done = co_await sessions_->migrate_sessions_to_other_project(std::move(from), std::move(to));
    // Callers of this class expect ChatServiceError, so the session service's own error is
    // converted before it goes out. The same pattern serves the link and the rename below.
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
    // The wait is a parameter, so the options can replace it; a real timer is used when none is
    // set.
    auto sleep = options_.stop_sleep ? options_.stop_sleep : timer_sleep();
    auto entry = co_await stop_chat_run(*options_.run_states, *messages_, std::move(session_id),
                                        std::move(user_message_id), std::move(sleep));
    co_return entry;
}

boost::asio::awaitable<void> ChatServiceImpl::chat_stopped_handle(std::shared_ptr<const AgentContext> context,
                                                                  std::string session_id, std::string message_id) {
    base::Span span("chat_stopped_handle");
    // The turn's own message decides: a user message is the turn's, a resumed answer names the user
    // message it answers. Only without one does the session's newest answer, whose creation second
    // quick turns share, pick the message.
    std::optional<std::string> chosen;
    if (!message_id.empty()) {
        auto own = co_await messages_->get(message_id);
        // A failed read, an unknown id and a message of another session all leave `chosen` empty
        // and lead to the fallback below.
        if (own && *own && (*own)->session_id == session_id) {
            if ((*own)->role == chat_message::ChatMessageRole::user) chosen = message_id;
            else if ((*own)->reply_to_message_id) chosen = *(*own)->reply_to_message_id;
        }
    }
    if (!chosen) {
        auto latest = co_await messages_->get_latest_assistant_message_by_session_id(session_id);
        // Set before the newest answer is checked, so `chosen` has a value even when that read
        // fails or the answer names no user message. The dereference at the end relies on it; the
        // value may be the empty string.
        chosen = message_id;
        if (latest && *latest && (*latest)->reply_to_message_id) chosen = *(*latest)->reply_to_message_id;
    }
    // A null context and a context without a project both give an empty project id, and the turn
    // is still reported.
    const std::string project_id = context ? context->project_id.value_or("") : std::string();
    const AgentContext empty;
    co_await snapshots_->chat_turn_finish(context ? *context : empty, std::move(session_id), project_id,
                                          std::move(*chosen));
}

ChatResult<void> ChatServiceImpl::append_msg(AppendMsgInput input) {
    const char* decision = input.decision == AppendMsgDecision::NewQuery ? "NewQuery" : "DelQuery";
    CORVO_LOG_INFO("[append_msg] task_id={}, use_inbox={}, decision={}, message_id={}", input.task_id,
                   input.use_inbox, decision, input.message_id);
    // Only a starting value: both branches below assign the message that is really sent.
    framework::core::TaskMessage message = framework::core::task_message::SaveCheckpoint{};
    if (input.decision == AppendMsgDecision::DelQuery) {
        // Taking a query back needs just its id, so the contents, the inbox flag and the extra
        // parameters of the input are ignored.
        message = framework::core::task_message::DelQuery{input.message_id};
    } else {
        framework::core::MessageQueueEntry entry;
        // The queue entry gets a fresh id of its own, while the id from the caller is kept apart
        // as the user message id.
        entry.message_id = util::new_object_id();
        entry.user_message_id = input.message_id;
        framework::core::ExtraChatParams extra;
        if (input.extra_chat_params.parsed_query) {
            const auto& q = *input.extra_chat_params.parsed_query;
            // A JSON string is taken by its content, since serializing it would add quotes and
            // escapes: "hi" stays hi. Other values, such as an object, are passed on as JSON text.
            extra.parsed_query = q.is_string() ? std::string(q.get_string()) : boost::json::serialize(q);
        }
        if (input.extra_chat_params.asr_times) extra.asr_times = *input.extra_chat_params.asr_times;
        entry.extra_chat_params = std::move(extra);
        // The parts keep their order, so text and images reach the task as the user mixed them.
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
    // The task must still be registered under this id. Otherwise the message is dropped, and the
    // caller gets a task error with the text of TaskNotFound.
    if (!task) {
        const framework::core::AgentError error = framework::core::agent_error::TaskNotFound{input.task_id};
        CORVO_LOG_ERROR("[append_msg] emit NewQuery event failed: TaskNotFound(\"{}\")", input.task_id);
        co_return std::unexpected(ChatServiceError::task(task::TaskExecError::system(error.text())));
    }
    // The success returned below tells only that the message was handed over; it carries no result
    // from the task.
    framework::core::send_task_message(*task, std::move(message));
    co_return std::expected<void, ChatServiceError>{};
}

TurnTaskHandle ChatServiceImpl::spawn_snapshot_task(AgentType agent_type, const AgentContext& context,
                                                    std::string session_id, std::string project_id,
                                                    std::string user_message_id) {
    TurnTaskCompleter completer;
    // Taken before the completer is moved into the job, because the completer is not usable here
    // afterwards.
    auto handle = completer.handle();
    // The job outlives this call, so it takes its own strings, its own share of the services and a
    // detached context; writes to the turn's key-value store after this point do not reach it. The
    // task set is passed as a plain pointer, so the set has to live as long as the job uses it.
    SessionSnapshotJob job{sessions_,
                           messages_,
                           snapshots_,
                           turn_tasks_.get(),
                           agent_type,
                           detached_copy(context),
                           std::move(session_id),
                           std::move(project_id),
                           std::move(user_message_id)};
    // Starts the job without waiting for it; the caller follows it through the handle alone.
    turn_tasks_->spawn(session_snapshot_job(std::move(job), std::move(completer)));
    return handle;
}

}  // namespace corvo::chat
