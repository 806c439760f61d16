/*
 * Declares two tools with the same two-step shape: `call` yields a JSON result, and
 * `format_result` makes the model's text from it later. The two LLM records are the typed form of
 * that tool's params and result, and both steps convert them from or to JSON. Keep their members
 * in line with the CORVO_JSON_RECORD lists.
 */
#pragma once
// Tools that read what the user configured in the IDE for the project's code: the Stripe keys and
// products, and the model providers. Secret keys never reach a result or a text for the model.

#include "domain/toolcall/base_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvo::toolcall {

struct GetLLMConfigParams {
    // Unset means the whole known list is checked; an empty list means nothing is.
    std::optional<std::vector<std::string>> required_providers;
};
CORVO_JSON_RECORD(GetLLMConfigParams, (), (required_providers))

struct GetLLMConfigResponse {
    // Empty when no checked provider is missing, which the text reports as all configured.
    std::vector<std::string> unconfigured_providers;
};
CORVO_JSON_RECORD(GetLLMConfigResponse, (), (unconfigured_providers))

class StripeGetConfigTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

// Its `format_result` needs the context and the params as well as the result, since it queries the
// IDE again.
class GetLLMConfigTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall

// The matching CORVO_JSON_RECORD_INSTANTIATE lines are in config_tools.cpp.
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::GetLLMConfigParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::GetLLMConfigResponse);
