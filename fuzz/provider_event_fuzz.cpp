// Each provider's parse-event operation over arbitrary event names and data: it must not crash and
// must always give at least one chunk. The text of an error reply over arbitrary bodies: it always
// begins with the status.
#include "infrastructure/llm_client/llm_client.hpp"
#include "infrastructure/llm_client/providers.hpp"

#include "corvo/base/log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace corvo::llm_client;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvo::base::logger().set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static constexpr Chunks (*parsers[])(std::string_view, std::string_view) = {
        openai::parse_event, deepseek::parse_event, openrouter::parse_event, anthropic::parse_event};
    static constexpr std::string_view names[] = {"message",       "error",          "content_block_delta",
                                                 "content_block_start", "message_delta", "message_stop", "ping"};
    std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (data[0] % 5 == 4) {
        if (!error_reply_text(500, std::string(text)).starts_with("HTTP status 500")) std::abort();
        return 0;
    }
    auto parse = parsers[data[0] % 5];
    std::string_view name = names[data[1] % 7];
    if (parse(name, text).empty()) std::abort();
    return 0;
}
