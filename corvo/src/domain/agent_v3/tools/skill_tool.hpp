#pragma once
// The v3 agents' Skill tool: offers the skills of the request in its definition, lists them when
// called without a name, and gives one skill's path and instructions by its exact name.

#include "domain/agent_v3/tools/tool_support.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/skill/skill_listing.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::tools {

inline constexpr std::string_view skill_name_description = R"(The skill name (no arguments). E.g., "pdf" or "xlsx")";

// The local description's fixed opening, before the listed skills.
std::string_view skill_tool_preamble();
// "<skill>\n<name>\n...\n</name>\n<description>\n...\n</description>\n</skill>\n" per listed skill.
std::string skill_blocks(const std::vector<skill::Skill>& skills, const std::set<std::string, std::less<>>& mentioned);
// The names the user mentioned as slash commands in the current message.
std::set<std::string, std::less<>> mentioned_skill_names(const chat::AgentContext& context);

using SkillOutput = framework::tool::ToolcallResult<SkillResult>;

class SkillTool final : public framework::tool::TypedTool<SkillParams, SkillOutput> {
public:
    SkillTool(RemoteToolDefinitions remote, skill::SkillListingServices services)
        : remote_(std::move(remote)), services_(std::move(services)) {}

    std::string name() const override { return std::string(skill_tool_name); }
    std::string description() const override { return std::string(skill_tool_description); }
    boost::json::value parameters() const override { return skill_parameters(skill_name_description); }

    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext context) const override;

    // Failures are RawErrors with the texts the model is shown.
    boost::asio::awaitable<std::expected<SkillOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<SkillParams> params) const override;

    // "**Skill Path:** <path>\n\n<detail>" when the path is set, else the detail.
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<SkillParams> params, SkillOutput output) const override;

private:
    RemoteToolDefinitions remote_;
    skill::SkillListingServices services_;
};

// The tool over the run configuration's agent context; without an IDE in `services` it asks the
// request's IDE connection.
std::shared_ptr<framework::tool::Tool> create_skill_tool(RemoteToolDefinitions remote,
                                                          skill::SkillListingServices services);

}  // namespace corvo::agent_v3::tools
