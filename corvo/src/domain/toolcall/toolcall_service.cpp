#include "domain/toolcall/toolcall_service.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>

namespace corvo::toolcall {

boost::asio::awaitable<std::expected<ToolcallStatus, common::ServiceError>> ToolcallServiceImpl::check_result(
    const chat::AgentContext&, std::string) {
    common::ServiceError error;
    error.kind = common::ServiceError::Kind::system;
    error.message = "the IDE command for a command's status is not available";
    error.code = 2000000;
    CORVO_LOG_ERROR("Check command status failed with unexpected error: {}", error.text());
    co_return std::unexpected(std::move(error));
}

ToolCollection ToolcallServiceImpl::get_tool_collect(const std::vector<std::string>&) { return {}; }

boost::asio::awaitable<std::expected<std::optional<Toolcall>, framework::core::ToolError>> ToolcallServiceImpl::run_tool(
    ToolCollection collection, const chat::AgentContext&, LegacyToolCall call, std::string) {
    CORVO_LOG_INFO("[ToolcallService] Start run tool `{}`", call.name);
    if (std::find(collection.names.begin(), collection.names.end(), call.name) == collection.names.end())
        co_return std::unexpected(framework::core::ToolError{framework::core::tool_error::ToolNotFound{call.name}});
    co_return std::optional<Toolcall>{};
}

}  // namespace corvo::toolcall
