#pragma once
// Messages of the IDE's earlier chat module, as "chat_migrate" hands them over to be stored.
// Only read, never written.

#include "domain/records/context/context_resolver_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat {

struct ChatMultiMedia {
    std::string resource_id;
    std::string resource_type;
};
CORVO_JSON_RECORD(ChatMultiMedia, (), (resource_id, resource_type))

struct ChatMessageMetaToBeMigrated {
    std::optional<std::string> ckg_status;
    std::optional<bool> has_workspace_mentioned;
    std::optional<bool> has_folder_mentioned;
    std::optional<std::vector<context::ContextResolverReference>> references;
};
CORVO_JSON_RECORD(ChatMessageMetaToBeMigrated, (), (ckg_status, has_workspace_mentioned, has_folder_mentioned, references))

struct ChatMessageExceptionToBeMigrated {
    std::string message;
    std::int32_t code = 0;
};
CORVO_JSON_RECORD(ChatMessageExceptionToBeMigrated, (), (message, code))

struct ChatMessageToBeMigrated {
    std::string model_name;
    std::string display_model_name;
    std::string role;  // "user" or "assistant"
    std::optional<std::string> reasoning_content;
    std::string content;
    std::string turn_id;
    std::string status;  // "error" and "warning" end in a failed turn, "canceled" in a canceled one
    std::optional<std::vector<ChatMultiMedia>> multi_media;
    std::optional<std::int32_t> turn_index;
    std::optional<boost::json::value> parsed_query;
    std::optional<ChatMessageMetaToBeMigrated> meta;
    std::optional<std::string> snapshot_id;
    std::optional<std::string> ruvo_env_name;
    std::optional<bool> revert_enable;
    std::optional<ChatMessageExceptionToBeMigrated> exception;
    std::optional<std::uint8_t> asr_times;
};
CORVO_JSON_RECORD(ChatMessageToBeMigrated, (),
                  (model_name, display_model_name, role, reasoning_content, content, turn_id, status, multi_media,
                   turn_index, parsed_query, meta, snapshot_id, ruvo_env_name, revert_enable, exception, asr_times))

}  // namespace corvo::chat

CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatMultiMedia);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatMessageMetaToBeMigrated);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatMessageExceptionToBeMigrated);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatMessageToBeMigrated);
