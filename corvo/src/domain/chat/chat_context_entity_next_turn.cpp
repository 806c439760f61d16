// The chat context entity's next turn inside a running stream and the custom agent prompt budget.

#include "domain/chat/assistant_task_content.hpp"
#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/model_secrets.hpp"
#include "domain/records/agent/custom_agent_records.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/prompt/local_token_counter.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>

namespace corvo::chat {

namespace asio = boost::asio;
namespace bj = boost::json;
using chat_turn::ChatTurnStatus;

// ---- next turn in the stream ----

namespace {

ChatServiceError chat_turn_error(std::string text) {
    return ChatServiceError::chat_turn(std::move(text));
}

}  // namespace

asio::awaitable<std::expected<SharedChatContextEntity, ChatServiceError>> ChatContextEntityImpl::new_turn_in_stream(
    NewTurnInStreamArgs args) {
    const std::string task_id = f_.task_id.value_or("");
    auto running = co_await f_.chat_turn_service->get_by_turn_id(f_.turn_id);
    if (!running) co_return std::unexpected(chat_turn_error(running.error()));
    if (!*running)
        co_return std::unexpected(
            chat_turn_error("ChatTurn with id " + f_.turn_id + " not found"));
    const auto& turn = **running;
    auto context = turn.context;
    if (args.parsed_query) {
        context.persist_user_message_context.parsed_query = args.parsed_query;
        context.persist_user_message_context.asr_times = args.asr_times;
    }
    context.persist_user_message_context.is_append_msg = true;
    context.persist_user_message_context = with_masked_secrets(std::move(context.persist_user_message_context));
    std::optional<agent::Agent> agent;
    if (auto definition = f_.agent_provider->agent_definition()) {
        if (auto decoded = json::from_value<agent::Agent>(*definition)) agent = std::move(*decoded);
    }
    auto created = co_await f_.chat_turn_service->create_chat_turn(
        turn.session_id, args.user_message_id, args.response_message_id, turn.status, turn.error, turn.agent_type,
        turn.additional_context, context, std::move(agent), f_.agent_context.is_worktree);
    if (!created) co_return std::unexpected(chat_turn_error(created.error()));

    chat_message::GeneralContent user_content;
    user_content.parts.push_back(TextPart{args.content});
    chat_message::ChatMessageContent user_message_content = user_content;
    auto user = co_await f_.chat_message_service->create_with_auto_index(
        turn.session_id, std::move(user_message_content), ChatMessageRole::user, ChatMessageType::general, std::nullopt,
        args.user_message_id, true, std::nullopt);
    if (!user) co_return std::unexpected(ChatServiceError::from(user.error()));
    chat_message::ChatMessageContent response_content = chat_message::TaskContent{task_id, bj::object{}, ""};
    auto response = co_await f_.chat_message_service->create_with_auto_index(
        turn.session_id, std::move(response_content), ChatMessageRole::assistant,
        ChatMessageType::task, user->message_id, args.response_message_id, true, std::nullopt);
    if (!response) co_return std::unexpected(ChatServiceError::from(response.error()));

    Fields f = f_;
    f.turn_id = created->turn_id;
    f.reply_to_message_id = args.user_message_id;
    f.response_message_id = args.response_message_id;
    f.message_index = response->message_index;
    f.chat_turn = *created;
    f.chat_turn_context = std::make_shared<base::AsyncRwLock<chat_turn::ChatTurnContext>>(created->context);
    f.saved_turn_context = std::make_shared<std::string>();
    f.content_update_throttle = std::make_shared<ThrottleCell>();
    f.content_write_order = std::make_shared<base::AsyncRwLock<bool>>();
    f.content_writes = std::make_shared<base::TaskSet>("[ChatContextEntity]");
    f.initial_notifications.clear();
    auto next = copy_with(std::move(f));

    std::vector<std::string> session_ids{turn.session_id};
    auto revertible = co_await f_.chat_message_service->set_not_revertible_for_outdated_messages(
        user->message_id, std::move(session_ids), std::vector<std::string>());
    if (!revertible) co_return std::unexpected(ChatServiceError::from(revertible.error()));

    auto version = co_await f_.snapshot_service->create_new_version(
        f_.agent_context, turn.session_id, f_.agent_context.project_id.value_or(""), args.user_message_id);
    if (!version) CORVO_LOG_WARN("Failed to create new snapshot version: {}", version.error().text());

    co_await send_timing_events(false);

    UserMessageEventPayload u;
    u.session_id = turn.session_id;
    u.message_id = args.user_message_id;
    u.turn_id = created->turn_id;
    u.status = created->status;
    u.message_type = ChatMessageType::general;
    u.message_index = user->message_index;
    u.content = user_content.parts;
    u.user_message_context = json::encode(with_masked_secrets(created->context.persist_user_message_context));
    u.references = created->context.references;
    u.context_metadata = created->context.metadata;
    u.search_reference_data = f_.render_context->search_reference_data;
    u.doc_references = doc_references_of(*f_.render_context);
    u.agent_type = reported_agent_type(f_.agent_provider->agent_type());
    u.trace_id = created->context.trace_id;
    u.created_at = user->created_at;
    u.shallow_memento_type = next->smt();
    u.request_client = "ZukaNet";
    u.chat_process_version = "v3";
    u.agent_process_support = f_.agent_process_support ? AgentProcessSupport::v3 : AgentProcessSupport::v2;
    ServerSendChatEvent user_message = std::move(u);
    co_await send_chat_event(std::move(user_message), "new_turn_in_stream");

    // The running turn's answer ends where the next turn begins; left in progress it would stay so
    // until the next start-up reset.
    if (turn.status == ChatTurnStatus::in_progress) {
        auto closed = co_await f_.chat_turn_service->update_turn_status(f_.turn_id, ChatTurnStatus::completed,
                                                                        std::nullopt);
        if (!closed) CORVO_LOG_WARN("[ChatContextEntity] failed to close the turn before the next one: {}", closed.error());
    }

    if (f_.next_turn_started) co_await f_.next_turn_started(turn.session_id, args.user_message_id, task_id, next);
    co_await next->start_initial_notification(true);
    co_return next;
}

// ---- custom agent prompt ----

asio::awaitable<std::optional<std::string>> ChatContextEntityImpl::custom_agent_prompt() {
    auto record = f_.agent_provider->agent_definition();
    if (!record) co_return std::nullopt;
    std::string prompt;
    if (const auto* o = record->if_object())
        if (const auto* p = o->if_contains("prompt"); p && p->is_string()) prompt = std::string(p->get_string());
    auto model = get_model_info();
    std::optional<std::uint64_t> small, large;
    std::expected<std::optional<CustomPromptLimits>, std::string> limits;
    if (f_.custom_prompt_limits)
        limits = co_await f_.custom_prompt_limits(f_.agent_context);
    else
        limits = co_await read_custom_prompt_limits(f_.agent_context);
    if (!limits) {
        CORVO_LOG_ERROR("[ChatContext] failed to get dynamic config: {}", limits.error());
    } else if (*limits) {
        small = static_cast<std::uint64_t>(std::max((*limits)->limit_m8, 0));
        large = static_cast<std::uint64_t>(std::max((*limits)->limit, 0));
    }
    const auto budget = telemetry::custom_agent_prompt_limit(model ? std::string_view(model->model_name) : "",
                                                             model ? model->prompt_max_tokens : std::nullopt, small,
                                                             large);
    telemetry::DrelmEvent event;
    std::string cut(prompt::truncate_text_to_tokens(prompt, static_cast<std::int64_t>(budget)));
    telemetry::CustomAgentPromptEventParams params;
    params.original_length = prompt.size();
    params.final_length = cut.size();
    params.original_token = static_cast<std::uint64_t>(std::max(history_v2::estimate_text_tokens(prompt), 0));
    params.final_token = static_cast<std::uint64_t>(std::max(history_v2::estimate_text_tokens(cut), 0));
    telemetry::end_drelm_event(std::move(event), telemetry::drelm_context_of(f_.agent_context),
                               telemetry::DrelmName::custom_agent_prompt, params);
    co_return cut;
}

asio::awaitable<std::expected<std::optional<CustomPromptLimits>, std::string>> read_custom_prompt_limits(
    AgentContext context) {
    auto config = co_await dynamic_config::get_dynamic_config_with_fetch(context);
    if (!config) co_return std::unexpected(config.error().display());
    const auto& features = config->kesto_app.ai_features;
    if (!features) co_return std::optional<CustomPromptLimits>{};
    co_return CustomPromptLimits{features->custom_prompt_token_limit, features->custom_prompt_token_limit_m8};
}

}  // namespace corvo::chat
