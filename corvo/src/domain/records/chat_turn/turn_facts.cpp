/*
 * Default answers for a turn without tools or retrieval. Each body ignores its arguments and
 * awaits nothing; the co_return is what makes it a coroutine, so it must stay.
 */
#include "domain/records/chat_turn/turn_facts.hpp"

namespace corvo::chat {

boost::asio::awaitable<TurnTools> TurnFacts::tool_provider(SharedCustomModel, bool) { co_return TurnTools(); }

boost::asio::awaitable<std::optional<WorkspaceItems>> TurnFacts::workspace_context() {
    co_return std::nullopt;
}

boost::asio::awaitable<void> TurnFacts::receive_retrieved_items(WorkspaceItems) { co_return; }

boost::asio::awaitable<std::optional<WorkspaceItems>> TurnFacts::take_ckg_retrieve_result() {
    co_return std::nullopt;
}

}  // namespace corvo::chat
