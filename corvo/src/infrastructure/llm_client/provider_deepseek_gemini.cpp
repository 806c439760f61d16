// The DeepSeek and Gemini providers: their body builders, DeepSeek's events and Gemini's model list.

#include "infrastructure/llm_client/providers.hpp"
#include "infrastructure/llm_client/tool_conversion.hpp"

#include "corvo/base/log.hpp"

namespace corvo::llm_client {

namespace deepseek {

LLMClientRequestRaw build_body(const LLMClientRequest& request, bool, bool) {
    const LLMClientModel& m = request.model;
    const bool pass_back = pass_back_reasoning(m.extra_config);
    LLMClientRequestRaw body;
    body.model = m.model;
    for (const auto& msg : m.messages) {
        OpenAIMessage out;
        out.role = msg.role;
        out.content = openai::plain_text(msg.content);
        out.name = openai::non_empty(msg.name);
        out.tool_call_id = openai::non_empty(msg.tool_call_id);
        out.tool_calls = openai::tool_call_items(msg.tool_calls);
        if (pass_back && msg.role == "assistant")
            out.reasoning_content = msg.extra_info && msg.extra_info->model.starts_with("deepseek//")
                                        ? msg.extra_info->content
                                        : std::string();
        body.messages.emplace_back(std::move(out));
    }
    body.stream = m.stream;
    body.max_tokens = m.max_tokens;
    if (m.tools && !m.tools->empty()) body.tools = convert_tools_for_provider(*m.tools, "openai");
    if (pass_back && m.model.find("deepseek") != std::string::npos) body.thinking = LLMClientThinkingRaw{"enabled"};
    return body;
}

Chunks parse_event(std::string_view event_name, std::string_view data) {
    static constexpr openai::StreamDialect dialect{.read = openai::read_streamed_message,
                                                   .skip_empty_reasoning = true,
                                                   .done_after_usage = true};
    return openai::parse_streamed(event_name, data, dialect);
}

}  // namespace deepseek

namespace gemini {

namespace {

struct GeminiModel {
    std::string id;
};
CORVO_JSON_RECORD(GeminiModel, (), (id))

struct GeminiModelListResponse {
    std::vector<GeminiModel> data;
};
CORVO_JSON_RECORD(GeminiModelListResponse, (), (data))

constexpr std::string_view placeholder_signature = "skip_thought_signature_validator";

}  // namespace

LLMClientRequestRaw build_body(const LLMClientRequest& request, bool, bool) {
    const LLMClientModel& m = request.model;
    const std::string key = model_key("gemini", m.model);
    LLMClientRequestRaw body;
    body.model = m.model;
    for (const auto& msg : m.messages) {
        OpenAIMessage out;
        out.role = msg.role;
        out.content = openai::content_of(msg.content);
        out.name = openai::non_empty(msg.name);
        out.tool_call_id = openai::non_empty(msg.tool_call_id);
        out.tool_calls = openai::tool_call_items(msg.tool_calls);
        if (out.tool_calls) {
            const bool stored = msg.extra_info && msg.extra_info->model == key && !msg.extra_info->content.empty();
            std::string signature = stored ? msg.extra_info->content : std::string(placeholder_signature);
            out.tool_calls->front().extra_content =
                LLMClientToolCallExtraContent{LLMClientToolCallExtraContentGoogle{std::move(signature)}};
        }
        body.messages.emplace_back(std::move(out));
    }
    body.stream = m.stream;
    body.max_tokens = m.max_tokens;
    if (m.tools && !m.tools->empty()) body.tools = convert_tools_for_provider(*m.tools, "gemini");
    return body;
}

std::vector<std::string> list_models(std::string_view body) {
    auto read = json::from_text<GeminiModelListResponse>(body);
    if (!read) {
        CORVO_LOG_ERROR("Error parsing JSON: {}", read.error().message);
        return {};
    }
    std::vector<std::string> out;
    for (auto& m : read->data) {
        if (m.id.starts_with("models/")) out.push_back(m.id.substr(m.id.rfind('/') + 1));
        else out.push_back(std::move(m.id));
    }
    return out;
}

}  // namespace gemini

}  // namespace corvo::llm_client
