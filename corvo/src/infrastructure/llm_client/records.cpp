#include "infrastructure/llm_client/records.hpp"

#include "corvo/base/json_record_text.hpp"
#include "corvo/base/json_tagged.hpp"

#include <cmath>

namespace corvo::json {

namespace lc = llm_client;

// Read from text, only the name; from a parsed value also {"text": null}.
Result<lc::BlockKind> Codec<lc::BlockKind>::decode(const bj::value& v, DecodeContext& ctx) {
    TaggedForm form;
    if (v.is_string()) {
        form.name = v.get_string();
    } else if (ctx.from_text()) {
        return std::unexpected(invalid_type(ctx, v, "variant identifier"));
    } else {
        auto tagged = tagged_form(v, ctx);
        if (!tagged) return std::unexpected(std::move(tagged.error()));
        form = *tagged;
    }
    std::optional<lc::BlockKind> kind;
    if (form.name == "text") kind = lc::BlockKind::Text;
    else if (form.name == "image_url") kind = lc::BlockKind::Image;
    else
        return std::unexpected(ctx.error("unknown variant `" + std::string(form.name) + "`, expected `text` or `image_url`"));
    if (form.payload && !form.payload->is_null()) return std::unexpected(invalid_type(ctx, *form.payload, "unit"));
    return *kind;
}

bj::value Codec<lc::BlockKind>::encode(lc::BlockKind k) {
    return bj::value(k == lc::BlockKind::Text ? "text" : "image_url");
}

Result<lc::LLMClientMessageContent> Codec<lc::LLMClientMessageContent>::decode(const bj::value& v,
                                                                               DecodeContext& ctx) {
    if (v.is_string()) return lc::LLMClientMessageContent(std::string(v.get_string()));
    if (v.is_array()) {
        // An untagged alternative reads the content as a parsed value, whatever the message came from.
        const bool was_text = ctx.set_from_text(false);
        auto blocks = Codec<std::vector<lc::LLMClientMessageBlockContent>>::decode(v, ctx);
        ctx.set_from_text(was_text);
        if (blocks) return lc::LLMClientMessageContent(std::move(*blocks));
    }
    return std::unexpected(ctx.error("data did not match any variant of untagged enum LLMClientMessageContent"));
}

bj::value Codec<lc::LLMClientMessageContent>::encode(const lc::LLMClientMessageContent& c) {
    if (const auto* s = std::get_if<std::string>(&c)) return bj::value(*s);
    return json::encode(std::get<1>(c));
}

Result<lc::LLMClientSystemPrompt> Codec<lc::LLMClientSystemPrompt>::decode(const bj::value& v, DecodeContext& ctx) {
    if (v.is_string()) return lc::LLMClientSystemPrompt(std::string(v.get_string()));
    auto with_cache = Codec<lc::SystemWithCache>::decode(v, ctx);
    if (with_cache) return lc::LLMClientSystemPrompt(std::move(*with_cache));
    return std::unexpected(ctx.error("data did not match any variant of untagged enum LLMClientSystemPrompt"));
}

bj::value Codec<lc::LLMClientSystemPrompt>::encode(const lc::LLMClientSystemPrompt& c) {
    if (const auto* s = std::get_if<std::string>(&c)) return bj::value(*s);
    return json::encode(std::get<1>(c));
}

bj::value Codec<lc::OpenAIClientMessageContent>::encode(const lc::OpenAIClientMessageContent& c) {
    if (const auto* s = std::get_if<std::string>(&c)) return bj::value(*s);
    return json::encode(std::get<1>(c));
}

bj::value Codec<lc::AnthropicClientMessageContentBlock>::encode(const lc::AnthropicClientMessageContentBlock& b) {
    using K = lc::AnthropicClientMessageContentBlock::Kind;
    bj::object o;
    switch (b.kind) {
        case K::text: o["type"] = "text"; break;
        case K::image: o["type"] = "image"; break;
        case K::tool_use: o["type"] = "tool_use"; break;
        case K::tool_result: o["type"] = "tool_result"; break;
    }
    if (b.text) o["text"] = *b.text;
    if (b.source) o["source"] = json::encode(*b.source);
    if (b.kind == K::tool_use) {
        if (b.id) o["id"] = *b.id;
        if (b.name) o["name"] = *b.name;
        if (b.input) o["input"] = *b.input;
    }
    if (b.kind == K::tool_result) {
        if (b.tool_use_id) o["tool_use_id"] = *b.tool_use_id;
        if (b.content) o["content"] = *b.content;
    }
    if (b.cache_control) o["cache_control"] = json::encode(*b.cache_control);
    return o;
}

bj::value Codec<lc::AnthropicClientMessageContent>::encode(const lc::AnthropicClientMessageContent& c) {
    if (const auto* s = std::get_if<std::string>(&c)) return bj::value(*s);
    bj::array a;
    for (const auto& b : std::get<1>(c)) a.push_back(Codec<lc::AnthropicClientMessageContentBlock>::encode(b));
    return a;
}

bj::value Codec<lc::AWSClientMessageContentBlock>::encode(const lc::AWSClientMessageContentBlock& b) {
    return std::visit([](const auto& alternative) { return json::encode(alternative); }, b);
}

bj::value Codec<lc::LLMClientRequestMessageRaw>::encode(const lc::LLMClientRequestMessageRaw& m) {
    return std::visit([](const auto& alternative) { return json::encode(alternative); }, m);
}

bj::value Codec<lc::LLMClientSystemRaw>::encode(const lc::LLMClientSystemRaw& s) {
    return std::visit(
        [](const auto& alternative) -> bj::value {
            using A = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<A, std::string>) return bj::value(alternative);
            else return json::encode(alternative);
        },
        s);
}

