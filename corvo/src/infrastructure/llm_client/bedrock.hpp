#pragma once
// The Bedrock road of chat: ConverseStream over HTTPS, signed with AWS Signature V4 (service
// "bedrock"), its binary event stream turned into chunks.

#include "infrastructure/llm_client/llm_client.hpp"

namespace corvo::llm_client {

boost::asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LLMClientError>> bedrock_chat(
    LLMClient client, LLMClientRequest request, MetricsCallback metrics,
    std::optional<base::CancellationToken> token);

// The ConverseStream body of a request (messages, system blocks, the token limit) or the failure
// of an image block.
std::expected<LLMClientRequestRaw, LLMClientError> bedrock_request_body(const LLMClientRequest& request);

// The ConverseStream address of a model id in a region of the runtime endpoint template.
std::string converse_stream_url(std::string_view runtime_endpoint, std::string_view region, std::string_view model_id);

// One "delta"/"stop"/blank chunk per event message; nothing for a message that is not an event.
std::optional<ChunkItem> bedrock_event_item(std::string_view event_type, std::string_view payload);

}  // namespace corvo::llm_client
