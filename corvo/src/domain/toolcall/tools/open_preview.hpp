#pragma once
// `open_preview`: opens the user's running web application in the IDE's preview browser, waits for
// the page and turns its console into advice for the model.

#include "domain/toolcall/base_tool.hpp"

#include <string_view>

namespace corvo::toolcall {

inline constexpr std::string_view preview_no_errors_text =
    "No errors found in browser. However, this doesn't necessarily mean everything is truly fine \u2014 it's "
    "recommended to check the terminal again to ensure there are no new errors.";

class OpenPreviewTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

// `get_preview_console_logs`: the console of a page the preview opened, filtered by level.
class GetPreviewConsoleLogsTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

// The text for the model of a finished preview result.
std::string open_preview_result_text(const ToolcallResult& result);

}  // namespace corvo::toolcall
