#pragma once
// What the v3 tool tests share: running a coroutine to its end and calling a tool through the
// framework's wrapper as the agent does.

#include "framework/tool/typed_tool.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>

namespace corvo::agent_v3::tools::testing {

template <class T>
T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(base::own_strand(base::task_runtime().io().get_executor()), std::move(a),
                                 boost::asio::use_future).get();
}

inline framework::tool::ToolResult call_tool(const framework::tool::Tool& tool,
                                             std::optional<boost::json::value> arguments) {
    return run(tool.call(framework::tool::ToolContext(), std::move(arguments)));
}

// The text the model is shown for a successful call, or the failure's text behind "fail: ".
inline std::string shown(const framework::tool::ToolResult& result) {
    if (!result) return "error: " + result.error().text();
    if (const auto* fail = std::get_if<framework::tool::FailResponse>(&*result)) return "fail: " + fail->error_message;
    const auto& success = std::get<framework::tool::SuccessResponse>(*result);
    if (success.toolmessage_result.is_string()) return std::string(success.toolmessage_result.get_string());
    return boost::json::serialize(success.toolmessage_result);
}

}  // namespace corvo::agent_v3::tools::testing
