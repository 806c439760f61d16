// The chat context entity's streamed output and the throttled writes of the assistant message's
// content.

#include "domain/chat/chat_context_entity_impl.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_record_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <utility>

namespace corvo::chat {

namespace asio = boost::asio;
namespace bj = boost::json;

// ---- streaming and the content throttle ----

asio::awaitable<void> ChatContextEntityImpl::clear_queue_id() {
    auto q = co_await f_.queue_id->write();
    q->reset();
}

bool ChatContextEntityImpl::clear_queue_id_at_once() {
    auto q = f_.queue_id->try_write();
    if (!q) return false;
    (*q)->reset();
    return true;
}

asio::awaitable<void> ChatContextEntityImpl::send_text_message(GeneralChatStreamingData chunk) {
    bj::object payload;
    payload["reasoning_content"] = json::encode(chunk.reasoning_content);
    payload["content"] = chunk.content;
    bj::value sent = std::move(payload);
    co_await send_event("text_message", std::move(sent), "send_text_message");
    co_await clear_queue_id();
    TypedMessageContent content = ChatContent{chunk.content, chunk.reasoning_content};
    co_await update_content_message(std::move(content));
    co_await send_timing_events(true);
}

namespace {

// A source that hands over the update it holds.
ContentSource holding(TypedMessageContent update) {
    auto held = std::make_shared<TypedMessageContent>(std::move(update));
    return [held] { return std::move(*held); };
}

}  // namespace

asio::awaitable<void> ChatContextEntityImpl::send_plan_item(ChatPlanItemEventPayload payload,
                                                            TypedMessageContent update) {
    ContentSource source = holding(std::move(update));
    std::string encoded = json::encoded_text(payload);
    co_await send_plan_item_from(std::move(encoded), std::move(source));
}

// A streamed item's steps are awaited only where they have to wait: the timing events go once a
// turn, and an item as a rule finds room in the channel, the queue id free and its content write
// throttled; a write that is due lands behind the item unless another one is still landing.
asio::awaitable<void> ChatContextEntityImpl::send_plan_item_from(std::string payload, ContentSource update) {
    if (!f_.first_token_timing_sent->load()) co_await send_timing_events(true);
    ChatStreamItem item = ChatStreamEvent::of_text("plan_item", std::move(payload));
    if (f_.tx.offer(item) == base::SendStatus::full) co_await send_to_frontend(std::move(item), "send_plan_item");
    if (!clear_queue_id_at_once()) co_await clear_queue_id();
    if (const auto seq = content_due(update))
        if (!write_content_behind(update, *seq)) co_await write_content(update(), *seq);
}

asio::awaitable<void> ChatContextEntityImpl::send_agent_call_event(AgentCall call) {
    bj::value sent = json::encode(call);
    co_await send_event("agent_call", std::move(sent), "send_agent_call_event");
}

asio::awaitable<void> ChatContextEntityImpl::update_content_message(TypedMessageContent update) {
    ContentSource source = holding(std::move(update));
    co_await update_content_from(std::move(source));
}

asio::awaitable<void> ChatContextEntityImpl::update_content_from(ContentSource update) {
    if (const auto seq = content_due(update)) co_await write_content(update(), *seq);
}

std::optional<std::uint64_t> ChatContextEntityImpl::content_due(ContentSource& update) {
    const auto now = f_.clock();
    auto& cell = *f_.content_update_throttle;
    std::lock_guard lock(cell.m);
    auto& t = cell.throttle;
    const std::uint64_t seq = t.next_seq++;
    if (t.last_write && now - *t.last_write < t.interval) {
        t.pending = std::move(update);
        t.pending_seq = seq;
        return std::nullopt;
    }
    t.last_write = now;
    // A pending update older than this one must never be written after it.
    t.pending.reset();
    return seq;
}

asio::awaitable<void> ChatContextEntityImpl::flush_content_message() {
    std::optional<ContentSource> pending;
    std::uint64_t seq = 0;
    {
        auto& cell = *f_.content_update_throttle;
        std::lock_guard lock(cell.m);
        cell.throttle.last_write.reset();
        pending = std::exchange(cell.throttle.pending, std::nullopt);
        seq = cell.throttle.pending_seq;
    }
    if (pending) co_await write_content((*pending)(), seq);
    else co_await settle_content_writes();
}

asio::awaitable<void> ChatContextEntityImpl::write_content(TypedMessageContent update, std::uint64_t seq) {
    // Writes of one entity land in the order their updates arrived: one that finds a newer update
    // already written is dropped.
    auto order = co_await f_.content_write_order->write();
    auto written = co_await f_.content_update_throttle->written.write();
    if (*written >= seq) co_return;
    co_await land_content(f_.content_update_throttle, f_.content_write_order, f_.chat_message_service,
                          f_.response_message_id, f_.session_id, to_message_content(update), seq, std::move(order),
                          std::move(written));
}

bool ChatContextEntityImpl::write_content_behind(ContentSource& update, std::uint64_t seq) {
    auto order = f_.content_write_order->try_write();
    if (!order) return false;
    auto cell = f_.content_update_throttle;
    auto written = cell->written.try_write();
    if (!written) return false;
    if (**written >= seq) return true;
    f_.content_writes->spawn(land_content(cell, f_.content_write_order, f_.chat_message_service, f_.response_message_id,
                                          f_.session_id, to_message_content(update()), seq, std::move(*order),
                                          std::move(*written)));
    return true;
}

// The guards come last, so that they are let go before what they point into.
asio::awaitable<void> ChatContextEntityImpl::land_content(std::shared_ptr<ThrottleCell> cell,
                                                          std::shared_ptr<base::AsyncRwLock<bool>> order_lock,
                                                          std::shared_ptr<chat_message::ChatMessageService> messages,
                                                          std::string message_id, std::string session_id,
                                                          chat_message::ChatMessageContent content, std::uint64_t seq,
                                                          base::AsyncRwLock<bool>::WriteGuard order,
                                                          base::AsyncRwLock<std::uint64_t>::WriteGuard written) {
    (void)cell;
    (void)order_lock;
    (void)order;
    auto saved = co_await messages->update_content_in_transaction(message_id, session_id, std::move(content));
    if (!saved) {
        CORVO_LOG_WARN("[ChatContextEntity] update content message error: {}", saved.error().display());
        co_return;
    }
    *written = seq;
}

asio::awaitable<void> ChatContextEntityImpl::settle_content_writes() {
    auto order = co_await f_.content_write_order->write();
}

}  // namespace corvo::chat
