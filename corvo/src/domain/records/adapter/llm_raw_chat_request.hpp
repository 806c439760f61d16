#pragma once
// The gateway request of a raw model call, and the tool records offered with it. Written with
// every member in declaration order and absent values as null, except `encrypted_model_params`,
// `tool_choice` and `access_type`, which are left out when absent.

#include "corvo/base/json_codec.hpp"
#include "corvo/base/quoted_text.hpp"
#include "domain/records/history_v2/raw_chat_message.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/raw_chat_function.hpp"
#include "infrastructure/llm_client/records.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::adapter {

enum class RawChatRequestType : std::uint8_t { web_app_builder_v2, vond_builder, vond_coder };
BOOST_DESCRIBE_ENUM(RawChatRequestType, web_app_builder_v2, vond_builder, vond_coder)

struct LLMRawChatToolFunction {
    std::string name;
    std::string description;
    base::QuotedText parameters;  // the parameter schema as JSON text, written as a string
};
CORVO_JSON_RECORD(LLMRawChatToolFunction, (), (name, description, parameters))

// `cache_control` is written as null when the tool is not marked for the prompt cache.
struct LLMRawChatTool {
    std::string type = "function";
    LLMRawChatToolFunction function;
    std::optional<history_v2::LLMCacheControl> cache_control;
};
CORVO_JSON_RECORD(LLMRawChatTool, (), (type, function, cache_control))
constexpr json::RecordOptions corvo_json_options(const LLMRawChatTool*) { return {.null_for_absent = true}; }

// A tool's parameter schema as the text `parameters` carries: a schema already held as text is
// taken as it stands, any other value is written as compact JSON.
std::string tool_schema_text(const boost::json::value& schema);

struct LLMRawChatRequest {
    std::string model_name;
    std::string config_name;
    model::ConfigSource config_source;
    std::vector<history_v2::LLMRawChatMessage> messages;
    std::optional<std::vector<LLMRawChatTool>> tools;
    std::optional<std::string> session_id;
    std::optional<std::string> conversation_id;
    std::optional<std::string> message;  // the sealed message list, when sealed
    bool is_custom_model = false;
    std::optional<std::string> provider;
    model::RawChatFunction function = model::RawChatFunction::unknown;
    std::optional<RawChatRequestType> request_type;
    std::optional<std::uint8_t> chat_mode;
    std::optional<std::string> encrypted_model_params;
    std::optional<std::string> user_input;
    model::ModelConfigMeta metadata;
    std::optional<std::string> queue_id;
    std::optional<std::uint32_t> request_seq;
    std::optional<std::uint8_t> mode_type;
    std::optional<std::string> extra_info;  // the raw prompt meta as JSON text
    std::optional<boost::json::value> tool_choice;
    std::optional<std::uint8_t> access_type;
};
CORVO_JSON_RECORD(LLMRawChatRequest, (),
                  (model_name, config_name, config_source, messages, tools, session_id, conversation_id, message,
                   is_custom_model, provider, function, request_type, chat_mode, encrypted_model_params,
                   user_input, metadata, queue_id, request_seq, mode_type, extra_info, tool_choice, access_type))
inline constexpr std::string_view raw_chat_request_left_out[] = {"encrypted_model_params", "tool_choice",
                                                                 "access_type"};
constexpr json::RecordOptions corvo_json_options(const LLMRawChatRequest*) {
    return {.null_for_absent = true, .left_out_when_absent = raw_chat_request_left_out};
}

// The final messages of a direct-road call, rendered by the gateway.
struct LLMCustomModelRawMessageResponse {
    std::vector<llm_client::LLMClientMessage> messages;
};
CORVO_JSON_RECORD(LLMCustomModelRawMessageResponse, (), (messages))

}  // namespace corvo::adapter

CORVO_JSON_RECORD_EXTERN(corvo::adapter::LLMRawChatToolFunction);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::LLMRawChatTool);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::LLMRawChatRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::LLMCustomModelRawMessageResponse);
