/*
 * Moves a prompt message, part by part, into the model's message record, and offers a helper that
 * wraps a text as a content part.
 */
#include "domain/prompt/message_parts.hpp"

namespace corvo::prompt {

void push_text_part(std::vector<context::Multimedia>& parts, std::string text) {
    context::Multimedia part;
    part.resource_type = "text";
    part.data = std::move(text);
    parts.push_back(std::move(part));
}

history_v2::LLMRawChatMessage convert_multi_content_parts(Message message) {
    history_v2::LLMRawChatMessage out;
    out.role = std::move(message.role);
    out.content.reserve(message.multi_content.size() + 1);
    for (auto& part : message.multi_content) {
        history_v2::LLMRawMultiContent content;
        if (part.resource_type == "text") {
            content.type = history_v2::LLMRawContentType::text;
            content.text = std::move(part.data);
        } else {
            // An image travels by its resource id alone; its data and size are not carried over.
            content.type = history_v2::LLMRawContentType::image_url;
            content.image_url = history_v2::LLMRawChatImageURL{std::move(part.resource_id), std::nullopt};
        }
        // Cache control stays absent unless the part asks for it.
        if (part.use_cache) content.cache_control = history_v2::LLMCacheControl{};
        out.content.push_back(std::move(content));
    }
    // The plain content comes after the parts, so in a message with both, the images stand ahead
    // of this text.
    if (!message.content.empty()) {
        history_v2::LLMRawMultiContent content;
        content.text = std::move(message.content);
        out.content.push_back(std::move(content));
    }
    return out;
}

}  // namespace corvo::prompt
