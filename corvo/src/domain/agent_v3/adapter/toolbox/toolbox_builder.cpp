#include "domain/agent_v3/adapter/toolbox/toolbox_builder.hpp"

#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"
#include "domain/agent_v3/tools/aliased_tool.hpp"

#include <algorithm>

namespace corvo::agent_v3::adapter {

namespace ft = framework::tool;

namespace {

bool holds(const std::vector<toolcall::ToolName>& list, toolcall::ToolName code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

std::expected<void, std::string> add_at(ft::ToolBox& box, SharedTool tool, std::string_view where) {
    auto added = add_tool(box, std::move(tool));
    if (!added) return std::unexpected(std::string(where) + ": " + added.error().text());
    return {};
}

std::expected<SharedTool, std::string> catalogue_tool(toolcall::ToolName code, const tools::ToolCreationInput& input) {
    const tools::ToolCatalogueItem* item = tools::find_v3_tool(code);
    if (!item) return std::unexpected(std::string(toolcall::tool_name_as_str(code)) + " is not available in this build");
    auto made = item->create(input);
    if (!made) return std::unexpected(std::move(made.error()));
    if (!*made) return std::unexpected(std::string(toolcall::tool_name_as_str(code)) + ": no tool");
    return std::move(*made);
}

}  // namespace

std::expected<void, ft::ToolError> add_tool(ft::ToolBox& box, SharedTool tool) { return box.add_tool(std::move(tool)); }

std::expected<void, ft::ToolError> add_boxed_tool(ft::ToolBox& box, std::unique_ptr<ft::Tool> tool) {
    return add_tool(box, SharedTool(std::move(tool)));
}

toolcall::ToolName tool_code_of(const ft::Tool& tool) {
    if (const auto* bridged = dynamic_cast<const V3ToolAdapter*>(&tool)) return bridged->definition().tool;
    return toolcall::parse_tool_name(tool.name());
}

std::expected<ft::ToolBox, std::string> assemble_toolbox(const std::vector<SharedTool>& base,
                                                         const std::vector<toolcall::ToolName>& excluded,
                                                         const std::vector<toolcall::ToolName>& replaced,
                                                         const std::vector<SharedTool>& substitutes) {
    ft::ToolBox box;
    std::size_t next = 0;
    for (const auto& tool : base) {
        const toolcall::ToolName code = tool_code_of(*tool);
        if (holds(excluded, code)) continue;
        if (holds(replaced, code)) {
            if (next < substitutes.size()) {
                auto added = add_at(box, substitutes[next++], "Failed to add direct insert tool");
                if (!added) return std::unexpected(added.error());
            }
            continue;
        }
        auto added = add_at(box, tool, "Failed to add tool");
        if (!added) return std::unexpected(added.error());
    }
    for (; next < substitutes.size(); ++next) {
        auto added = add_at(box, substitutes[next], "Failed to add additional tool");
        if (!added) return std::unexpected(added.error());
    }
    return box;
}

ToolboxBuilder& ToolboxBuilder::with_direct_insert(toolcall::ToolName kind) {
    direct_insert_kinds_.push_back(kind);
    return *this;
}

ToolboxBuilder& ToolboxBuilder::with_additional_tool(std::unique_ptr<ft::Tool> tool) {
    additional_tools_.push_back(SharedTool(std::move(tool)));
    return *this;
}

ToolboxBuilder& ToolboxBuilder::with_additional_tool(SharedTool tool) {
    additional_tools_.push_back(std::move(tool));
    return *this;
}

boost::asio::awaitable<workflow::Created<std::shared_ptr<ft::ToolBox>>> ToolboxBuilder::build() {
    auto base = co_await config_->tools(env_, builder_flag);
    auto box = assemble_toolbox(base, excluded_kinds, direct_insert_kinds_, additional_tools_);
    if (!box) co_return std::unexpected(AgentV3Error::creation(std::move(box.error())));
    co_return std::make_shared<ft::ToolBox>(std::move(*box));
}

ToolBoxAdapterBuilder& ToolBoxAdapterBuilder::excluded_codes(std::vector<toolcall::ToolName> codes) {
    excluded_ = std::move(codes);
    return *this;
}

ToolBoxAdapterBuilder& ToolBoxAdapterBuilder::replaced_codes(std::vector<toolcall::ToolName> codes) {
    replaced_ = std::move(codes);
    return *this;
}

ToolBoxAdapterBuilder& ToolBoxAdapterBuilder::direct_tools(std::vector<SharedTool> tools) {
    direct_ = std::move(tools);
    return *this;
}

boost::asio::awaitable<workflow::Created<std::shared_ptr<ft::ToolBox>>> ToolBoxAdapterBuilder::build(
    V2RunTaskConfig run_config) {
    (void)run_config;
    auto base = co_await config_->tools(env_, false);
    auto box = assemble_toolbox(base, excluded_, replaced_, direct_);
    if (!box) co_return std::unexpected(AgentV3Error::creation(std::move(box.error())));
    co_return std::make_shared<ft::ToolBox>(std::move(*box));
}

std::expected<SharedTool, std::string> write_to_file_variant_tool(const tools::ToolCreationInput& input) {
    return catalogue_tool(toolcall::ToolName::write_to_file, input);
}

std::expected<SharedTool, std::string> write_to_document_tool(const tools::ToolCreationInput& input) {
    auto tool = catalogue_tool(toolcall::ToolName::write_to_product_document, input);
    if (!tool) return std::unexpected(std::move(tool.error()));
    return tools::with_alias(std::move(*tool), "write_to_document");
}

}  // namespace corvo::agent_v3::adapter
