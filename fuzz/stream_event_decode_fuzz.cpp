// decode_llm_stream_event over arbitrary data for every event name and a few unknown ones: it must
// never crash, and unknown names and undecodable data must keep the data text unchanged. "output"
// data, read without a JSON value when it has the usual form, must decode as the codec decodes it.
#include "domain/adapter/model_event_stream.hpp"

#include "corvo/base/log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace corvo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    base::logger().set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const names[] = {
        "metadata", "timing_cost", "output", "suggested_questions", "token_usage", "request_wait_in_queue",
        "fee_usage", "error", "done", "queue_begin", "queue_end", "queue_continue", "tool_call", "task_created",
        "thought", "turn_completion", "workflow_finish", "missing_history", "history", "notify_usage",
        "extra_info", "required_context", "subagent_create", "agent_idle", "agent_status", "generate_summary",
        "compact", "compact_token_usage", "compact_finish", "obtain_context", "revoke", "chat_memory_trigger",
        "content_security", "tool_cache_data", "model_config", "context_usage", "", "DONE"};
    constexpr std::size_t count = sizeof(names) / sizeof(names[0]);
    std::string name = names[data[0] % count];
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto event = adapter::decode_llm_stream_event(http::SseEvent{name, text, "", std::nullopt});
    if (const auto* unknown = std::get_if<adapter::UnknownEvent>(&event); unknown && unknown->data != text)
        std::abort();
    if ((name.empty() || name == "DONE") && !std::holds_alternative<adapter::UnknownEvent>(event)) std::abort();
    if (name == "output") {
        const auto expected = json::from_text<adapter::OutputEvent>(text);
        if (!expected) {
            if (!std::holds_alternative<adapter::UnknownEvent>(event)) std::abort();
        } else if (const auto* output = std::get_if<adapter::OutputEvent>(&event)) {
            if (json::debug_form(*output) != json::debug_form(*expected)) std::abort();
        } else if (!std::holds_alternative<adapter::ErrorEvent>(event) || expected->response != "sensitive content") {
            std::abort();
        }
    }
    return 0;
}
