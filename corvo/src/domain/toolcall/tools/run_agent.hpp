#pragma once
// `run_agent`: resolves the built-in sub-agent the model names and tells the model it will take
// the instruction; the agent itself is run by the turn, not here.

#include "domain/toolcall/base_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <string>

namespace corvo::toolcall::run_agent {

struct RunAgentParams {
    std::string agent_id;
    std::string args;
};
CORVO_JSON_RECORD(RunAgentParams, (), (agent_id, args))

struct RunAgentResult {
    std::string agent_name;
};
CORVO_JSON_RECORD(RunAgentResult, (), (agent_name))

// RunAgentParams { agent_id: "a", args: "b" }, quotes and backslashes escaped.
std::string debug_text(const RunAgentParams& params);

}  // namespace corvo::toolcall::run_agent

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::run_agent::RunAgentParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::run_agent::RunAgentResult);

namespace corvo::toolcall {

class RunAgentTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
