#include "domain/agent_v3/tools/grep_tool.hpp"

#include "domain/records/model/custom_model.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/workspace/grep_search.hpp"
#include "framework/core/error.hpp"

#include <filesystem>

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::ToolError;

std::optional<std::string> path_outside_workspace(const GrepParams& params, const std::vector<std::string>& folders) {
    if (!params.path || params.path->empty() || folders.empty()) return std::nullopt;
    const std::string& path = *params.path;
    bool inside = true;
    if (path.starts_with("/")) {
        inside = toolcall::is_path_in_folders(path, folders);
    } else {
        for (const auto& folder : folders)
            inside = inside && toolcall::is_path_in_folders((std::filesystem::path(folder) / path).string(), folders);
    }
    if (inside) return std::nullopt;
    return "No workspace folder found as parent of path: " + path;
}

boost::asio::awaitable<std::expected<GrepOutput, ToolError>> GrepTool::call(framework::tool::ToolContext context,
                                                                            std::optional<GrepParams> params) const {
    if (!params) co_return std::unexpected(params_missing(grep_tool_name, parameters_));
    auto made = file_environment_of(environment_, context);
    if (!made) co_return std::unexpected(std::move(made.error()));
    workspace::GrepSearchContext search;
    search.workspace_folders = (*made)->workspace_folders();
    if (auto model = (*made)->model()) {
        search.max_result_chars = model::extra_setting(*model, &model::ModelExtraConfigPart2::v3_grep_max_result_chars);
        search.default_output_mode =
            model::extra_setting(*model, &model::ModelExtraConfigPart2::v3_grep_default_output_mode);
    }
    if (auto outside = path_outside_workspace(*params, *search.workspace_folders))
        co_return std::unexpected(ToolError{te::RawError{std::move(*outside)}});
    auto found = co_await workspace::grep_search(std::move(params), std::move(search));
    if (!found) {
        if (found.error().kind == workspace::GrepSearchError::Kind::validate)
            co_return std::unexpected(ToolError{te::ValidateError{std::move(found.error().text)}});
        co_return std::unexpected(ToolError{te::RawError{std::move(found.error().text)}});
    }
    GrepOutput output;
    output.data = std::move(*found);
    co_return output;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> GrepTool::format_result(
    framework::tool::ToolContext, std::optional<GrepParams>, GrepOutput output) const {
    co_return boost::json::value(boost::json::string(output.data.content));
}

}  // namespace corvo::agent_v3::tools
