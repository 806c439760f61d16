#pragma once
// The workspace code context of a v3 turn: what the code knowledge graph finds for the user's
// message, with the references it names added to the turn.

#include "domain/ckg/ckg_service.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3 {

struct CodeContextHandles {
    chat::SharedChatContextEntity chat_context;
    std::shared_ptr<ckg::CKGService> ckg;
};

// The retrieved variables, nothing when the graph gave no result; the error's text on failure.
using CodeContextOutcome = std::expected<std::optional<std::vector<boost::json::value>>, std::string>;

// The text parts of the message joined by line feeds, every "#Workspace" removed.
std::string code_context_query(const std::vector<chat::ContentPart>& parts);

// Fails with "code context retrieval error: " and the cause; the caller logs it.
boost::asio::awaitable<CodeContextOutcome> retrieve_code_context(std::string task_id, CodeContextHandles handles);

}  // namespace corvo::agent_v3
