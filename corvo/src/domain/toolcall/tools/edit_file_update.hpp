#pragma once
// edit_file_update: a list of replacement blocks applied to one file through the code apply
// service, which repairs blocks that no longer match; the change is recorded before it is written.

#include "domain/toolcall/base_tool.hpp"

namespace corvo::toolcall {

class EditFileUpdateTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    // The stored record keeps the changes without their texts, and the params without their blocks.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<boost::json::value> params_json(boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