bj::value Codec<lc::LLMClientCacheControl>::encode(const lc::LLMClientCacheControl&) {
    return bj::object{{"type", "ephemeral"}};
}

bj::value Codec<lc::LLMClientToolsRaw>::encode(const lc::LLMClientToolsRaw& t) {
    if (t.kind == lc::LLMClientToolsRaw::Kind::anthropic) return json::encode(t.anthropic);
    return json::encode(t.openai);
}

bj::value Codec<lc::AWSClientInferenceConfiguration>::encode(const lc::AWSClientInferenceConfiguration& c) {
    bj::object o;
    if (c.max_tokens) o["maxTokens"] = *c.max_tokens;
    if (c.temperature && std::isfinite(*c.temperature)) o["temperature"] = json::encode(*c.temperature);
    if (c.top_p && std::isfinite(*c.top_p)) o["topP"] = json::encode(*c.top_p);
    return o;
}

namespace {
// Any alternative of a variant, as the text writer writes it.
template <class... A>
void append_alternative(std::string& out, const std::variant<A...>& v) {
    std::visit([&out](const auto& alternative) { json::append_encoded(out, alternative); }, v);
}
}  // namespace

void Codec<lc::OpenAIClientMessageContent>::append_text(std::string& out, const lc::OpenAIClientMessageContent& c) {
    append_alternative(out, c);
}

void Codec<lc::AnthropicClientMessageContent>::append_text(std::string& out,
                                                           const lc::AnthropicClientMessageContent& c) {
    append_alternative(out, c);
}

void Codec<lc::AWSClientMessageContentBlock>::append_text(std::string& out, const lc::AWSClientMessageContentBlock& b) {
    append_alternative(out, b);
}

void Codec<lc::LLMClientRequestMessageRaw>::append_text(std::string& out, const lc::LLMClientRequestMessageRaw& m) {
    append_alternative(out, m);
}

void Codec<lc::LLMClientSystemRaw>::append_text(std::string& out, const lc::LLMClientSystemRaw& s) {
    append_alternative(out, s);
}

void Codec<lc::LLMClientCacheControl>::append_text(std::string& out, const lc::LLMClientCacheControl&) {
    out += R"({"type":"ephemeral"})";
}

void Codec<lc::LLMClientToolsRaw>::append_text(std::string& out, const lc::LLMClientToolsRaw& t) {
    if (t.kind == lc::LLMClientToolsRaw::Kind::anthropic) json::append_encoded(out, t.anthropic);
    else json::append_encoded(out, t.openai);
}

}  // namespace corvo::json

namespace corvo::llm_client {

std::string write_request_body(const LLMClientRequestRaw& body) { return json::encoded_text(body); }

json::Result<NativeLLMMessage> read_native_llm_message(std::string_view text) {
    // A streamed answer reads one of these per event: the usual ones without a tree, the others'
    // tree in one block, given back whole.
    if (auto usual = read_usual_native_llm_message(text)) return std::move(*usual);
    return json::from_text_pooled<NativeLLMMessage>(text, native_llm_message_max_depth);
}

}  // namespace corvo::llm_client
