#pragma once
// `condense_shallow_memento`: replaces the project memento with the shorter text the model wrote.
// A text over the memento's length limit is refused: the stored memento stays, and the model is
// shown the refused text to try again.

#include "domain/toolcall/base_tool.hpp"

namespace corvo::toolcall {

class CondenseShallowMementoTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
