#pragma once
// The node that opens every supervisor run: the request's plan mode (when the supervisor follows
// it) and the workspace code context for the prompt.

#include "domain/agent_v3/service/code_context/code_context.hpp"
#include "framework/graph/node_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace corvo::agent_v3::supervisor {

using CodeContextRetrieval =
    std::function<boost::asio::awaitable<CodeContextOutcome>(std::string task_id, CodeContextHandles handles)>;

// Reads the run configuration (V2RunTaskConfig), the turn's chat context and the CKGService (a
// std::shared_ptr global) from the run's registry chain; a registry without the service fails the
// node with the lookup's text. The code context found becomes the run's knowledge-graph variables.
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
