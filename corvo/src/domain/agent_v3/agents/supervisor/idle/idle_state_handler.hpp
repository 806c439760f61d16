#pragma once
// The node that opens every supervisor run: the request's plan mode (when the supervisor follows
// it) and the workspace code context for the prompt.

#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "framework/graph/node_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace corvo::agent_v3::supervisor {

// The code context text for the prompt, or the error's text.
using CodeContextResult = std::expected<std::string, std::string>;
using CodeContextRetrieval = std::function<boost::asio::awaitable<CodeContextResult>(
    GenTaskContext request, std::string task_id, chat::AgentContext chat, std::shared_ptr<ckg::CKGService> ckg)>;

// The workspace code context: a "#Workspace" section with the snippets the code knowledge graph
// finds for the user's query; "code context retrieval error: " and the cause on failure.
boost::asio::awaitable<CodeContextResult> retrieve_code_context(GenTaskContext request, std::string task_id,
                                                                chat::AgentContext chat,
                                                                std::shared_ptr<ckg::CKGService> ckg);

// Reads the run configuration (V2RunTaskConfig) and the CKGService (a std::shared_ptr global) from
// the run's registry chain; a registry without the service fails the node with the lookup's text.
class IdleStateHandler final : public framework::graph::Handler<framework::graph::NoValue, framework::graph::NoValue> {
public:
    explicit IdleStateHandler(CodeContextRetrieval retrieve = retrieve_code_context) : retrieve_(std::move(retrieve)) {}

    std::string_view name() const override;
    boost::asio::awaitable<framework::graph::Outcome<framework::graph::NoValue>> handle(
        framework::graph::NoValue input, framework::graph::SharedRunContext context,
        framework::graph::AgentExecution& execution) const override;

private:
    CodeContextRetrieval retrieve_;
};

}  // namespace corvo::agent_v3::supervisor
