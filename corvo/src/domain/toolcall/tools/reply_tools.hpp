#pragma once
// Tools whose run does no work of its own: `response_to_user` acknowledges the model's answer to
// the user, `no_need_execute` stands for a call that is not to be run and echoes what it was about.

#include "domain/toolcall/base_tool.hpp"

namespace corvo::toolcall {

class ResponseToUserTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
};

class NoNeedExecuteTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
};

}  // namespace corvo::toolcall
