#pragma once
// The function definitions a turn offers a model driven with native function calling: the turn's
// tools without the tools native mode does not offer, built by the tool-call service, with the
// estimated token cost of the definitions.

#include "domain/records/adapter/llm_raw_chat_request.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/task/task_exec_error.hpp"
#include "domain/toolcall/toolcall_service.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::plan {

struct NativeFunctionTools {
    std::optional<std::vector<toolcall::LlmTool>> definitions;  // absent when native mode is off
    std::map<std::string, std::pair<std::string, std::string>> mcp_tools;
    std::map<std::string, std::pair<std::string, std::string>> agent_tools;
    std::int32_t token_estimate = 0;
};

// Whether `finish` and `response_to_user` stay offered to the model; by default the model's own
// configuration switch (`native_keep_finish_tool`).
using KeepFinishTools = std::function<boost::asio::awaitable<bool>(const model::CustomModel&)>;

struct NativeToolInputs {
    bool native_function_call = false;
    std::vector<toolcall::SharedTool> tools;
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    model::CustomModel model;
    // The MCP servers whose tools join the definitions.
    std::optional<std::vector<toolcall::AgentExtension>> mcp_servers;
    std::shared_ptr<toolcall::ToolcallService> service;
    toolcall::SchemaCleaner clean;
    std::shared_ptr<toolcall::ModelConfigReader> model_config;
    KeepFinishTools keep_finish;
};

// Fails with `McpToolNameTooLong` for the first definition whose name begins with "mcp_" and is
// longer than 64 bytes; a definition the tool-call service cannot build fails with `SystemError`.
boost::asio::awaitable<std::expected<NativeFunctionTools, task::TaskExecError>> prepare_native_function_tools(
    NativeToolInputs inputs);

// The definitions as a model request carries them (an absent description is empty).
std::vector<adapter::LLMRawChatTool> raw_chat_tools(const std::vector<toolcall::LlmTool>& definitions);

// A definition's cost: its JSON text's length in bytes / 3.3, rounded up, clamped to 32 bits.
std::int32_t definition_token_cost(const toolcall::LlmTool& definition);

}  // namespace corvo::plan
