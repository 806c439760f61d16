#include "domain/plan/native_function_tools.hpp"

#include "domain/apply/apply_model_call.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvo::plan {

namespace {

using toolcall::ToolName;

constexpr std::size_t max_mcp_function_name = 64;

bool default_keep_finish(const model::CustomModel& model) {
    return model.function_extra_config && model.function_extra_config->native_keep_finish_tool.value_or(false);
}

}  // namespace

std::vector<adapter::LLMRawChatTool> raw_chat_tools(const std::vector<toolcall::LlmTool>& definitions) {
    std::vector<adapter::LLMRawChatTool> out;
    out.reserve(definitions.size());
    for (const auto& d : definitions) {
        adapter::LLMRawChatTool tool;
        tool.type = d.type_;
        tool.function.name = d.function.name;
        tool.function.description = d.function.description.value_or("");
        tool.function.parameters = adapter::tool_schema_text(d.function.parameters);
        tool.cache_control = d.cache_control;
        out.push_back(std::move(tool));
    }
    return out;
}

std::int32_t definition_token_cost(const toolcall::LlmTool& definition) {
    std::size_t bytes = 0;
    try {
        bytes = json::to_text(json::encode(definition)).size();
    } catch (const std::exception&) {
        return 0;
    }
    const double tokens = std::ceil(static_cast<double>(bytes) / 3.3);
    if (tokens >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(tokens);
}

boost::asio::awaitable<std::expected<NativeFunctionTools, task::TaskExecError>> prepare_native_function_tools(
    NativeToolInputs inputs) {
    NativeFunctionTools out;
    if (!inputs.native_function_call) co_return out;

    auto tools = inputs.tools;
    bool keep_finish = base::read_env(base::env::force_native_keep_finish_tool).as_bool();
    if (!keep_finish)
        keep_finish = inputs.keep_finish ? co_await inputs.keep_finish(inputs.model) : default_keep_finish(inputs.model);
    std::erase_if(tools, [keep_finish](const toolcall::SharedTool& t) {
        const auto name = t->definition().tool;
        if (name == ToolName::run_mcp || name == ToolName::run_agent) return true;
        return !keep_finish && (name == ToolName::finish || name == ToolName::response_to_user);
    });

    if (!inputs.service) co_return std::unexpected(task::TaskExecError::system("the tool-call service is missing"));
    auto collect = inputs.service->get_tool_collect_by_tools(std::move(tools));
    if (!collect) co_return std::unexpected(task::TaskExecError::system(collect.error().display()));
    const auto function = apply::selection_code_for_agent(inputs.agent_type);
    toolcall::ToolPromptSelection selection;
    selection.prompt_config = std::string(model::raw_chat_function_wire_name(function));
    auto list = co_await toolcall::build_llm_tool_list(std::move(*collect), std::move(selection),
                                                       std::move(inputs.model), std::move(inputs.mcp_servers), std::nullopt,
                                                       std::move(inputs.clean), std::move(inputs.model_config));
    for (const auto& definition : list.tools) {
        const auto& name = definition.function.name;
        if (name.starts_with("mcp_") && name.size() > max_mcp_function_name)
            co_return std::unexpected(task::TaskExecError::of(task::TaskExecError::Kind::McpToolNameTooLong, name));
    }
    std::int64_t total = 0;
    for (const auto& definition : list.tools) total += definition_token_cost(definition);
    out.token_estimate = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(total, 0, std::numeric_limits<std::int32_t>::max()));
    out.definitions = std::move(list.tools);
    out.mcp_tools = std::move(list.mcp_tools);
    out.agent_tools = std::move(list.agent_tools);
    co_return out;
}

}  // namespace corvo::plan
