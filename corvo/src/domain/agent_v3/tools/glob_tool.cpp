#include "domain/agent_v3/tools/glob_tool.hpp"

#include "framework/core/error.hpp"

#include <algorithm>

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::ToolError;

std::string glob_result_text(const GlobResult& result, std::uint64_t max_results) {
    std::string out;
    for (const auto& file : result.files) {
        if (!out.empty()) out += '\n';
        out += file.abs_path;
    }
    if (result.files.empty()) out = "No file found";
    if (result.reach_limit)
        out += "\n\nThe search result reaches the maximum result count limitation (" + std::to_string(max_results) +
               "), the result is incomplete. You can try to use a more specific file pattern or a smaller scope to "
               "search.";
    return out;
}

boost::asio::awaitable<std::expected<GlobOutput, ToolError>> GlobTool::call(framework::tool::ToolContext context,
                                                                            std::optional<GlobParams> params) const {
    if (!params) co_return std::unexpected(params_missing(glob_tool_name, parameters_));
    auto made = file_environment_of(environment_, context);
    if (!made) co_return std::unexpected(std::move(made.error()));
    std::shared_ptr<FileToolEnvironment> env = std::move(*made);

    const std::vector<std::string> folders = env->workspace_folders();
    if (folders.empty()) co_return std::unexpected(ToolError{te::RawError{"No workspace folder"}});
    const std::vector<std::string> searched = params->path ? std::vector<std::string>{*params->path} : folders;

    GlobOutput output;
    for (const auto& folder : searched) {
        auto hits = co_await env->file_search(params->pattern, folder, glob_max_results);
        if (!hits) co_return std::unexpected(ToolError{te::RawError{std::move(hits.error())}});
        if (hits->size() >= glob_max_results) output.data.reach_limit = true;
        for (auto& hit : *hits) output.data.files.push_back(std::move(hit));
    }
    std::stable_sort(output.data.files.begin(), output.data.files.end(),
                     [](const FileItem& a, const FileItem& b) { return a.mtime > b.mtime; });
    if (output.data.files.size() > glob_max_results) {
        output.data.files.resize(glob_max_results);
        output.data.reach_limit = true;
    }
    co_return output;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> GlobTool::format_result(
    framework::tool::ToolContext, std::optional<GlobParams>, GlobOutput output) const {
    co_return boost::json::value(boost::json::string(glob_result_text(output.data)));
}

}  // namespace corvo::agent_v3::tools
