// The body of a Bedrock-bound relay request over arbitrary text: reading it as an OpenAI-compatible
// request must not crash, and a request that reads either becomes a ConverseStream body with its
// messages or fails with an invalid-message error.
#include "infrastructure/adapter/custom_model_proxy_client/aws_handler.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace cmp = corvo::custom_model_proxy_client;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = cmp::read_openai_request(text);
    if (!request) return 0;
    auto body = cmp::converse_stream_body(*request);
    if (body) {
        const auto* messages = body->if_contains("messages");
        if (!messages || !messages->is_array()) std::abort();
    } else if (body.error().kind != corvo::relay::TunnelError::Kind::InvalidMessage) {
        std::abort();
    }
    return 0;
}
