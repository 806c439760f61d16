#pragma once
// The supervisor's single tool call: run exactly as a sub-agent runs it, through the sub-agent's
// call-tool handler, whose result (the next route with it) is returned unchanged.

#include "domain/agent_v3/types/node_records.hpp"
#include "framework/graph/node_handler.hpp"

#include <memory>

namespace corvo::agent_v3::supervisor {

using CallToolStep = framework::graph::Handler<CallTool, ToolCallHandlerResult>;

class ToolCallHandler final : public CallToolStep {
public:
    explicit ToolCallHandler(std::shared_ptr<const CallToolStep> step) : step_(std::move(step)) {}

    std::string_view name() const override;
    boost::asio::awaitable<framework::graph::Outcome<ToolCallHandlerResult>> handle(
        CallTool input, framework::graph::SharedRunContext context,
        framework::graph::AgentExecution& execution) const override;

private:
    std::shared_ptr<const CallToolStep> step_;
};

}  // namespace corvo::agent_v3::supervisor
