// The Anthropic provider: message bodies, headers, stream events and the model list.

#include "infrastructure/llm_client/providers.hpp"
#include "infrastructure/llm_client/tool_conversion.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <limits>

namespace corvo::llm_client {

namespace anthropic {

namespace {

using Block = AnthropicClientMessageContentBlock;

struct AnthropicDeltaContent {
    std::string type;
    std::optional<std::string> text;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<bj::value> input;
    std::optional<std::string> partial_json;
    std::optional<std::string> thinking;
};
CORVO_JSON_RECORD(AnthropicDeltaContent, (), (type, text, id, name, input, partial_json, thinking))

struct NativeAnthropicLLMResponse {
    std::string type;
    std::uint32_t index = 0;
    AnthropicDeltaContent delta;
};
CORVO_JSON_RECORD(NativeAnthropicLLMResponse, (), (type, index, delta))

struct NativeAnthropicUsage {
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> cache_creation_input_tokens;
    std::optional<std::uint32_t> cache_read_input_tokens;
    std::optional<std::uint32_t> output_tokens;
};
CORVO_JSON_RECORD(NativeAnthropicUsage, (),
                  (input_tokens, cache_creation_input_tokens, cache_read_input_tokens, output_tokens))

struct NativeAnthropicMessageDelta {
    std::string type;
    std::optional<NativeAnthropicUsage> usage;
};
CORVO_JSON_RECORD(NativeAnthropicMessageDelta, (), (type, usage))

struct AnthropicModel {
    std::string type;
    std::string id;
    std::string display_name;
    std::string created_at;
};
CORVO_JSON_RECORD(AnthropicModel, (), (type, id, display_name, created_at))

struct AnthropicModelListResponse {
    std::vector<AnthropicModel> data;
    bool has_more = false;
    std::string first_id;
    std::string last_id;
};
CORVO_JSON_RECORD(AnthropicModelListResponse, (), (data, has_more, first_id, last_id))

// A data URL's media type and base64 data; both empty for anything else.
AnthropicClientMessageContentBlockImage image_source(std::string_view url) {
    std::string_view rest = url.starts_with("data:") ? url.substr(5) : std::string_view();
    auto sep = rest.find(";base64,");
    AnthropicClientMessageContentBlockImage source;
    source.type = "base64";
    source.media_type = sep == std::string_view::npos ? std::string() : std::string(rest.substr(0, sep));
    source.data = sep == std::string_view::npos ? std::string() : std::string(rest.substr(sep + 8));
    return source;
}

std::vector<Block> blocks_of(const LLMClientMessageContent& content) {
    std::vector<Block> out;
    if (const auto* text = std::get_if<std::string>(&content)) {
        if (!text->empty()) out.push_back(Block{.kind = Block::Kind::text, .text = *text});
        return out;
    }
    for (const auto& b : std::get<1>(content)) {
        if (b.type == BlockKind::Text)
            out.push_back(Block{.kind = Block::Kind::text, .text = b.text, .cache_control = b.cache_control});
        else
            out.push_back(Block{.kind = Block::Kind::image, .source = image_source(b.text), .cache_control = b.cache_control});
    }
    return out;
}

AnthropicClientMessageContent content_or_text(std::vector<Block> blocks, const LLMClientMessageContent& content) {
    if (!blocks.empty()) return blocks;
    return openai::plain_text(content);
}

std::int32_t tool_index(std::int64_t content_index) {
    return static_cast<std::int32_t>(std::max<std::int64_t>(content_index - 1, 0));
}

// Counts summed without wrapping: at most the largest 32-bit count.
std::int32_t saturated(std::uint64_t n) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

LLMClientRequestRaw build_body(const LLMClientRequest& request, bool, bool) {
    const LLMClientModel& m = request.model;
    LLMClientRequestRaw body;
    std::optional<LLMClientSystemRaw> system;
    for (const auto& msg : m.messages) {
        if (msg.role == "system") {
            if (const auto* text = std::get_if<std::string>(&msg.content)) {
                system = *text;
                continue;
            }
            const auto& blocks = std::get<1>(msg.content);
            auto marked = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.cache_control.has_value(); });
            if (marked == blocks.end()) system = openai::plain_text(msg.content);
            else system = std::vector<SystemBlock>{{"text", openai::plain_text(msg.content), marked->cache_control}};
            continue;
        }
        AnthropicMessage out;
        if (msg.role == "user") {
            out.role = "user";
            out.content = content_or_text(blocks_of(msg.content), msg.content);
        } else if (msg.role == "assistant") {
            out.role = "assistant";
            auto blocks = blocks_of(msg.content);
            if (msg.tool_calls)
                for (const auto& call : *msg.tool_calls) {
                    boost::system::error_code ec;
                    bj::value input = bj::parse(call.function_call.arguments, ec);
                    if (ec) input = bj::value(call.function_call.arguments);
                    blocks.push_back(Block{.kind = Block::Kind::tool_use, .id = call.id,
                                           .name = call.function_call.name, .input = std::move(input)});
                }
            out.content = content_or_text(std::move(blocks), msg.content);
        } else if (msg.role == "tool") {
            if (!msg.tool_call_id) continue;
            out.role = "user";
            out.content = std::vector<Block>{Block{.kind = Block::Kind::tool_result, .tool_use_id = *msg.tool_call_id,
                                                   .content = openai::plain_text(msg.content)}};
        } else {
            out.role = "user";
            out.content = openai::plain_text(msg.content);
        }
        body.messages.emplace_back(std::move(out));
    }
    body.model = m.model;
    body.stream = m.stream;
    body.max_tokens = m.max_tokens;
    body.system = std::move(system);
    if (m.tools && !m.tools->empty()) body.tools = convert_tools_for_provider(*m.tools, "anthropic");
    return body;
}

http::HeaderMap request_headers(HeaderContext context) {
    http::HeaderMap headers;
    headers.insert("x-api-key", std::move(context.api_key));
    headers.insert("anthropic-version", "2023-06-01");
    return headers;
}

Chunks parse_event(std::string_view event_name, std::string_view data) {
    if (event_name == "content_block_delta") {
        auto read = json::from_text<NativeAnthropicLLMResponse>(data);
        if (!read) {
            CORVO_LOG_ERROR("Error parsing content_block_delta JSON: {}", read.error().message);
            return {chunk()};
        }
        const auto& d = read->delta;
        if (d.type == "text_delta") {
            auto c = chunk("content_block_delta");
            c.chat_completion = d.text.value_or("");
            return {std::move(c)};
        }
        if (d.type == "input_json_delta") {
            if (!d.partial_json) return {chunk()};
            LLMClientToolCall call;
            call.id = d.id;
            call.function.name = d.name;
            call.function.arguments = *d.partial_json;
            call.index = tool_index(read->index);
            auto c = chunk("content_block_delta");
            c.tool_calls = std::vector<LLMClientToolCall>{std::move(call)};
            return {std::move(c)};
        }
        if (d.type == "thinking_delta") {
            if (!d.thinking) return {chunk()};
            auto c = chunk("content_block_delta");
            c.reasoning_content = *d.thinking;
            return {std::move(c)};
        }
        if (d.type == "signature_delta") {
            CORVO_LOG_DEBUG("Received signature_delta for thinking block verification");
            return {chunk()};
        }
        CORVO_LOG_WARN("Unknown delta type received: {}", d.type);
        return {chunk()};
    }
    if (event_name == "content_block_start") {
        boost::system::error_code ec;
        bj::value v = bj::parse(data, ec);
        if (ec) {
            CORVO_LOG_ERROR("Error parsing content_block_start JSON: {}", ec.message());
            return {chunk()};
        }
        const bj::object* o = v.if_object();
        const bj::value* block = o ? o->if_contains("content_block") : nullptr;
        if (!block) return {chunk()};
        auto text_of = [](const bj::value* b, std::string_view key) -> std::optional<std::string> {
            const bj::object* bo = b ? b->if_object() : nullptr;
            const bj::value* x = bo ? bo->if_contains(key) : nullptr;
            if (x && x->is_string()) return std::string(x->get_string());
            return std::nullopt;
        };
        auto type = text_of(block, "type");
        std::int64_t index = 0;
        if (const bj::value* i = o->if_contains("index")) {
            if (i->is_int64()) index = static_cast<std::int32_t>(i->get_int64());
        }
        if (type == "tool_use") {
            LLMClientToolCall call;
            call.id = text_of(block, "id");
            call.type = "function";
            call.function.name = text_of(block, "name");
            call.index = tool_index(index);
            auto c = chunk("content_block_start");
            c.tool_calls = std::vector<LLMClientToolCall>{std::move(call)};
            return {std::move(c)};
        }
        CORVO_LOG_WARN("Unknown content block type: {}", type ? "Some(" + json::debug_quoted(*type) + ")" : "None");
        return {chunk()};
    }
    if (event_name == "message_delta") {
        auto read = json::from_text<NativeAnthropicMessageDelta>(data);
        if (!read) {
            CORVO_LOG_WARN("Unable to parse message delta");
            return {chunk()};
        }
        if (!read->usage) return {chunk()};
        const auto& u = *read->usage;
        const std::uint64_t prompt = std::uint64_t{u.input_tokens.value_or(0)} +
                                     u.cache_creation_input_tokens.value_or(0) + u.cache_read_input_tokens.value_or(0);
        const std::uint64_t completion = u.output_tokens.value_or(0);
        auto c = chunk("token_usage");
        c.prompt_tokens = saturated(prompt);
        c.completion_tokens = saturated(completion);
        c.total_tokens = saturated(std::uint64_t(c.prompt_tokens) + std::uint64_t(c.completion_tokens));
        return {std::move(c)};
    }
    if (event_name == "message_stop") {
        auto c = chunk("message_stop");
        c.stop_reason = data;
        return {std::move(c)};
    }
    CORVO_LOG_WARN("Unknown Anthropic event type: {}", event_name);
    return {chunk()};
}

std::vector<std::string> list_models(std::string_view body) {
    auto read = json::from_text<AnthropicModelListResponse>(body);
    if (!read) {
        CORVO_LOG_ERROR("Error parsing JSON: {}", read.error().message);
        return {};
    }
    std::vector<std::string> out;
    for (auto& m : read->data) out.push_back(std::move(m.id));
    return out;
}

}  // namespace anthropic

}  // namespace corvo::llm_client
