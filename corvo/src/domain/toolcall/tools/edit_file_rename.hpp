#pragma once
// edit_file_rename: a rename recorded as a modification whose texts are the file's current text.

#include "domain/toolcall/base_tool.hpp"

namespace corvo::toolcall {

class EditFileRenameTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    // The stored record keeps the change without its texts.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
