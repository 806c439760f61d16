#pragma once
// The v3 agents' Read tool: a window of a file's numbered lines, within the model's byte budget,
// followed by the workspace rules for the file not yet given in this conversation. Product URIs
// are read through the knowledge graph's file system, every other path through the IDE.

#include "domain/agent_v3/tools/file_tool_base.hpp"
#include "domain/agent_v3/tools/read_image.hpp"
#include "domain/context_enricher/enricher_services.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::tools {

// The rule lookups of the Read tool (the IDE's rule details, the projects' rule services, brand
// masking); without them files are read without rules.
using ReadRuleServices = std::shared_ptr<const context_enricher::EnricherServices>;

// The image service and content check of image reads; without them, the gateway's.
using ReadImageServices = SharedImageReadServices;

// Whether the path names an image by its extension (".png", ".jpeg", ".jpg", ".gif", ".webp",
// any letter case).
bool is_image_path(std::string_view path);

// The text of a product URI's content: standard base64 decoded when it is valid base64, else the
// content unchanged; the error is "[cfs_read] invalid UTF-8 content: ...".
std::expected<std::string, std::string> decode_virtual_content(std::string_view content);

using ReadOutput = framework::tool::ToolcallResult<ReadResult>;

class ReadTool final : public FileTool<ReadParmas, ReadOutput> {
public:
    ReadTool(std::string description, boost::json::value parameters, FileToolEnvironmentFactory environment,
             ReadRuleServices rules = nullptr, ReadImageServices images = nullptr, RemoteToolDefinitions remote = {})
        : FileTool(read_tool_name, std::move(description), std::move(parameters), std::move(environment),
                   std::move(remote)),
          rules_(std::move(rules)), images_(std::move(images)) {}

    boost::asio::awaitable<std::expected<ReadOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<ReadParmas> params) const override;
    // The content text for the model.
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<ReadParmas> params, ReadOutput output) const override;
    // The record keeps the result without what was read: data is {}.
    boost::json::value result_to_json(ReadOutput output) const override;

private:
    ReadRuleServices rules_;
    ReadImageServices images_;
};

}  // namespace corvo::agent_v3::tools
