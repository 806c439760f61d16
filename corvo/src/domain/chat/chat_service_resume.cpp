// The chat service's resume of a stopped or failed turn, and its rollback when the resume fails early.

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
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "framework/core/task_control.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/util/object_id.hpp"

#include <boost/asio/this_coro.hpp>


namespace corvo::chat {

using namespace turn_start;

namespace {

using agent_v3::AgentType;

// The JSON form goes into the stored task's context; shared_render_variables makes the form the
// chat context holds. Both start from the same map, so the two see the same variables.
boost::json::object render_variables_object(const std::map<std::string, std::string>& variables) {
    boost::json::object out;
    for (const auto& [k, v] : variables) out[k] = v;
    return out;
}

// Copied into its own shared object so that the chat context can keep the variables after the
// resume coroutine has returned.
std::shared_ptr<const RenderVariables> shared_render_variables(const std::map<std::string, std::string>& variables) {
    auto out = std::make_shared<RenderVariables>();
    for (const auto& [k, v] : variables) (*out)[k] = v;
    return out;
}

// Owns its id and its service because it runs after the guard that spawned it is gone. The result
// is dropped, since by then no caller is waiting for it.
boost::asio::awaitable<void> rollback_turn_task(std::string turn_id, std::shared_ptr<chat_turn::ChatTurnService> turns) {
    auto done = co_await turns->update_turn_status(std::move(turn_id), chat_turn::ChatTurnStatus::failed, std::nullopt);
    (void)done;
}

// A resumed task turn gets a snapshot version for its user message unless one exists; failures
// are logged and the resume goes on.
boost::asio::awaitable<void> ensure_resumed_snapshot(snapshot::AgentSnapshotService& snapshots, AgentContext context,
                                                     std::string session_id, std::string project_id,
                                                     std::string user_message_id) {
    std::vector<std::string> ids{user_message_id};
    auto lookup = snapshots.get_snapshot_id_by_message_ids(std::move(ids), project_id, session_id);
    auto found = co_await std::move(lookup);
    // A failed lookup leaves it unknown whether a version exists, so none is created, which avoids
    // a second version for the same message.
    if (!found) {
        CORVO_LOG_WARN("[ChatService] get snapshot id error: {}", found.error().text());
        co_return;
    }
    if (found->contains(user_message_id)) co_return;
    auto made = co_await snapshots.create_new_version(context, session_id, project_id, user_message_id);
    if (!made) CORVO_LOG_WARN("[ChatService] create snapshot error: {}", made.error().text());
}

}  // namespace

// ---- resume ----

ResumeRollbackGuard::ResumeRollbackGuard(std::string turn_id, std::shared_ptr<chat_turn::ChatTurnService> turns,
                                         base::TaskSet& background)
    : turn_id_(std::move(turn_id)), turns_(std::move(turns)), background_(&background) {}

// Covers early returns and exceptions alike once the turn has been reopened. A destructor cannot
// await, so the status update is spawned on the task set, with copies of the id and the service;
// the set itself is held by pointer and must outlive the guard.
ResumeRollbackGuard::~ResumeRollbackGuard() {
    if (dispatched_) return;
    CORVO_LOG_WARN("[resume_chat] early return before dispatch, rolling back turn {} to Failed", turn_id_);
    background_->spawn(rollback_turn_task(turn_id_, turns_));
}

// Checks that the turn may be resumed, reopens it, and lets start_resume do the rest under a guard
// that puts the turn back to failed if no run was started.
ChatResult<ChatStreamReceiver> ChatServiceImpl::resume_chat(ChatServiceRequest request) {
    base::Span span("resume_chat");
    CORVO_LOG_INFO("[ChatService] chat resume start");
    const std::string message_id = request.message_id.value_or("");
    auto response = co_await messages_->get(message_id);
    if (!response) co_return std::unexpected(ChatServiceError::from(std::move(response.error())));
    if (!*response) co_return std::unexpected(ChatServiceError::not_found(message_id));
    // The request names the answer, not the turn, so the turn is found through the answer's id.
    auto found_turn = co_await turns_->get_by_response_message_id(message_id);
    if (!found_turn) co_return std::unexpected(ChatServiceError::chat_turn(std::move(found_turn.error())));
    if (!*found_turn) co_return std::unexpected(ChatServiceError::not_found(message_id));
    chat_turn::ChatTurnEntity turn = std::move(**found_turn);
    using Status = chat_turn::ChatTurnStatus;
    // A running turn must not be started twice and a finished one has nothing to go on with. Turns
    // in other states pass.
    if (turn.status == Status::in_progress || turn.status == Status::completed)
        co_return std::unexpected(ChatServiceError::system("turn cannot be resumed"));
    auto reopened = co_await turns_->update_turn_status(turn.turn_id, Status::in_progress, std::nullopt);
    if (!reopened) co_return std::unexpected(ChatServiceError::chat_turn(std::move(reopened.error())));

    // Created only after the reopening has succeeded. Any earlier, a refused resume would mark a
    // turn as failed that is still running or already completed.
    ResumeRollbackGuard guard(turn.turn_id, turns_, *turn_tasks_);
    auto resumed = co_await start_resume(request, **response, turn);
    // Only a started run disarms the guard; from then on the run is responsible for the turn's
    // final status.
    if (resumed) guard.disarm();
    co_return resumed;
}

// Gathers what the stopped turn was running with, claims the session, creates a task if the answer
// is a task message, and hands it all to dispatch. Each error return in here makes the caller's
// guard roll the turn back.
ChatResult<ChatStreamReceiver> ChatServiceImpl::start_resume(ChatServiceRequest& request,
                                                            chat_message::ChatMessage response,
                                                            chat_turn::ChatTurnEntity turn) {
    const AgentContext given = request.agent_context ? *request.agent_context : AgentContext{};
    if (!given.project_id) co_return std::unexpected(ChatServiceError::system("project_id is required"));
    const std::string project_id = *given.project_id;

    auto found_user = co_await messages_->get(turn.reply_to_message_id);
    if (!found_user) co_return std::unexpected(ChatServiceError::from(std::move(found_user.error())));
    if (!*found_user) co_return std::unexpected(ChatServiceError::not_found(turn.reply_to_message_id));
    // Refers into `found_user`, which has to stay in place, unmoved, until the end of this
    // function.
    const chat_message::ChatMessage& user = **found_user;
    auto session = co_await sessions_->get_by_session_id(user.session_id);
    if (!session) co_return std::unexpected(ChatServiceError::from(std::move(session.error())));

    const auto strategy_for_history = co_await task_strategy(given);
    if (strategy_for_history == AgentTaskServiceStrategy::cloud_agent) {
        // The history cache is tried before the run starts, but its failure is only logged and
        // does not stop the resume.
        auto trying = server_history().try_build(given, server_history_body());
        auto cached = co_await std::move(trying);
        if (!cached) CORVO_LOG_WARN("Try build server history cache error: {}", cached.error().display());
    }

    auto limit = co_await get_chat_message_query_limit(given);
    // Falls back to 10 ids when no limit is available.
    auto listed = co_await messages_->get_message_ids_by_session_id(user.session_id, limit.value_or(10), std::nullopt);
    if (!listed) co_return std::unexpected(ChatServiceError::from(std::move(listed.error())));
    CORVO_LOG_INFO("[ChatService] get message ids {}", listed->items.size());
    std::vector<std::string> history_ids;
    // The turn's own question and answer are not history. With u1, a1, u2, a2 listed and a2 being
    // resumed, u1 and a1 remain. The filter runs after the limit, so a limit of 10 can leave 8
    // ids.
    for (auto& id : listed->items)
        if (id != turn.reply_to_message_id && id != response.message_id) history_ids.push_back(std::move(id));

    const AgentType agent_type = turn.agent_type;
    // Agent type and id come from the stored turn and not from the request, so the turn goes on
    // with the agent it began with.
    const std::optional<std::string> stored_agent_id = turn.agent_id;
    std::shared_ptr<agent::AgentProvider> provider = co_await agent_provider(given, agent_type, stored_agent_id);

    // Claimed before the model is settled and the task created, so a session that cannot be
    // claimed costs none of that work. The claim stays in this frame until dispatch takes it over.
    auto claimed = claim_session(*options_.run_states, response.session_id, turn.reply_to_message_id);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    RunClaim claim = std::move(*claimed);

    // Local unless a case below says otherwise, which also covers agent types that cannot run in
    // the cloud.
    bool is_local = true;
    // A DSL agent is kept out of this branch even if its type counts as always cloud; it falls
    // through to the next test, where the strategy and the recorded choice can still make it
    // local.
    if (always_cloud(agent_type) && agent_type != AgentType::dsl_agent) {
        is_local = false;
    } else if (supports_cloud_agent(agent_type)) {
        is_local = (co_await task_strategy(given)) == AgentTaskServiceStrategy::local;
        // The choice of the session's last chat start wins.
        const auto entry = options_.agent_processes->lookup(user.session_id);
        // Overrides the strategy only when an entry exists and has a choice recorded. A strategy
        // of local with a recorded false gives a cloud run; without a recorded choice the strategy
        // stands.
        if (entry && entry->is_local_task_strategy) is_local = *entry->is_local_task_strategy;
    }

    CORVO_LOG_INFO("[general_chat] vscode config enable_decouple_model_extra_config = {}",
                   json::debug_form(given.enable_decouple_model_extra_config));
    const bool decouple = co_await decouple_switch(given);
    // Changes from here on go to this copy, while `given` keeps the values the request came with.
    AgentContext context = detached_copy(given);
    // Writes the decided switch back into the context, so that later readers of the key see the
    // same value as the prompt and the run.
    put_kv(context, "enable_decouple_model_extra_config", decouple ? "true" : "false");

    // Sources set in the options take precedence; otherwise they are put together from the model
    // manager and the automatic mode helpers.
    const ChatModelSources sources =
        options_.model_sources ? *options_.model_sources
                               : chat_model_sources(options_.model_manager, auto_prefetch_, auto_catalogue_);
    // Unlike a new chat, a resumed DSL agent turn settles its model like any other.
    auto settled = co_await settle_model(sources, context, request, user.message_id, decouple, false);
    if (!settled) co_return std::unexpected(std::move(settled.error()));

    prompt::ChatPromptRequest prompt_request;
    prompt_request.user_id = context.user_info.user_id;
    // The prompt's text comes from this request, whereas the task and the chat context below get
    // the parts of the stored user message.
    prompt_request.user_message = shared_joined_text(request.message_content, "\n");
    prompt_request.chat_session_id = session->session_id;
    prompt_request.decouple_enabled = decouple;
    const prompt::ChatPromptArgs chat_prompt_args = prompt_args(request, *settled, user.message_id);
    // Awaited once and used twice, for the task and for the chat context, so both work from the
    // same rendered context.
    auto prompt_context = co_await prompt_builder_->context_builder(context, chat_prompt_args, std::move(prompt_request));

    std::vector<StandardChatMessagePart> user_parts;
    // Content of another kind leaves the parts empty, and the run goes on with an empty list.
    if (const auto* general = std::get_if<chat_message::GeneralContent>(&user.content)) user_parts = general->parts;
    // The run uses the model stored with the turn, not the one just settled. The settled model
    // serves to fill in the secrets that are masked in the stored copy, which has to happen before
    // the copy becomes const.
    auto resumed_model = turn.context.persist_user_message_context.model_info;
    restore_masked_secrets(resumed_model, *settled);
    const auto stored_model = std::make_shared<model::CustomModel>(std::move(resumed_model));

    std::optional<std::string> task_id;
    std::shared_ptr<agent_v3::GenTaskContext> gen_task;
    // For other message types the task id stays empty and the task context null, and both are
    // passed on like that to the chat context.
    if (response.message_type == ChatMessageType::task) {
        // Done before the task is created, so that the attempt to give the user message a snapshot
        // version is over before the task exists.
        co_await ensure_resumed_snapshot(*snapshots_, context, session->session_id, project_id, user.message_id);
        gen_task = std::make_shared<agent_v3::GenTaskContext>();
        gen_task->message_id = response.message_id;
        gen_task->chat_session_id = session->session_id;
        gen_task->user_message_id = user.message_id;
        gen_task->history_message_ids = history_ids;
        gen_task->user_query = user_parts;
        // The task gets its own copy, since the same context is also given to the chat context
        // builder below.
        gen_task->agent_context = detached_copy(context);
        gen_task->render_context = prompt_context.context;
        gen_task->render_variables = render_variables_object(prompt_context.variables);
        gen_task->model_info = *stored_model;
        gen_task->resume_request = agent_v3::ResumeAgentTaskRequest{""};
        gen_task->server_history_cache_limit = session->server_history_cache_limit;
        // If this fails nothing has been dispatched; the early return lets the guard mark the turn
        // as failed.
        auto created = co_await task_v2_->create_nx(gen_task);
        if (!created) co_return std::unexpected(ChatServiceError::task(std::move(created.error())));
        task_id = created->task_id;
    }

    auto executor = co_await boost::asio::this_coro::executor;
    // The sending end goes to the run through the chat context and the receiving end is returned
    // to the caller, so the stream links the two after this function has ended.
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
    // Building consumes the builder and can fail with a text, which is returned as a system error
    // before any run is started.
    auto built = std::move(builder).build();
    if (!built) co_return std::unexpected(ChatServiceError::system("Failed to build ChatContextEntityImpl: " + built.error()));
    CORVO_LOG_INFO("[ChatService] ready to dispatch");
    // Not awaited: the run goes on in the turn task set while the receiver is returned. The claim
    // is moved here, after its cancellation token was handed to the builder, so the token in the
    // chat context belongs to the claim the run holds. The strand keeps the run's handlers from
    // running at the same time as each other.
    dispatch(*turn_tasks_, strategies(), *built, response.message_type, task_id, std::move(claim),
             base::strand_of(base::untraced(executor)));
    co_return std::move(channel.second);
}

}  // namespace corvo::chat
