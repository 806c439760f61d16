// The chat context entity's usage, references and notifications of the turn, and the reads it
// passes through to the snapshot and message services.

#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/chat_context_entity_shared.hpp"
#include "domain/chat/chat_message_data.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>

namespace corvo::chat {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The button is optional on the event: without one, the payload's `button` keeps the value it was
// constructed with.
chat_turn::CommercialPayload commercial_payload(const NotifyUsageEvent& e) {
    chat_turn::CommercialPayload p;
    p.usage_type = e.usage_type;
    p.remain_usage = e.remain_usage;
    if (e.button) p.button = *e.button;
    return p;
}

}  // namespace

namespace detail {

bj::value notification_value(const NotificationPayload& n) { return json::encode(n); }

}  // namespace detail

// ---- usage, references, notifications ----

asio::awaitable<std::shared_ptr<const chat_turn::ChatTurnContext>> ChatContextEntityImpl::chat_turn_context() {
    // The caller gets its own copy of the turn context, so a reference or notice added afterwards
    // doesn't show in the object already handed out. Call again to see later changes.
    auto ctx = co_await f_.chat_turn_context->read();
    co_return std::make_shared<const chat_turn::ChatTurnContext>(*ctx);
}

asio::awaitable<void> ChatContextEntityImpl::append_references(
    std::vector<context::ContextResolverReference> references) {
    auto ctx = co_await f_.chat_turn_context->write();
    // References are moved in at the end with no check for duplicates, so appending the same one
    // twice keeps both. An empty vector adds nothing but still saves the context.
    for (auto& r : references) ctx->references.push_back(std::move(r));
    co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context error: ");
}

// An event typed exactly "max_mode_usage" replaces `max_fee_usage`. Any other type, or no type,
// replaces `fee_usage`. The two are kept apart, so one kind doesn't overwrite the other.
asio::awaitable<void> ChatContextEntityImpl::save_fee_usage(FeeUsageEvent event) {
    auto ctx = co_await f_.chat_turn_context->write();
    if (event.type && *event.type == "max_mode_usage")
        ctx->max_fee_usage = std::move(event);
    else
        ctx->fee_usage = std::move(event);
    co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context error: ");
}

asio::awaitable<void> ChatContextEntityImpl::fee_usage(FeeUsageEvent event) {
    // This passes a copy, because `save_fee_usage` moves its parameter into the context and the
    // event is still needed here for encoding.
    co_await save_fee_usage(event);
    bj::value sent = json::encode(event);
    co_await send_event("fee_usage", std::move(sent), "fee_usage");
}

asio::awaitable<void> ChatContextEntityImpl::token_usage(chat_turn::TokenUsageEvent usage) {
    // The wait comes before write access to the turn context is requested, so this call doesn't
    // hold the context while the model config is pending.
    co_await wait_for_model_config();
    auto ctx = co_await f_.chat_turn_context->write();
    // The new usage replaces the stored one whole, unlike `update_token_usage_from_framework`,
    // which keeps the counters its source doesn't carry.
    ctx->token_usage = usage;
    bj::value sent = json::encode(turn_token_usage_payload(usage, token_limit()));
    co_await send_event("token_usage", std::move(sent), "token_usage");
    co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context error: ");
}

// Lays five counters over the stored usage and leaves the rest, such as the reasoning and cache
// counts, as they were. With a stored total of 700 and 40 reasoning tokens, an update with a total
// of 900 gives 900 and still 40. With nothing stored, it starts from a default event.
asio::awaitable<void> ChatContextEntityImpl::update_token_usage_from_framework(TokenUsage usage) {
    auto ctx = co_await f_.chat_turn_context->write();
    auto merged = ctx->token_usage.value_or(chat_turn::TokenUsageEvent{});
    merged.prompt_tokens = usage.prompt_tokens;
    merged.completion_tokens = usage.completion_tokens;
    merged.total_tokens = usage.total_tokens;
    merged.prompt_tokens_total = usage.prompt_tokens_total;
    merged.completion_tokens_total = usage.completion_tokens_total;
    bj::value sent = json::encode(turn_token_usage_payload(merged, token_limit()));
    co_await send_event("token_usage", std::move(sent), "update_token_usage_from_framework");
    // The move has to follow the encoding above, which still reads `merged`.
    ctx->token_usage = std::move(merged);
    co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context error: ");
}

// Keeps one notification per tag. A repeated tag replaces the older notice at its place: with tags
// A and B stored, a new A gives A, B with A's new content, not A, B, A.
asio::awaitable<void> ChatContextEntityImpl::upsert_turn_notification(NotificationPayload notification) {
    auto typed = std::move(notification);
    auto ctx = co_await f_.chat_turn_context->write();
    // The list is optional on the context and is created by the turn's first notification.
    if (!ctx->notifications) ctx->notifications.emplace();
    auto& list = *ctx->notifications;
    // The tag is taken before the notice is moved into the list, since the search needs it while
    // `typed` is still whole.
    const auto tag = chat_turn::notification_tag(typed);
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const auto& n) { return chat_turn::notification_tag(n) == tag; });
    if (same != list.end())
        *same = std::move(typed);
    else
        list.push_back(std::move(typed));
    co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context error: ");
}

