#pragma once
// The v3 agents' Knowledge tool: lists the workspace's knowledges or gives one in full by its
// exact title; its definition advertises the titles it can give.

#include "domain/agent_v3/tools/tool_support.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/skill/knowledge_loader.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::tools {

inline constexpr std::string_view no_knowledges_description =
    "Get available knowledges from the workspace. No knowledges are available in the current workspace.";

// What one Knowledge call reads of its run.
class KnowledgeEnvironment {
public:
    virtual ~KnowledgeEnvironment() = default;
    // The agent context's workspace folders (none or an empty list: no workspace).
    virtual std::optional<std::vector<std::string>> workspace_folders() const = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<skill::KnowledgeEntry>, std::string>> load() = 0;
};

// Nothing when the tool context holds no run configuration.
using KnowledgeEnvironmentFactory =
    std::function<std::shared_ptr<KnowledgeEnvironment>(const framework::tool::ToolContext&)>;

// One entry as the listings show it: "<knowledge>\n<title>\n...</path>\n</knowledge>\n".
std::string knowledge_block(const skill::KnowledgeEntry& entry);
// "<available_knowledges>\n", the blocks, "</available_knowledges>".
std::string available_knowledges_text(const std::vector<skill::KnowledgeEntry>& entries);
// The local description for a non-empty list.
std::string local_knowledge_description(const std::vector<skill::KnowledgeEntry>& entries);

using KnowledgeOutput = framework::tool::ToolcallResult<KnowledgeResult>;

class KnowledgeTool final : public framework::tool::TypedTool<KnowledgeParams, KnowledgeOutput> {
public:
    KnowledgeTool(RemoteToolDefinitions remote, KnowledgeEnvironmentFactory environment)
        : remote_(std::move(remote)), environment_(std::move(environment)) {}

    std::string name() const override { return std::string(knowledge_tool_name); }
    std::string description() const override { return std::string(knowledge_tool_description); }
    boost::json::value parameters() const override { return knowledge_parameters(); }

    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext context) const override;

    // Failures are RawErrors with the texts the model is shown.
    boost::asio::awaitable<std::expected<KnowledgeOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<KnowledgeParams> params) const override;

    // "**Knowledge Path:** <path>\n\n<detail>" when the path is set, else the detail.
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<KnowledgeParams> params,
        KnowledgeOutput output) const override;

private:
    boost::asio::awaitable<std::vector<skill::KnowledgeEntry>> listed(framework::tool::ToolContext context) const;

    RemoteToolDefinitions remote_;
    KnowledgeEnvironmentFactory environment_;
};

std::shared_ptr<framework::tool::Tool> create_knowledge_tool(RemoteToolDefinitions remote,
                                                              KnowledgeEnvironmentFactory environment);

}  // namespace corvo::agent_v3::tools
