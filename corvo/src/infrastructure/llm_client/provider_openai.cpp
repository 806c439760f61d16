// The OpenAI-compatible provider: entries "openai", "custom" and "xai", and the parts the other
// OpenAI-style providers share.

#include "infrastructure/llm_client/providers.hpp"
#include "infrastructure/llm_client/tool_conversion.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

namespace corvo::llm_client {

namespace openai {

namespace {

std::int32_t non_negative(std::int32_t n) { return std::max(n, 0); }

LLMClientRequestRaw build(const LLMClientRequest& request, bool use_max_completion_tokens) {
    const LLMClientModel& m = request.model;
    const bool pass_back = pass_back_reasoning(m.extra_config);
    LLMClientRequestRaw body;
    body.model = m.model;
    body.messages.reserve(m.messages.size());
    for (const auto& msg : m.messages) {
        OpenAIMessage out;
        out.role = msg.role;
        out.content = content_of(msg.content);
        out.name = non_empty(msg.name);
        out.tool_call_id = non_empty(msg.tool_call_id);
        out.tool_calls = tool_call_items(msg.tool_calls);
        if (pass_back && msg.role == "assistant")
            out.reasoning_content = msg.extra_info && msg.extra_info->model.starts_with("openai//")
                                        ? msg.extra_info->content
                                        : std::string();
        body.messages.emplace_back(std::move(out));
    }
    body.stream = m.stream;
    if (m.max_tokens) {
        if (use_max_completion_tokens) body.max_completion_tokens = m.max_tokens;
        else body.max_tokens = m.max_tokens;
    }
    if (m.tools && !m.tools->empty()) body.tools = convert_tools_for_provider(*m.tools, "openai");
    if (pass_back && m.model.find("deepseek-chat") != std::string::npos) body.thinking = LLMClientThinkingRaw{"enabled"};
    return body;
}

}  // namespace

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

OpenAIClientMessageContent content_of(const LLMClientMessageContent& content) {
    if (const auto* text = std::get_if<std::string>(&content)) return *text;
    std::vector<OpenAIClientMessageContentBlock> blocks;
    for (const auto& b : std::get<1>(content)) {
        OpenAIClientMessageContentBlock o;
        if (b.type == BlockKind::Text) {
            o.type = "text";
            o.text = b.text;
        } else {
            o.type = "image_url";
            o.image_url = OpenAIClientMessageContentBlockImage{b.text};
        }
        o.cache_control = b.cache_control;
        blocks.push_back(std::move(o));
    }
    return blocks;
}

std::optional<std::vector<LLMClientToolCallItemRaw>> tool_call_items(
    const std::optional<std::vector<LLMClientToolcallItem>>& calls) {
    if (!calls || calls->empty()) return std::nullopt;
    std::vector<LLMClientToolCallItemRaw> out;
    out.reserve(calls->size());
    for (const auto& c : *calls)
        out.push_back({static_cast<std::uint64_t>(std::max(c.index, 0)), c.id, c.type,
                       {c.function_call.name, c.function_call.arguments}, std::nullopt});
    return out;
}

std::string plain_text(const LLMClientMessageContent& content) {
    if (const auto* text = std::get_if<std::string>(&content)) return *text;
    std::string out;
    bool first = true;
    for (const auto& b : std::get<1>(content)) {
        if (b.type != BlockKind::Text) continue;
        if (!first) out += '\n';
        out += b.text;
        first = false;
    }
    return out;
}

LLMClientRequestRaw build_body(const LLMClientRequest& request, bool, bool use_max_completion_tokens) {
    return build(request, use_max_completion_tokens);
}

LLMClientRequestRaw build_body_openai(const LLMClientRequest& request, bool, bool) { return build(request, true); }

Chunks parse_streamed(std::string_view event_name, std::string_view data, const StreamDialect& dialect) {
    if (event_name == "error") {
        LLMClientResponse c = chunk("error");
        c.error = data;
        c.code = 985;
        return {std::move(c)};
    }
    if (event_name != "message") return {chunk()};
    auto read = dialect.read(data);
    if (!read) {
        if (data == "[DONE]") {
            LLMClientResponse c;
            c.stop_reason = "[DONE]";
            return {std::move(c)};
        }
        if (dialect.unreadable) return dialect.unreadable(data, read.error());
        CORVO_LOG_ERROR("Error parsing JSON: {}", read.error());
        // A chunk that does not read is a part of the reply lost: the call fails rather than going
        // on with what is left.
        auto c = chunk("error");
        c.response_type = "error";
        c.error = "Error parsing JSON: " + read.error();
        c.code = 985;
        return {std::move(c)};
    }
    StreamedMessage& m = *read;
    if (m.error) {
        auto c = chunk("error");
        c.response_type = "error";
        c.error = *m.error;
        c.code = 985;
        return {std::move(c)};
    }
    Chunks out;
    if (m.delta) {
        Delta& d = *m.delta;
        if (d.content && !d.content->empty()) {
            auto c = chunk(event_name, m.model);
            c.chat_completion = std::move(*d.content);
            out.push_back(std::move(c));
        }
        if (const auto& reasoning = d.*dialect.reasoning; reasoning && !(dialect.skip_empty_reasoning && reasoning->empty())) {
            auto c = chunk(event_name, m.model);
            c.reasoning_content = *reasoning;
            out.push_back(std::move(c));
        }
        if (d.tool_calls && !d.tool_calls->empty()) {
            auto c = chunk(event_name, m.model);
            c.tool_calls = *d.tool_calls;
            out.push_back(std::move(c));
            for (const auto& call : *d.tool_calls) {
                if (!dialect.gemini_signatures) break;
                if (!call.extra_content || !call.extra_content->google) continue;
                if (const auto& sig = call.extra_content->google->thought_signature) {
                    auto s = chunk(event_name, m.model);
                    s.extra_info = LLMClientMessageExtraInfo{model_key("gemini", m.model), 1, *sig};
                    out.push_back(std::move(s));
                }
                break;
            }
        }
        if (dialect.reasoning_details && d.reasoning_details) {
            auto c = chunk(event_name, m.model);
            c.extra_info = LLMClientMessageExtraInfo{model_key("openrouter", m.model), 1,
                                                     json::to_json_text(*d.reasoning_details)};
            out.push_back(std::move(c));
        }
    }
    if (m.usage) {
        auto c = chunk("token_usage", m.model);
        c.prompt_tokens = non_negative(m.usage->prompt_tokens);
        c.completion_tokens = non_negative(m.usage->completion_tokens);
        c.total_tokens = non_negative(m.usage->total_tokens);
        out.push_back(std::move(c));
        if (dialect.done_after_usage) {
            LLMClientResponse done;
            done.stop_reason = "DONE";
            out.push_back(std::move(done));
        }
    }
    if (dialect.done_on_finish && m.finish_reason && !m.finish_reason->empty()) {
        LLMClientResponse c;
        // A reply cut at the model's output limit must not read as a whole one.
        c.stop_reason = *m.finish_reason == "length" ? "length" : "DONE";
        out.push_back(std::move(c));
    }
    if (out.empty()) out.push_back(chunk(event_name, m.model));
    return out;
}

std::optional<std::string> error_member_message(std::string_view data) {
    boost::system::error_code ec;
    bj::value value = bj::parse(data, ec);
    const bj::object* o = ec ? nullptr : value.if_object();
    const bj::value* error = o ? o->if_contains("error") : nullptr;
    if (!error || error->is_null()) return std::nullopt;
    if (const auto* text = error->if_string()) return std::string(*text);
    if (const auto* body = error->if_object())
        if (const auto* message = body->if_contains("message"); message && message->is_string())
            return std::string(message->get_string());
    return bj::serialize(*error);
}

std::expected<StreamedMessage, std::string> read_streamed_message(std::string_view data) {
    auto read = read_native_llm_message(data);
    if (!read) {
        // An OpenAI-style error sent inside the stream ({"error":{"message":...}}).
        if (auto message = error_member_message(data)) {
            StreamedMessage m;
            m.error = std::move(*message);
            return m;
        }
        return std::unexpected(std::move(read.error().message));
    }
    StreamedMessage m;
    m.model = std::move(read->model);
    m.usage = read->usage;
    m.finish_reason = std::move(read->finish_reason);
    if (!read->choices.empty()) {
        auto& first = read->choices.front();
        m.delta = std::move(first.delta);
        if (!m.finish_reason) m.finish_reason = std::move(first.finish_reason);
    }
    return m;
}

Chunks parse_event(std::string_view event_name, std::string_view data) {
    static constexpr StreamDialect dialect{.read = read_streamed_message, .gemini_signatures = true, .done_on_finish = true};
    return parse_streamed(event_name, data, dialect);
}

std::vector<std::string> list_models(std::string_view body) {
    auto read = json::from_text<OpenAIModelListResponse>(body);
    if (!read) {
        CORVO_LOG_ERROR("Error parsing JSON: {}", read.error().message);
        return {};
    }
    std::vector<std::string> out;
    out.reserve(read->data.size());
    for (auto& m : read->data) out.push_back(std::move(m.id));
    return out;
}

}  // namespace openai

}  // namespace corvo::llm_client
