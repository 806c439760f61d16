#pragma once
// Prompt-side messages with content parts, and their conversion into the model's message record.

#include "domain/records/history_v2/raw_chat_message.hpp"
#include "domain/prompt/render_input.hpp"

#include <string>
#include <vector>

namespace corvo::prompt {

void push_text_part(std::vector<context::Multimedia>& parts, std::string text);

// Parts in order ("text" exactly is a text part, anything else an image by its resource id), then
// the content text as a last text part when not empty.
history_v2::LLMRawChatMessage convert_multi_content_parts(Message message);

}  // namespace corvo::prompt