asio::awaitable<void> ChatContextEntityImpl::content_filter_warning(LLMContentFilterWarningEvent event) {
    chat_turn::NotificationPayload notice = event;
    // The notice is stored first and then encoded from the same object, so the stored and the sent
    // form agree. It is passed without a move because the encoding below still reads it.
    co_await upsert_turn_notification(notice);
    bj::value sent = detail::notification_value(notice);
    co_await send_event("notification", std::move(sent), "content_filter_warning");
}

asio::awaitable<void> ChatContextEntityImpl::notify_usage(NotifyUsageEvent event) {
    // Every type handled below replaces this value except `QueueWhenFastFinish`, which leaves it
    // and so is stored and sent as an `UnknownNotice`.
    chat_turn::NotificationPayload notice = chat_turn::UnknownNotice{};
    switch (event.notify_type) {
    case NotifyType::Remind: notice = chat_turn::CommercialRemind{commercial_payload(event)}; break;
    case NotifyType::Exhaust: notice = chat_turn::CommercialExhaust{commercial_payload(event)}; break;
    // This notice carries the event's message instead of the commercial payload, and a missing
    // message becomes an empty text.
    case NotifyType::MaxModeUsage: notice = chat_turn::MaxModeUsage{event.msg.value_or("")}; break;
    case NotifyType::PaygoStart: notice = chat_turn::PaygoStart{commercial_payload(event)}; break;
    case NotifyType::PaygoUsage: notice = chat_turn::PaygoUsage{commercial_payload(event)}; break;
    case NotifyType::QueueWhenFastFinish: break;
    }
    co_await upsert_turn_notification(notice);
    bj::value sent = detail::notification_value(notice);
    co_await send_event("notification", std::move(sent), "notify_usage");
}

// The title is sent on the stream only; the turn context is neither changed nor saved.
asio::awaitable<void> ChatContextEntityImpl::send_session_title(SessionTitleEventPayload payload) {
    bj::object o;
    o["session_id"] = payload.session_id;
    o["session_title"] = payload.session_title;
    bj::value sent = std::move(o);
    co_await send_event("session_title_message", std::move(sent), "send_session_title");
}

// ---- pass-through reads ----

asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, std::string>>
ChatContextEntityImpl::get_message_ai_edit_file_diff_list(snapshot::AiEditFileDiffListRequest request) {
    // The project id is dereferenced for the service call below, so a missing one has to end the
    // read here.
    if (!f_.agent_context.project_id) co_return std::unexpected(std::string("project_id is None"));
    std::optional<std::vector<std::string>> toolcall_ids;
    // A request that isn't an array leaves `toolcall_ids` unset, while an empty array gives a set
    // but empty list, and the service can tell the two apart. Entries that aren't strings are
    // dropped: ["a", 3] becomes just "a".
    if (request.is_array()) {
        toolcall_ids.emplace();
        for (const auto& id : request.as_array())
            if (id.is_string()) toolcall_ids->emplace_back(id.as_string());
    }
    auto diffs = co_await f_.snapshot_service->get_message_ai_edit_file_diff_list(
        *f_.agent_context.project_id, f_.session_id, f_.reply_to_message_id, std::move(toolcall_ids));
    if (!diffs) {
        CORVO_LOG_ERROR("[ToolcallService] Get message ai edit file diff list failed: {}", diffs.error().text());
        co_return std::unexpected("get message ai edit file diff list failed, err: " + diffs.error().text());
    }
    std::vector<snapshot::AiEditFileDiff> out;
    out.reserve(diffs->size());
    // Diffs keep the service's order, one encoded value for each.
    for (const auto& d : *diffs) out.push_back(json::encode(d));
    co_return out;
}

asio::awaitable<std::expected<std::vector<ChatMessageRecord>, std::string>>
ChatContextEntityImpl::get_all_user_messages_without_content_by_session_id(std::string session_id) {
    auto rows = co_await f_.chat_message_service->get_all_user_messages_without_content_by_session_id(
        std::move(session_id), std::numeric_limits<std::uint32_t>::max());
    if (!rows) co_return std::unexpected(rows.error().display());
    std::vector<ChatMessageRecord> out;
    out.reserve(rows->size());
    for (auto& [id, created_at] : *rows) {
        // Each record is built with just an id and a creation time, so callers can't expect any
        // other message member here.
        bj::object o;
        o["message_id"] = id;
        o["created_at"] = created_at;
        out.emplace_back(std::move(o));
    }
    co_return out;
}

}  // namespace corvo::chat
