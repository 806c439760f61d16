#pragma once
// apply_patch: one patch text that adds, deletes and updates several files. Each section is applied
// through the IDE on its own, recorded in the snapshots under the call id and its index first.

#include "domain/records/toolcall/tools/apply_patch_records.hpp"
#include "domain/toolcall/base_tool.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::toolcall {

// A patch path made absolute and normalised: a path starting with a folder's own name is taken
// from that folder's parent, any other relative path from the first folder. A relative path with
// no folder to resolve against, or one whose ".." leaves its folder, fails.
std::expected<std::string, std::string> resolve_patch_path(const std::vector<std::string>& folders,
                                                           std::string_view path);

// The resolved paths of every Add, Update and Delete header of the call's patch, in order.
std::vector<std::string> apply_patch_target_files(const boost::json::value& params,
                                                  const std::vector<std::string>& folders);

// One section of an apply_patch call seen as the single-file tool it stands for.
struct PatchFileItem {
    std::size_t index = 0;
    ToolName tool = ToolName::unknown;
    boost::json::value params;
    std::optional<boost::json::value> result;  // only once the call has a finished result
};

// One file's outcome taken from the call's entries: the entry at `index` when it fits, else the
// first successful one for the path and action.
ToolcallResult derive_file_result(const std::string& path, framework::tool::FileAction action, std::size_t index,
                                  ToolcallStatus overall, const std::vector<FileToolcallDataChangeWithStatus>& entries);

// The call's sections in patch order; fails on parameters that do not decode or a patch without
// its begin marker.
std::expected<std::vector<PatchFileItem>, ToolcallError> split_apply_patch_call(const chat::AgentContext& context,
                                                                                const std::string& toolcall_id,
                                                                                const boost::json::value& params,
                                                                                const boost::json::value& result);

class ApplyPatchTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
