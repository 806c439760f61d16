#include "domain/agent_v3/agents/supervisor/call_tool/tool_call_handler.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;

std::string_view ToolCallHandler::name() const { return node_name::supervisor_call_tool; }

boost::asio::awaitable<fg::Outcome<ToolCallHandlerResult>> ToolCallHandler::handle(CallTool input,
                                                                                  fg::SharedRunContext context,
                                                                                  fg::AgentExecution& execution) const {
    if (input.tool_calls.empty()) {
        // Nothing to run: the run goes on with the next pending call or a new model turn.
        CORVO_LOG_ERROR("supervisor tool call without tool calls, nothing to run");
        co_return ToolCallHandlerResult(tool_call_handler_result::RePlan{std::move(input)});
    }
    fg::Outcome<ToolCallHandlerResult> result = co_await step_->handle(std::move(input), std::move(context), execution);
    co_return result;
}

}  // namespace corvo::agent_v3::supervisor
