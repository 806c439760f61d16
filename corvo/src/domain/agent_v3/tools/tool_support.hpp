#pragma once
// What several v3 tools share: the definitions the model's prompt configuration may hold for a
// tool and the "file://" form of a path.

#include "framework/tool/tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::tools {

// The definitions of the named tool in the model's prompt configuration for the agent type and
// model of the call; nothing when it holds none. An empty function holds none for every tool.
using RemoteToolDefinitions = std::function<boost::asio::awaitable<
    std::optional<std::vector<framework::tool::ToolDeclaration>>>(framework::tool::ToolContext, std::string)>;

boost::asio::awaitable<std::optional<std::vector<framework::tool::ToolDeclaration>>> remote_definitions(
    RemoteToolDefinitions lookup, framework::tool::ToolContext context, std::string name);

// A text that starts with "file://" unchanged; a path starting with "/" as "file://" and the
// path with the bytes a URI path may not hold percent-encoded; anything else unchanged.
std::string to_file_uri(std::string_view path);

}  // namespace corvo::agent_v3::tools
