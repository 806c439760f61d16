#pragma once
// delete_file: the files' texts go into the chat's snapshot before the IDE deletes them.

#include "domain/toolcall/base_tool.hpp"

namespace corvo::toolcall {

inline constexpr std::string_view delete_file_skipped_note =
    "\n<toolcall_skipped_note>\nThe delete operation is skipped by user, the user want to keep these files and you "
    "MUST not delete these files in next steps.\n</toolcall_skipped_note>\n    ";

class DeleteFileTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    // The stored record keeps no deleted text: the changes go.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
