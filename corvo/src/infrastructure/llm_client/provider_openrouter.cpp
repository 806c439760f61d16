// The OpenRouter provider.

#include "infrastructure/llm_client/providers.hpp"
#include "infrastructure/llm_client/tool_conversion.hpp"

#include "corvo/base/log.hpp"

namespace corvo::llm_client {

namespace openrouter {

namespace {

struct NativeOpenrouterLLMChoice {
    std::int32_t index = 0;
    Delta delta;
    std::optional<bj::value> logprobs;
    std::optional<std::string> finish_reason;
    std::optional<std::string> native_finish_reason;
};
CORVO_JSON_RECORD(NativeOpenrouterLLMChoice, (), (index, delta, logprobs, finish_reason, native_finish_reason))
inline constexpr std::string_view native_openrouter_choice_defaulted[] = {"index"};
constexpr json::RecordOptions corvo_json_options(const NativeOpenrouterLLMChoice*) {
    return {.defaulted = native_openrouter_choice_defaulted};
}

struct NativeOpenRouterLLMUsage {
    std::int32_t prompt_tokens = 0;
    std::int32_t completion_tokens = 0;
    std::int32_t total_tokens = 0;
};
CORVO_JSON_RECORD(NativeOpenRouterLLMUsage, (), (prompt_tokens, completion_tokens, total_tokens))

struct NativeOpenrouterLLMError {
    std::int32_t code = 0;
    std::string message;
};
CORVO_JSON_RECORD(NativeOpenrouterLLMError, (), (code, message))

struct NativeOpenrouterLLMResponse {
    std::string id;
    std::string provider;
    std::string model;
    std::string object;
    std::vector<NativeOpenrouterLLMChoice> choices;
    std::optional<NativeOpenRouterLLMUsage> usage;
    std::optional<NativeOpenrouterLLMError> error;
};
CORVO_JSON_RECORD(NativeOpenrouterLLMResponse, (), (id, provider, model, object, choices, usage, error))
// As with the other OpenAI-style chunks, a router or proxy may leave these out; the reply needs none.
inline constexpr std::string_view native_openrouter_response_defaulted[] = {"id", "provider", "model", "object"};
constexpr json::RecordOptions corvo_json_options(const NativeOpenrouterLLMResponse*) {
    return {.defaulted = native_openrouter_response_defaulted};
}

struct NativeOpenrouterLLMErrorResponse {
    NativeOpenrouterLLMError error;
};
CORVO_JSON_RECORD(NativeOpenrouterLLMErrorResponse, (), (error))

struct OpenrouterModel {
    std::string id;
    std::string name;
};
CORVO_JSON_RECORD(OpenrouterModel, (), (id, name))

struct OpenrouterModelListResponse {
    std::vector<OpenrouterModel> data;
};
CORVO_JSON_RECORD(OpenrouterModelListResponse, (), (data))

LLMClientReasoningDetailsRaw placeholder_detail(const std::string& id) {
    LLMClientReasoningDetailsRaw d;
    d.type = "reasoning.encrypted";
    d.data = "skip_thought_signature_validator";
    d.id = id;
    d.format = "google-gemini-v1";
    d.index = 0;
    return d;
}

std::vector<LLMClientReasoningDetailsRaw> details_for(const LLMClientMessage& msg, const std::string& key,
                                                       const std::string& first_id) {
    if (!msg.extra_info || msg.extra_info->model != key) return {placeholder_detail(first_id)};
    auto stored = json::from_text<std::vector<LLMClientReasoningDetailsRaw>>(msg.extra_info->content);
    if (!stored || stored->empty()) return {placeholder_detail(first_id)};
    if (stored->front().id && *stored->front().id == first_id) return std::move(*stored);
    LLMClientReasoningDetailsRaw first = std::move(stored->front());
    first.id = first_id;
    return {std::move(first)};
}

std::expected<openai::StreamedMessage, std::string> read_message(std::string_view data) {
    auto read = json::from_text<NativeOpenrouterLLMResponse>(data);
    if (!read) return std::unexpected(std::move(read.error().message));
    openai::StreamedMessage m;
    m.model = std::move(read->model);
    if (read->usage)
        m.usage = NativeLLMUsage{read->usage->prompt_tokens, read->usage->completion_tokens, read->usage->total_tokens};
    if (read->error) m.error = std::move(read->error->message);
    if (!read->choices.empty()) {
        m.delta = std::move(read->choices.front().delta);
        m.finish_reason = std::move(read->choices.front().finish_reason);
    }
    return m;
}

// A message that is no response may be an error body of its own.
Chunks unreadable_message(std::string_view data, const std::string& error) {
    CORVO_LOG_ERROR("[LLM Client][MessageParser] Error parsing message: {}, error {}", data, error);
    auto body = json::from_text<NativeOpenrouterLLMErrorResponse>(data);
    if (!body) {
        CORVO_LOG_ERROR("[LLM Client][MessageParser] Error parsing error failed: {}", body.error().message);
        return {chunk()};
    }
    auto c = chunk("error");
    c.response_type = "error";
    c.error = data;
    c.code = 985;
    return {std::move(c)};
}

}  // namespace

LLMClientRequestRaw build_body(const LLMClientRequest& request, bool, bool) {
    const LLMClientModel& m = request.model;
    const bool pass_back = pass_back_reasoning(m.extra_config);
    const std::string key = model_key("openrouter", m.model);
    const bool gemini_model = m.model.starts_with("google/gemini-");
    LLMClientRequestRaw body;
    body.model = m.model;
    for (const auto& msg : m.messages) {
        OpenAIMessage out;
        out.role = msg.role;
        out.content = openai::content_of(msg.content);
        out.name = openai::non_empty(msg.name);
        out.tool_call_id = openai::non_empty(msg.tool_call_id);
        out.tool_calls = openai::tool_call_items(msg.tool_calls);
        const bool assistant = msg.role == "assistant";
        if (pass_back && assistant)
            out.reasoning = msg.extra_info && msg.extra_info->model.starts_with("openrouter//") ? msg.extra_info->content
                                                                                                 : std::string();
        if (gemini_model && assistant && msg.tool_calls && !msg.tool_calls->empty() &&
            !msg.tool_calls->front().id.empty())
            out.reasoning_details = details_for(msg, key, msg.tool_calls->front().id);
        body.messages.emplace_back(std::move(out));
    }
    body.stream = m.stream;
    body.max_tokens = m.max_tokens;
    if (m.tools && !m.tools->empty()) body.tools = convert_tools_for_provider(*m.tools, "openrouter");
    body.usage = LLMClientUsageRaw{true};
    body.user = m.user;
    if (pass_back && m.model.find("deepseek") != std::string::npos) body.reasoning = LLMClientReasoningRaw{"medium"};
    return body;
}

http::HeaderMap request_headers(HeaderContext context) { return bearer_headers(std::move(context)); }

Chunks parse_event(std::string_view event_name, std::string_view data) {
    static constexpr openai::StreamDialect dialect{.read = read_message,
                                                   .unreadable = unreadable_message,
                                                   .reasoning = &Delta::reasoning,
                                                   .reasoning_details = true};
    return openai::parse_streamed(event_name, data, dialect);
}

std::vector<std::string> list_models(std::string_view body) {
    auto read = json::from_text<OpenrouterModelListResponse>(body);
    if (!read) {
        CORVO_LOG_ERROR("Error parsing JSON: {}", read.error().message);
        return {};
    }
    std::vector<std::string> out;
    for (auto& m : read->data) out.push_back(std::move(m.id));
    return out;
}

}  // namespace openrouter

}  // namespace corvo::llm_client
