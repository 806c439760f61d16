#pragma once
// The texts the session operations make: a fork's title, a past chat as Markdown, token counts in
// thousands and money amounts.

#include "domain/chat/chat_operation_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::chat {

// "Fix login form" -> "Fix login form (Fork)" -> "Fix login form (Fork 2)"; a base longer than 20
// characters is cut to 20 and "..."; no title gives "New Chat (Fork)".
std::string fork_title(const std::optional<std::string>& source_title);

// The session's conversation, oldest first, as the exported Markdown document.
std::string render_past_chat_markdown(std::string_view title, const std::optional<std::string>& header,
                                      const std::vector<ChatMessageWithTurn>& entries);

// 12345 -> "12.34", 5 -> "0.005" (single precision, rounded down to two decimals from 10 on).
std::string format_thousands(std::uint32_t count);
// The shortest decimal form that reads back as the same double, without exponent: 2.0 -> "2".
std::string amount_text(double amount);

}  // namespace corvo::chat
