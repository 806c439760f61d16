#pragma once
// The request side of the v3 model client: framework messages and tools in the model service's raw
// form, and the message rewrites applied before a call (parts kept per model, prompt-cache marks,
// custom tool-call arguments, one assistant message per tool call, the request codes by agent type).

#include "domain/records/adapter/llm_raw_chat_request.hpp"
#include "domain/records/adapter/llm_adapter.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/history_v2/raw_chat_message.hpp"
#include "framework/message.hpp"
#include "framework/tool/tool_box.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::llm_provider {

using RawMessage = history_v2::LLMRawChatMessage;

inline constexpr std::string_view images_not_supported_text =
    "(User have send some images, but you are not able to proceed them)";
inline constexpr std::string_view placeholder_tool_name = "dummy_tool";
// Tools whose name starts with "mcp_" must be shorter than this many bytes.
inline constexpr std::size_t mcp_tool_name_limit = 65;

// One raw message per framework message, in order.
std::expected<std::vector<RawMessage>, std::string> to_raw_chat_messages(std::span<const framework::Message> messages);
// One raw tool per definition, in order. The last few tool sets' raw tools are kept and handed out
// again while a set's names, descriptions and schemas (their members in order) are the same, so a
// turn's steps share their schema texts and those texts' quoted forms.
std::expected<std::vector<adapter::LLMRawChatTool>, std::string> to_raw_chat_tools(
    const std::vector<framework::tool::ToolDefinition>& tools);

// Drops blank text parts; from a user message also its images unless `images_allowed`, putting the
// not-supported text in place of a message left empty. An assistant message without parts gets one
// empty text part.
void filter_message_parts(std::vector<RawMessage>& messages, bool images_allowed);

// Clears every mark; unless `provider_code` is 9, marks the last 3 parts of the first message (2
// with native calls) and the last part of the last message when there are at least two.
void mark_prompt_cache(std::vector<RawMessage>& messages, bool native, std::uint8_t provider_code);

// The arguments of a "custom" call written {"input": text} or [text] become that text.
void unwrap_custom_tool_arguments(std::vector<RawMessage>& messages);

// Each assistant message with several calls becomes one message per call, each followed by its
// result; results that match no call follow, those without id last.
std::vector<RawMessage> separate_tool_calls(std::vector<RawMessage> messages);

// The first tool named "mcp_..." of 65 bytes or more.
std::optional<std::string> overlong_mcp_tool(const std::vector<adapter::LLMRawChatTool>& tools);

adapter::LLMRawChatTool placeholder_tool();

// The request's function code by agent type, before the family rule.
std::uint8_t request_agent_code(AgentType type);
// 0 ui builder, 1 vond builder, 2 vond coder / search (and custom_v3 without its own type), 3 other.
std::uint8_t agent_family_code(AgentType type, bool use_agent_type);
std::optional<adapter::RawChatRequestType> request_type_of_family(std::uint8_t family);

std::size_t messages_text_length(const std::vector<RawMessage>& messages);
std::size_t messages_images_count(const std::vector<RawMessage>& messages);

}  // namespace corvo::agent_v3::llm_provider
