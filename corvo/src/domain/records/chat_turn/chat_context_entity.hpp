#pragma once
// The live object of one chat turn. Tools and agents find it by type in the agent context and
// report to it. It is its three ports together: the events it streams to the IDE
// (`TurnEventSink`), what it knows of the turn (`TurnFacts`) and what it keeps (`TurnStore`); code
// that needs one of them takes that port alone.

#include "domain/records/chat_turn/chat_context_entity_fwd.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"
#include "domain/records/chat_turn/turn_event_sink.hpp"
#include "domain/records/chat_turn/turn_facts.hpp"
#include "domain/records/chat_turn/turn_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::chat {

// A message the user sent while a task runs, started as the next turn of the open stream.
struct NewTurnInStreamArgs {
    std::string user_message_id;
    std::string response_message_id;
    std::string content;
    std::optional<boost::json::value> parsed_query;
    std::optional<std::uint8_t> asr_times;
};

class ChatContextEntity : public TurnEventSink, public TurnFacts, public TurnStore {
public:
    ~ChatContextEntity() override = default;

    // The same turn run by a sub-agent, or on another model.
    virtual SharedChatContextEntity fork_for_sub_agent(std::shared_ptr<agent::AgentProvider> provider,
                                                       SharedCustomModel model) const = 0;
    virtual SharedChatContextEntity fork_with_model_info(SharedCustomModel model) const = 0;
    virtual boost::asio::awaitable<std::expected<SharedChatContextEntity, ChatServiceError>> new_turn_in_stream(
        NewTurnInStreamArgs args) = 0;
};

}  // namespace corvo::chat
