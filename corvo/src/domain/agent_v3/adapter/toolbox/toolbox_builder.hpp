#pragma once
// Assembles an agent's tool box from the agent record's tool list: tools left out by tool name,
// chosen tools whose place the next substitute takes, and substitutes appended at the end. Two
// forms share the walk: the builder the VOND configurations use and the adapter the coding and
// requirement agents use. A failed addition is an error naming where it happened.

#include "domain/agent_v3/tools/tool_catalogue.hpp"
#include "domain/agent_v3/workflow/agent_builder_config.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "framework/tool/tool_box.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::adapter {

using SharedTool = std::shared_ptr<framework::tool::Tool>;

// Adds the tool under its name, then each alias; the first taken name fails.
std::expected<void, framework::tool::ToolError> add_tool(framework::tool::ToolBox& box, SharedTool tool);
std::expected<void, framework::tool::ToolError> add_boxed_tool(framework::tool::ToolBox& box,
                                                               std::unique_ptr<framework::tool::Tool> tool);

// The tool-name code of a tool: its definition's for a bridged tool, else its name's (unknown for
// a name outside the table).
toolcall::ToolName tool_code_of(const framework::tool::Tool& tool);

// The walk over `base`: excluded codes dropped; replaced codes dropped, each taking the next
// unused substitute when one remains; then every unused substitute appended. Exclusion is tested
// first. Errors: "Failed to add tool: ", "Failed to add direct insert tool: " or "Failed to add
// additional tool: " followed by the tool error.
std::expected<framework::tool::ToolBox, std::string> assemble_toolbox(const std::vector<SharedTool>& base,
                                                                      const std::vector<toolcall::ToolName>& excluded,
                                                                      const std::vector<toolcall::ToolName>& replaced,
                                                                      const std::vector<SharedTool>& substitutes);

class ToolboxBuilder {
public:
    ToolboxBuilder(workflow::SharedAgentBuilderConfig config, std::shared_ptr<const workflow::AgentEnvironment> env)
        : config_(std::move(config)), env_(std::move(env)) {}

    std::vector<toolcall::ToolName> excluded_kinds;
    bool builder_flag = false;

    ToolboxBuilder& with_direct_insert(toolcall::ToolName kind);
    ToolboxBuilder& with_additional_tool(std::unique_ptr<framework::tool::Tool> tool);
    ToolboxBuilder& with_additional_tool(SharedTool tool);

    // Queries the configuration's tool list with `builder_flag`, then walks it.
    // The builder must outlive the await (a local awaited in place).
    boost::asio::awaitable<workflow::Created<std::shared_ptr<framework::tool::ToolBox>>> build();

private:
    workflow::SharedAgentBuilderConfig config_;
    std::shared_ptr<const workflow::AgentEnvironment> env_;
    std::vector<toolcall::ToolName> direct_insert_kinds_;
    std::vector<SharedTool> additional_tools_;
};

// The adapter form: base tools from the configuration, excluded and replaced codes, direct tools.
class ToolBoxAdapterBuilder {
public:
    ToolBoxAdapterBuilder(workflow::SharedAgentBuilderConfig config, std::shared_ptr<const workflow::AgentEnvironment> env)
        : config_(std::move(config)), env_(std::move(env)) {}

    ToolBoxAdapterBuilder& excluded_codes(std::vector<toolcall::ToolName> codes);
    ToolBoxAdapterBuilder& replaced_codes(std::vector<toolcall::ToolName> codes);
    ToolBoxAdapterBuilder& direct_tools(std::vector<SharedTool> tools);

    boost::asio::awaitable<workflow::Created<std::shared_ptr<framework::tool::ToolBox>>> build(
        V2RunTaskConfig run_config);

private:
    workflow::SharedAgentBuilderConfig config_;
    std::shared_ptr<const workflow::AgentEnvironment> env_;
    std::vector<toolcall::ToolName> excluded_;
    std::vector<toolcall::ToolName> replaced_;
    std::vector<SharedTool> direct_;
};

// The substitute write tools, made by the v3 tool catalogue over `input`: "write_to_file", and
// "write_to_product_document" also answering "write_to_document"; the catalogue's error when it
// cannot make them (e.g. services without the tool registry or the legacy contexts).
std::expected<SharedTool, std::string> write_to_file_variant_tool(const tools::ToolCreationInput& input);
std::expected<SharedTool, std::string> write_to_document_tool(const tools::ToolCreationInput& input);

}  // namespace corvo::agent_v3::adapter
