#pragma once
// The v3 tools that front a legacy snake_case tool: SearchCodebase, TodoWrite and OpenPreview.
// Each hands its arguments to the legacy tool as JSON with the legacy context of the call, reads
// the legacy result back as a ToolcallResult and lets the legacy tool write the model's text.
// Description and schema are those of the legacy tool's definition.

#include "domain/agent_v3/tools/legacy_tool_context.hpp"
#include "domain/agent_v3/tools/tool_support.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::tools {

// The parts every front shares: the legacy run, the definitions, the legacy result text.
class LegacyFront {
public:
    LegacyFront(std::string name, LegacyToolRun legacy, RemoteToolDefinitions remote);

    std::string description() const;
    boost::json::value parameters() const;
    // The remote definitions, else one plain definition of the legacy description and schema.
    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> front_definitions(
        framework::tool::ToolContext context) const;
    // The legacy run of the parameters, its result read as `Output`.
    template <class Output>
    boost::asio::awaitable<std::expected<Output, framework::tool::ToolError>> run(framework::tool::ToolContext context,
                                                                                  boost::json::value params) const {
        return legacy_.call<decltype(Output::data)>(std::move(context), std::move(params));
    }
    // The legacy tool's text for the result, as a JSON string.
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format(
        framework::tool::ToolContext context, boost::json::value params, toolcall::ToolcallResult result) const;

private:
    std::string name_;
    LegacyToolRun legacy_;
    RemoteToolDefinitions remote_;
};

// A front over its legacy tool: absent arguments go as the defaults of `P`; a legacy result that
// does not read as `Output` fails with the decoder's message.
template <class P, class Output>
class LegacyFrontTool : public framework::tool::TypedTool<P, Output> {
public:
    LegacyFrontTool(std::string_view name, LegacyToolRun legacy, RemoteToolDefinitions remote)
        : front_(std::string(name), std::move(legacy), std::move(remote)), name_(name) {}

    std::string name() const override { return name_; }
    std::string description() const override { return front_.description(); }
    boost::json::value parameters() const override { return front_.parameters(); }
    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext context) const override {
        return front_.front_definitions(std::move(context));
    }
    boost::asio::awaitable<std::expected<Output, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<P> params) const override;
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<P> params, Output output) const override;

protected:
    // The arguments the legacy tool writes its text for: by default those given, or the defaults.
    virtual boost::json::value written_params(const std::optional<P>& params) const {
        return json::encode(params.value_or(P()));
    }
    const LegacyFront& front() const { return front_; }

private:
    LegacyFront front_;
    std::string name_;
};

using SearchCodebaseOutput = toolcall::ToolcallResult;

class SearchCodebaseTool final : public LegacyFrontTool<toolcall::SearchCodebaseParams, SearchCodebaseOutput> {
public:
    SearchCodebaseTool(LegacyToolRun legacy, RemoteToolDefinitions remote)
        : LegacyFrontTool(search_codebase_tool_name, std::move(legacy), std::move(remote)) {}

protected:
    // Absent arguments are written as null.
    boost::json::value written_params(const std::optional<toolcall::SearchCodebaseParams>& params) const override;
};

using TodoWriteOutput = framework::tool::ToolcallResult<TodoWriteResult>;

class TodoWriteTool final : public LegacyFrontTool<toolcall::TodoWriteParams, TodoWriteOutput> {
public:
    TodoWriteTool(LegacyToolRun legacy, RemoteToolDefinitions remote)
        : LegacyFrontTool(todo_write_tool_name, std::move(legacy), std::move(remote)) {}
};

using OpenPreviewOutput = toolcall::ToolcallResult;

class OpenPreviewTool final : public LegacyFrontTool<toolcall::OpenPreviewParams, OpenPreviewOutput> {
public:
    OpenPreviewTool(LegacyToolRun legacy, RemoteToolDefinitions remote)
        : LegacyFrontTool(open_preview_tool_name, std::move(legacy), std::move(remote)) {}
};

// The fronts over the legacy tools of the same work (search_codebase, todo_write, open_preview).
std::shared_ptr<framework::tool::Tool> create_search_codebase_tool(LegacyToolRun legacy, RemoteToolDefinitions remote);
std::shared_ptr<framework::tool::Tool> create_todo_write_tool(LegacyToolRun legacy, RemoteToolDefinitions remote);
std::shared_ptr<framework::tool::Tool> create_open_preview_tool(LegacyToolRun legacy, RemoteToolDefinitions remote);

}  // namespace corvo::agent_v3::tools
