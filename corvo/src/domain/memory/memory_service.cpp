/*
 * Gives the memory services their fallback answers: the two CoreMemoryService queries succeed with
 * default-constructed records, while obtain on the unavailable services returns an error.
 */
#include "domain/memory/memory_service.hpp"

#include "domain/records/chat_turn/chat_request_records.hpp"

namespace corvo::memory {

boost::asio::awaitable<CoreMemoryIncidentalConfiguration> CoreMemoryService::get_core_memory_incidental_configuration(
    chat::AgentContext) {
    co_return CoreMemoryIncidentalConfiguration{};
}

boost::asio::awaitable<chat_turn::ChatTurnAdditionalContext> CoreMemoryService::chat_turn_memory_values(
    chat::AgentContext, agent_v3::AgentType, model::CustomModel, chat::ChatInput, bool) {
    co_return chat_turn::ChatTurnAdditionalContext{};
}

// The argument is ignored, so each request fails alike. The chat memory service below uses the
// same code, so only the message tells the two apart.
boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> UnavailableCoreMemoryService::obtain(
    boost::json::value) {
    co_return std::unexpected(common::HandlerError{2000000, "core memory is not available"});
}

boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> UnavailableChatMemoryService::obtain(
    boost::json::value) {
    co_return std::unexpected(common::HandlerError{2000000, "chat memory is not available"});
}

}  // namespace corvo::memory
