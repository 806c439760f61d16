#pragma once
// One streamed chunk of a chat answer; "reasoning_content" is written as null when absent.

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>

namespace corvo::chat {

struct GeneralChatStreamingData {
    std::optional<std::string> reasoning_content;
    std::string content;
};
CORVO_JSON_RECORD(GeneralChatStreamingData, (), (reasoning_content, content))
constexpr json::RecordOptions corvo_json_options(const GeneralChatStreamingData*) { return {.null_for_absent = true}; }

}  // namespace corvo::chat

CORVO_JSON_RECORD_EXTERN(corvo::chat::GeneralChatStreamingData);
