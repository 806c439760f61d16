#pragma once
// The frame of a v3 file tool: its name, description and schema, the per-call environment and the
// prompt set's definitions.

#include "domain/agent_v3/tools/file_tool_frame.hpp"
#include "domain/agent_v3/tools/tool_support.hpp"
#include "framework/tool/typed_tool.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::agent_v3::tools {

// The definitions of a file tool: the model's prompt set's, else one plain definition.
boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> file_tool_definitions(
    RemoteToolDefinitions remote, framework::tool::ToolContext context, std::string name,
    std::string description, boost::json::value parameters);

template <class Params, class Output>
class FileTool : public framework::tool::TypedTool<Params, Output> {
public:
    FileTool(std::string_view name, std::string description, boost::json::value parameters,
             FileToolEnvironmentFactory environment, RemoteToolDefinitions remote)
        : name_(name), description_(std::move(description)), parameters_(std::move(parameters)),
          environment_(std::move(environment)), remote_(std::move(remote)) {}

    std::string name() const override { return std::string(name_); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }
    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext context) const override {
        co_return co_await file_tool_definitions(remote_, std::move(context), name(), description_, parameters_);
    }

protected:
    std::string_view name_;
    std::string description_;
    boost::json::value parameters_;
    FileToolEnvironmentFactory environment_;
    RemoteToolDefinitions remote_;
};

}  // namespace corvo::agent_v3::tools
