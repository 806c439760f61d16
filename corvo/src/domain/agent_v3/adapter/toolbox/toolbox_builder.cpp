#include "domain/agent_v3/adapter/toolbox/toolbox_builder.hpp"

#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"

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

std::expected<SharedTool, std::string> write_variant(toolcall::ToolName code, std::string_view key,
                                                     std::optional<std::string> alias) {
    auto definition = toolcall::new_tool_definition(code, key, false, 1);
    if (!definition) return std::unexpected(definition.error().display());
    definition->result_template = "Wrote to file: {{- file_path -}}, rewrite: {{- rewrite -}}";
    auto tool = std::make_shared<toolcall::WriteToFileStreamTool>(std::move(*definition),
                                                                  code == toolcall::ToolName::write_to_file);
    return std::make_shared<V3ToolAdapter>(std::move(tool), std::move(alias));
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

std::expected<SharedTool, std::string> write_to_file_variant_tool() {
    return write_variant(toolcall::ToolName::write_to_file, "toolcall_write_to_file", std::nullopt);
}

std::expected<SharedTool, std::string> write_to_document_tool() {
    return write_variant(toolcall::ToolName::write_to_product_document, "toolcall_write_to_document",
                         std::string("write_to_document"));
}

}  // namespace corvo::agent_v3::adapter
