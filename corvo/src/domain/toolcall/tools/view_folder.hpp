#pragma once
// view_folder ("list_dir"): a folder's contents through the IDE, as a tree down to a depth or, when
// the model is configured for it, as a flat list of entries with size, line count and time.

#include "domain/toolcall/base_tool.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include <string>
#include <vector>

namespace corvo::toolcall {

// One line of the flat listing; `local_lines` counts a file's lines when the IDE gave no count.
std::string view_folder_entry_line(const ide_command::ListItem& item,
                                   const std::function<std::optional<std::uint64_t>(const std::string&)>& local_lines);

class ViewFolderTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
