#pragma once
// The relay tunnel's handler for requests marked "X-Model-Provider: aws": the OpenAI-compatible
// body turned into a Bedrock ConverseStream call signed with the caller's keys, and Bedrock's
// events turned back into chat.completion.chunk records.

#include "infrastructure/adapter/custom_model_proxy_client/default_handler.hpp"
#include "infrastructure/llm_client/bedrock_endpoints.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::custom_model_proxy_client {

struct OpenAIImageUrl {
    std::string url;
};
CORVO_JSON_RECORD(OpenAIImageUrl, (), (url))

struct OpenAIContentPart {
    std::string type;
    std::optional<std::string> text;
    std::optional<OpenAIImageUrl> image_url;
};
CORVO_JSON_RECORD(OpenAIContentPart, (), (type, text, image_url))

using OpenAIMessageContent = std::variant<std::string, std::vector<OpenAIContentPart>>;

struct OpenAIFunctionCall {
    std::string name;
    std::string arguments;  // JSON text
};
CORVO_JSON_RECORD(OpenAIFunctionCall, (), (name, arguments))

struct OpenAIToolCall {
    std::string id;
    std::string type;
    OpenAIFunctionCall function;
};
CORVO_JSON_RECORD(OpenAIToolCall, (), (id, type, function))

struct OpenAIMessage {
    std::string role;
    std::optional<OpenAIMessageContent> content;
    std::optional<std::vector<OpenAIToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;
};
CORVO_JSON_RECORD(OpenAIMessage, (), (role, content, tool_calls, tool_call_id))

struct OpenAIFunction {
    std::string name;
    std::optional<std::string> description;
    std::optional<boost::json::value> parameters;
};
CORVO_JSON_RECORD(OpenAIFunction, (), (name, description, parameters))

struct OpenAITool {
    std::string type;
    OpenAIFunction function;
};
CORVO_JSON_RECORD(OpenAITool, (), (type, function))

struct OpenAIRequest {
    std::string model;
    std::vector<OpenAIMessage> messages;
    std::optional<std::int32_t> max_tokens;
    std::optional<bool> stream;
    std::optional<float> temperature;
    std::optional<std::vector<OpenAITool>> tools;
    std::optional<boost::json::value> tool_choice;
};
CORVO_JSON_RECORD(OpenAIRequest, (), (model, messages, max_tokens, stream, temperature, tools, tool_choice))

// The body text read as a request; the reader's error text on failure.
std::expected<OpenAIRequest, std::string> read_openai_request(std::string_view text);

// The ConverseStream body of a request (the model id goes into the URL), or the failure of a
// message that cannot be translated (`InvalidMessage`).
std::expected<boost::json::object, relay::TunnelError> converse_stream_body(const OpenAIRequest& request);

// Chunks of the answer: id "chatcmpl-" and the number, one choice with the index.
boost::json::object build_stream_chunk(std::uint64_t id, std::string_view model, std::uint32_t index);
boost::json::value text_chunk_value(std::string_view content, std::uint64_t id, std::uint32_t index,
                                    std::string_view model);
boost::json::value tool_call_chunk_value(std::string_view tool_call_id, std::string_view name,
                                         std::string_view arguments, std::uint64_t id, std::uint32_t index,
                                         std::string_view model);

class AwsHandler {
public:
    AwsHandler(std::shared_ptr<http::CurlClient> http, DefaultHandlerLimits limits,
               llm_client::BedrockEndpoints endpoints = llm_client::BedrockEndpoints::from_settings());

    boost::asio::awaitable<std::expected<std::unique_ptr<relay::ItemSource>, relay::TunnelError>> handle_request(
        relay::StreamRequestContext& context);

private:
    std::shared_ptr<http::CurlClient> http_;
    DefaultHandlerLimits limits_;
    llm_client::BedrockEndpoints endpoints_;
};

}  // namespace corvo::custom_model_proxy_client

namespace corvo::json {
template <>
struct Codec<custom_model_proxy_client::OpenAIMessageContent> {
    static Result<custom_model_proxy_client::OpenAIMessageContent> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const custom_model_proxy_client::OpenAIMessageContent& c);
};
}  // namespace corvo::json
