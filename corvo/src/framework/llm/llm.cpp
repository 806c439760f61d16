/*
 * Supports model replies and the clients that produce them. Reply text grows in a buffer that
 * copies share, so handing out a snapshot for each streamed piece need not copy the bytes. Around
 * it are the ordering of tool calls, locked delivery of text to an observer, the JSON for response
 * formats, and a table with one client per provider kind.
 */
#include "framework/llm/llm.hpp"

#include "framework/type_registry.hpp"

#include <algorithm>
#include <cstring>

namespace corvo::framework::llm {

struct ReplyText::Buffer {
    explicit Buffer(std::size_t capacity) : bytes(std::make_unique<char[]>(capacity)), capacity(capacity) {}
    std::unique_ptr<char[]> bytes;
    std::size_t capacity;
    // Bytes [0, used) belong to some copy; a copy appends in place only at the end of them.
    std::atomic<std::size_t> used{0};
};

std::string_view ReplyText::view() const {
    return buffer_ ? std::string_view(buffer_->bytes.get(), size_) : std::string_view();
}

SharedText ReplyText::shared() const {
    if (!buffer_ || size_ == 0) return SharedText();
    return SharedText(buffer_, view());
}

void ReplyText::append(std::string_view piece) {
    if (piece.empty()) return;
    const std::size_t size = size_ + piece.size();
    if (buffer_ && size <= buffer_->capacity) {
        std::size_t expected = size_;
        // Claims the bytes after this copy's end, which works only if no other copy has written
        // there. Say two copies hold 5 bytes of a 64-byte buffer: the first appends 3 and moves
        // used from 5 to 8; the second still expects 5, fails, and goes on to a buffer of its own.
        if (buffer_->used.compare_exchange_strong(expected, size)) {
            std::memcpy(buffer_->bytes.get() + size_, piece.data(), piece.size());
            size_ = size;
            return;
        }
    }
    // Doubling keeps repeated appends cheap: a total of 10 bytes gets the minimum of 64, a total
    // of 40 gets 80.
    auto grown = std::make_shared<Buffer>(std::max<std::size_t>(size * 2, 64));
    // On a first append there is no old buffer, and the size check keeps the null pointer from
    // being dereferenced.
    if (size_) std::memcpy(grown->bytes.get(), buffer_->bytes.get(), size_);
    std::memcpy(grown->bytes.get() + size_, piece.data(), piece.size());
    grown->used.store(size);
    buffer_ = std::move(grown);
    size_ = size;
}

void place_tool_call(std::vector<ToolCall>& calls, ToolCall call) {
    // The list must already be sorted by index. With 0 and 2 present, a call with index 1 goes
    // between them, while another 2 replaces the existing call whole.
    auto at = std::lower_bound(calls.begin(), calls.end(), call.index,
                               [](const ToolCall& c, std::uint64_t index) { return c.index < index; });
    if (at != calls.end() && at->index == call.index) *at = std::move(call);
    else calls.insert(at, std::move(call));
}

boost::asio::awaitable<void> SharedStreamObserver::deliver(ReplyText text) {
    // The guard is held until on_text completes, so deliveries cannot overlap.
    auto observer = co_await lock_.write();
    co_await (*observer)->on_text(std::move(text));
}

boost::json::value response_format_json(const ResponseFormat& format) {
    boost::json::object out;
    if (std::holds_alternative<response_format::Text>(format)) {
        out["type"] = "text";
    } else if (std::holds_alternative<response_format::JsonObject>(format)) {
        out["type"] = "json_object";
    } else {
        const auto& schema = std::get<response_format::JsonSchema>(format);
        boost::json::object inner;
        // Unset optional fields are left out of the object, not written as null.
        if (schema.description) inner["description"] = *schema.description;
        inner["name"] = schema.name;
        if (schema.schema) inner["schema"] = *schema.schema;
        if (schema.strict) inner["strict"] = *schema.strict;
        out["type"] = "json_schema";
        out["json_schema"] = std::move(inner);
    }
    return out;
}

std::string invalid_config_text(std::string_view client, const std::type_info& expected) {
    return "llm " + std::string(client) + " expect config " + type_display_name(expected);
}

std::string_view provider_kind_text(LLMProviderKind kind) {
    switch (kind) {
        case LLMProviderKind::OpenRouter: return "open-router";
        case LLMProviderKind::OpenAI: return "openai";
        case LLMProviderKind::DeepSeek: return "deepseek";
        case LLMProviderKind::LLMRawChat: return "llmrawchat";
    }
    return "";
}

std::expected<void, LLMProviderError> LLMProviders::add(LLMProviderKind kind, std::shared_ptr<LLM> llm) {
    // When the kind is taken, try_emplace leaves the registered client in place, so the first one
    // added stays.
    auto [it, inserted] = table_.try_emplace(kind, std::move(llm));
    if (!inserted)
        return std::unexpected(LLMProviderError(core::llm_provider_error::AlreadyExists{std::string(provider_kind_text(kind))}));
    return {};
}

std::expected<std::shared_ptr<LLM>, LLMProviderError> LLMProviders::get(LLMProviderKind kind) const {
    auto it = table_.find(kind);
    if (it == table_.end())
        return std::unexpected(LLMProviderError(core::llm_provider_error::NotFound{std::string(provider_kind_text(kind))}));
    return it->second;
}

}  // namespace corvo::framework::llm

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::framework::llm::LLMStreamEvent, LLMStreamEvent);
