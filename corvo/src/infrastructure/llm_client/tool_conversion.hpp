#pragma once
// A request's tools in a provider's wire form: Anthropic tools for "anthropic", OpenAI-style tools
// with schemas cleaned by clean_tool_schema for "gemini", OpenAI-style tools otherwise (with the
// cache marker for "openrouter"). Names compare exactly.

#include "infrastructure/llm_client/records.hpp"

#include <string_view>
#include <vector>

namespace corvo::llm_client {

LLMClientToolsRaw convert_tools_for_provider(const std::vector<LLMClientTool>& tools, std::string_view provider);

}  // namespace corvo::llm_client
