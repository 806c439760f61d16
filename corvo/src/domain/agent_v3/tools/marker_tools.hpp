#pragma once
// The v3 agents' marker tools: CompactFake (a compaction summary, read by the history saving) and
// NotifyUser (a message and files for the user, read by the plan dispatch and the turn context).
// Their own run does nothing but answer an empty success, so the call protocol stays complete.

#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/records/toolcall/toolcall_error.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::tools {

inline constexpr std::string_view notify_user_tool_name = "NotifyUser";

CORVO_TOOL_PARAMS(NotifyUserParams, "corvo::domain::agent_v3::tools::notify_user::NotifyUserParams")

using CompactFakeOutput = framework::tool::ToolcallResult<CompactFakeResult>;
using NotifyUserOutput = framework::tool::ToolcallResult<NotifyUserResult>;

class CompactFakeTool final : public framework::tool::TypedTool<CompactFakeParams, CompactFakeOutput> {
public:
    CompactFakeTool(std::string description, boost::json::value parameters)
        : description_(std::move(description)), parameters_(std::move(parameters)) {}

    std::string name() const override { return std::string(compact_fake_tool_name); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }

    boost::asio::awaitable<std::expected<CompactFakeOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<CompactFakeParams> params) const override;
    // "" whatever the result.
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<CompactFakeParams> params,
        CompactFakeOutput output) const override;

private:
    std::string description_;
    boost::json::value parameters_;
};

class NotifyUserTool final : public framework::tool::TypedTool<NotifyUserParams, NotifyUserOutput> {
public:
    NotifyUserTool(std::string description, boost::json::value parameters)
        : description_(std::move(description)), parameters_(std::move(parameters)) {}

    std::string name() const override { return std::string(notify_user_tool_name); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }

    boost::asio::awaitable<std::expected<NotifyUserOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<NotifyUserParams> params) const override;
    // "" whatever the result.
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<NotifyUserParams> params,
        NotifyUserOutput output) const override;

private:
    std::string description_;
    boost::json::value parameters_;
};

// The tools with the built-in description and schema of their names.
std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_compact_fake_tool();
std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_notify_user_tool();

}  // namespace corvo::agent_v3::tools
