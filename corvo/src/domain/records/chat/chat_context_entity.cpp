/*
 * Gives ChatContextEntity bodies that offer nothing: no tools, no workspace items, no retrieved
 * result, and received items dropped. Only send_plan_item_from does work, by building the content
 * and passing it to send_plan_item.
 */
#include "domain/records/chat/chat_context_entity.hpp"

namespace corvo::chat {

boost::asio::awaitable<TurnTools> ChatContextEntity::tool_provider(SharedCustomModel, bool) { co_return TurnTools(); }

boost::asio::awaitable<std::optional<WorkspaceItems>> ChatContextEntity::workspace_context() {
    co_return std::nullopt;
}

boost::asio::awaitable<void> ChatContextEntity::receive_retrieved_items(WorkspaceItems) { co_return; }

boost::asio::awaitable<void> ChatContextEntity::send_plan_item_from(ChatPlanItemEventPayload payload,
                                                                    ContentSource update) {
    // An awaitable starts lazily, so `update` runs once it is awaited, not at the call; if it
    // throws, nothing is sent.
    TypedMessageContent made = update();
    co_await send_plan_item(std::move(payload), std::move(made));
}

boost::asio::awaitable<std::optional<WorkspaceItems>> ChatContextEntity::take_ckg_retrieve_result() {
    co_return std::nullopt;
}

}  // namespace corvo::chat
