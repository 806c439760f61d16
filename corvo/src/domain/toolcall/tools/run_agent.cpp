/*
 * Looks up a built-in agent by id and reports whether it exists, without starting it. An unknown
 * id is a finished result with failed status, not a tool error; only undecodable params are an
 * error. The result keeps the agent's name, and the text for the model is built from that name or,
 * on failure, from the id in the params.
 */
#include "domain/toolcall/tools/run_agent.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"

#include "corvo/base/log.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::run_agent::RunAgentParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::run_agent::RunAgentResult);

namespace corvo::toolcall {

namespace bj = boost::json;

namespace run_agent {

namespace {
// Escapes quotes and backslashes only: a"b becomes "a\"b", while line breaks pass through as they
// are.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}
}  // namespace

std::string debug_text(const RunAgentParams& params) {
    std::string out = "RunAgentParams { agent_id: ";
    append_quoted(out, params.agent_id);
    out += ", args: ";
    append_quoted(out, params.args);
    out += " }";
    return out;
}

}  // namespace run_agent

using RunAgentToolParams = run_agent::RunAgentParams;
using run_agent::RunAgentResult;

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> RunAgentTool::call(SharedToolcallContext, std::string,
                                                                                   bj::value params) {
    auto p = deserialize_tool_params<RunAgentToolParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    CORVO_LOG_INFO("[RunAgent] run_agent called with params: {}", run_agent::debug_text(*p));
    // Null when no built-in agent has this id; agent_name then stays empty, but the data keeps its
    // shape.
    const auto* found = agent::find_builtin_agent(p->agent_id);
    RunAgentResult data;
    if (found) data.agent_name = found->agent.name;
    auto result = found ? make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data))
                        : make_toolcall_result(ToolcallStatus::failed, "Agent Not Found", json::encode(data));
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::string> RunAgentTool::format_result(SharedToolcallContext, bj::value params,
                                                                ToolcallResult result) {
    // The id is read from the params again because the result carries only the agent's name.
    // Params that don't decode leave the id blank in the message.
    auto p = json::from_value<RunAgentToolParams>(params);
    if (result.status == ToolcallStatus::failed)
        co_return "Sub agent not found for id " + (p ? p->agent_id : std::string()) +
            ", please check the agent name carefully.";
    auto data = json::from_value<RunAgentResult>(result.data);
    co_return "Sub Agent " + (data ? data->agent_name : std::string()) + " is Going to process the instruction.";
}

}  // namespace corvo::toolcall
