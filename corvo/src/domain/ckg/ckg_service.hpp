#pragma once
// The code knowledge graph service as a chat turn uses it: the retrieval started beside each new
// message. The turn only waits for its end.

#include "domain/records/chat/agent_context.hpp"
#include "domain/ckg/ckg_retrieval_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace corvo::ckg {

class CKGService {
public:
    virtual ~CKGService() = default;
    // The snippets relevant to `user_query` in the project; a failure is its display text.
    virtual boost::asio::awaitable<std::expected<RetrieveRelevantSnippetResponse, std::string>> chat_retrieve(
        chat::AgentContext context, std::string project_id, std::string user_query) = 0;
};

// Until the graph service is built: every retrieval finds nothing.
class UnavailableCKGService final : public CKGService {
public:
    boost::asio::awaitable<std::expected<RetrieveRelevantSnippetResponse, std::string>> chat_retrieve(
        chat::AgentContext context, std::string project_id, std::string user_query) override;
};

}  // namespace corvo::ckg
