#pragma once
// The file tools that change one file by replacing text (edit_file_update_fc, edit_file_fast_apply
// and their product-document twins) or only show such a change (show_diff, show_diff_fc).

#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"

#include <memory>

namespace corvo::toolcall {

// What the edit tools need of the workspace: the path resolution of virtual paths, reading a file
// through the IDE, and writing the change to the workspace with the file's linter errors collected.
class FileEditEnvironment {
public:
    virtual ~FileEditEnvironment() = default;
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> resolve_cfs_path(
        chat::AgentContext context, std::string path) = 0;
    virtual boost::asio::awaitable<std::expected<FileContentWithReal, ide_command::IdeCommandError>> read_file_text(
        chat::AgentContext context, std::string path) = 0;
    virtual boost::asio::awaitable<std::expected<FileToolcallDataChange, ToolcallError>>
    collect_edit_file_linter_errors(ToolcallContext context, FileToolcallDataChange change) = 0;
};

// Paths as given; files read with "kesto.common.commands.tooling.readFile" and changed by
// `apply_file_change_via_ide`.
std::shared_ptr<FileEditEnvironment> ide_file_edit_environment();
// Replaces the environment the edit tools use (tests).
void set_file_edit_environment(std::shared_ptr<FileEditEnvironment> environment);
// The environment the file tools use now.
std::shared_ptr<FileEditEnvironment> file_edit_environment();

// Why a change that keeps the rest of a file is not made when the file did not decode in the
// encoding the IDE named: written from its lossy reading, the change would replace those bytes.
std::string undecodable_change_text(std::string_view path, std::string_view encoding);
// That refusal for a file as read, or nothing when it decoded.
std::optional<ToolcallError> undecodable_change_error(const FileContentWithReal& content, std::string_view path);

// The success result of a tool that changed one file, stamped with the time of the change when asked.
boost::json::value file_change_result(FileToolcallDataChange change, std::optional<bool> can_show_diff, bool with_time);
// A file tool's result as stored: its changes keep no file texts.
boost::json::value result_without_file_texts(ToolcallResult result);
// The model's text after an edit: the changes as a diff, nothing for a call that did not succeed.
std::string file_changes_text(const ToolcallResult& result);

// The scene an apply of the agent type runs under (builder for 31, no agent).
std::uint8_t apply_scene_of(std::uint8_t agent_type);

class EditFileUpdateFcTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    // The stored record keeps the changes without their texts, and the params without the edit's texts.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<boost::json::value> params_json(boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

class EditFileFastApplyTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    // The stored record keeps the changes without their texts, and the params without the edit's texts.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<boost::json::value> params_json(boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

class ShowDiffTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

class ShowDiffFcTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
