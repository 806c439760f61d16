#pragma once
// The texts some tools give the model for their results: search_codebase, search_by_regex,
// todo_write and condense_shallow_memento.

#include "domain/toolcall/base_tool.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::toolcall {

inline constexpr std::string_view search_preamble =
    "These are the semantic search results. Note that these may or may not include the full answer. It is up to you "
    "to decide if you need to call more tools to gather more information.\n\n";

std::string search_codebase_result_text(const ToolcallResult& result);
// `max_context_tokens` is the model's maximum context size; below 30000 the line limit is 200.
std::string search_by_regex_result_text(const ToolcallResult& result, std::optional<std::int32_t> max_context_tokens);
std::string todo_write_result_text(const ToolcallResult& result);
std::string memento_result_text(const ToolcallResult& result, std::uint64_t limit);

// The same as tool operations: the model and the memento limit come from the context.
boost::asio::awaitable<std::string> format_search_by_regex_result(SharedToolcallContext context, ToolcallResult result);
boost::asio::awaitable<std::string> format_memento_result(SharedToolcallContext context, ToolcallResult result);

}  // namespace corvo::toolcall
