#pragma once
// The v3 agents' ApplyPatch tool: one patch text that adds, deletes and updates several files. The
// sections run one after another in patch order; each change is recorded in the run's snapshot
// under "<call id>-<index>" before its file is written, and rolled back when the write fails.

#include "domain/agent_v3/tools/write_tool.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/toolcall/tools/apply_patch_records.hpp"
#include "domain/toolcall/toolcall_entity.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::tools {

// The arguments as the model sent them: the patch under "patch" (or "input") and the sections the
// user chose to skip under "_skip_indices". Any JSON value reads.
struct ApplyPatchArguments {
    boost::json::value raw;
    bool operator==(const ApplyPatchArguments&) const = default;
};
CORVO_TOOL_PARAMS(ApplyPatchArguments, "corvo::domain::agent_v3::tools::apply_patch::ApplyPatchParams")
std::expected<ApplyPatchArguments, std::string> corvo_tool_decode(const boost::json::value& value,
                                                                  const ApplyPatchArguments*);
inline boost::json::value corvo_tool_encode(const ApplyPatchArguments& arguments) { return arguments.raw; }

// What one ApplyPatch call needs of its run: the IDE's file commands, the run's snapshot and the
// virtual product paths. Made per call from the call context.
class ApplyPatchEnvironment {
public:
    virtual ~ApplyPatchEnvironment() = default;
    // The id of the model's tool call; with a section's index it names the section's change.
    virtual std::string toolcall_id() const = 0;
    virtual std::vector<std::string> workspace_folders() const = 0;
    // Whether "vemo://" paths are resolved (asked once per call).
    virtual boost::asio::awaitable<bool> virtual_paths_enabled() = 0;
    // The real path of a "vemo://" path; the error is displayable.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> resolve_virtual_path(std::string path) = 0;
    virtual boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text(std::string path) = 0;
    // The text for a change that keeps the rest of the file: refused (`undecodable`) when the file
    // did not decode, as a change written from its lossy reading would replace those bytes.
    virtual boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text_to_change(std::string path) {
        return read_file_text(std::move(path));
    }
    // The model's switch for the loose block search when no line pass matches (on when unset).
    virtual bool fuzzy_match_enabled() const = 0;
    // The file's block most like `old_block`, or nothing; all three texts are lines joined by "\n".
    virtual std::optional<std::string> find_similar_block(std::string_view file, std::string_view old_block,
                                                          std::string_view new_block) const = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::string change_key, std::vector<framework::tool::FileToolcallDataChange> changes) = 0;
    virtual boost::asio::awaitable<void> rollback_snapshot(std::string change_key) = 0;
    virtual boost::asio::awaitable<bool> can_show_diff(std::string path) = 0;
    virtual boost::asio::awaitable<void> file_diff_count(framework::tool::FileToolcallDataChange& change) = 0;
    // Creates, rewrites or renames the file of the change through the IDE; may add its linter errors.
    virtual boost::asio::awaitable<std::expected<void, std::string>> write_change(
        framework::tool::FileToolcallDataChange& change) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> delete_file(std::string path) = 0;
    // The text the model is shown for a finished result.
    virtual boost::asio::awaitable<std::string> format_result(toolcall::ToolcallResult result) = 0;
};

// The environment of one call; the error says why there is none and is the call's failure.
using ApplyPatchEnvironmentFactory = std::function<std::expected<std::shared_ptr<ApplyPatchEnvironment>, std::string>(
    const framework::tool::ToolContext&)>;

// Sections to skip: non-negative integers under "_skip_indices"; anything else means none.
std::set<std::size_t> patch_skip_indices(const boost::json::value& arguments);

// The patch text with every "vemo://" header path replaced by its real path, and the map from each
// real path back to the path as written.
struct ResolvedPatchText {
    std::string text;
    std::map<std::string, std::string> virtual_paths;
};
boost::asio::awaitable<std::expected<ResolvedPatchText, std::string>> resolve_virtual_patch_paths(
    std::string text, ApplyPatchEnvironment& env);

// The whole call: a result (a patch that does not parse is a failed result), or the error text of
// arguments that do not decode, a virtual path that does not resolve or a snapshot that cannot be
// recorded.
boost::asio::awaitable<std::expected<toolcall::ToolcallResult, std::string>> execute_apply_patch(
    std::string toolcall_id, boost::json::value arguments, std::shared_ptr<ApplyPatchEnvironment> env);

// The loose block search: the block of `file` whose lines equal those of `old_block` once every
// white space character is removed from both; the first such block, or nothing.
std::optional<std::string> find_block_ignoring_white_space(std::string_view file, std::string_view old_block);

class ApplyPatchTool final : public framework::tool::TypedTool<ApplyPatchArguments, toolcall::ToolcallResult> {
public:
    ApplyPatchTool(std::string description, boost::json::value parameters, ApplyPatchEnvironmentFactory environment)
        : description_(std::move(description)),
          parameters_(std::move(parameters)),
          environment_(std::move(environment)) {}

    std::string name() const override { return std::string(apply_patch_tool_name); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }

    boost::asio::awaitable<std::expected<toolcall::ToolcallResult, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<ApplyPatchArguments> params) const override;
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<ApplyPatchArguments> params,
        toolcall::ToolcallResult result) const override;

private:
    std::string description_;
    boost::json::value parameters_;
    ApplyPatchEnvironmentFactory environment_;
};

std::shared_ptr<framework::tool::Tool> make_apply_patch_tool(std::string description, boost::json::value parameters,
                                                             ApplyPatchEnvironmentFactory environment);

}  // namespace corvo::agent_v3::tools
