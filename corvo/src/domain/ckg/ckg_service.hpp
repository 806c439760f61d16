#pragma once
// The code knowledge graph service as the library uses it: the retrieval started beside each new
// message (the turn only waits for its end) and the life cycle of the client's connection.

#include "domain/records/chat/agent_context.hpp"
#include "domain/ckg/ckg_retrieval_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace corvo::ckg {

class CKGService {
public:
    virtual ~CKGService() = default;
    // The snippets relevant to `user_query` in the project; a failure is its display text.
    virtual boost::asio::awaitable<std::expected<RetrieveRelevantSnippetResponse, std::string>> chat_retrieve(
        chat::AgentContext context, std::string project_id, std::string user_query) = 0;
    // Connects the process-wide client to the service; a failed connection is only logged.
    virtual boost::asio::awaitable<void> create_client();
    // Records the service's new port and connects there; a failed connection is only logged.
    virtual boost::asio::awaitable<void> update_port(std::uint32_t port);
};

// Until the graph service is built: every retrieval finds nothing, nothing is connected.
class UnavailableCKGService final : public CKGService {
public:
    boost::asio::awaitable<std::expected<RetrieveRelevantSnippetResponse, std::string>> chat_retrieve(
        chat::AgentContext context, std::string project_id, std::string user_query) override;
};

// Over the process-wide client (`shared_ckg_client`): its connection at the configured host and
// port. The retrieval of relevant snippets is not carried over the client yet and finds nothing.
class CKGServiceImpl final : public CKGService {
public:
    boost::asio::awaitable<std::expected<RetrieveRelevantSnippetResponse, std::string>> chat_retrieve(
        chat::AgentContext context, std::string project_id, std::string user_query) override;
    boost::asio::awaitable<void> create_client() override;
    boost::asio::awaitable<void> update_port(std::uint32_t port) override;
};

}  // namespace corvo::ckg
