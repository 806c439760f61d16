#pragma once
// A tool that a tool box also holds under one further name; everything else is the wrapped tool's.

#include "framework/tool/tool.hpp"

#include <memory>
#include <string>

namespace corvo::agent_v3::tools {

std::shared_ptr<framework::tool::Tool> with_alias(std::shared_ptr<framework::tool::Tool> tool, std::string alias);
// The tool `with_alias` was given, or `tool` itself when it holds no alias.
std::shared_ptr<framework::tool::Tool> without_alias(std::shared_ptr<framework::tool::Tool> tool);

}  // namespace corvo::agent_v3::tools
