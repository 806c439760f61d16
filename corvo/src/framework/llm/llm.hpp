#pragma once
// The model call interface. Agents hold model clients as LLM, which takes the run configuration
// type-erased; each client is written against LLMBackend<Config>, naming its own configuration
// type, and one adapter (make_llm) turns a backend into an LLM after checking the configuration's
// type. Agents keep their clients in a provider table keyed by LLMProviderKind. A streamed reply
// is a ReplyStream of LLMStreamEvent items.

#include "framework/core/error.hpp"
#include "framework/core/shared_text.hpp"
#include "framework/message.hpp"
#include "framework/tool/tool_box.hpp"

#include "corvo/base/async_rw_lock.hpp"
#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

namespace corvo::framework::llm {

using core::LLMError;
using core::LLMProviderError;
using core::SharedText;

// The run configuration of the framework's own clients; its default brings nothing.
struct LLMRunConfig {
    std::optional<boost::json::object> settings;
    // The tools offered for this call; when absent the client's own options decide.
    std::optional<std::vector<tool::ToolDefinition>> tools;
    // Cancelling it ends the call (or the stream) with RequestCancelled.
    std::optional<base::CancellationToken> cancellation;
};

// Token counts of a reply.
struct LLMUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<std::uint32_t> reasoning_tokens;
    std::optional<std::uint32_t> cache_creation_input_tokens;
    std::optional<std::uint32_t> cache_read_input_tokens;
    bool operator==(const LLMUsage&) const = default;
};

// The reply of a non-streaming call: the generated text first; the tool calls and token usage the
// client reported; anything else a client adds in `extra`.
struct GenerateResult {
    std::string generation;
    boost::json::value extra;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<LLMUsage> usage;
};

// The whole text of a streamed reply so far. Copies share the bytes and never change: a stream
// appends to its own text and hands out copies, so each growing-text event costs only its piece.
class ReplyText {
public:
    ReplyText() = default;
    ReplyText(std::string_view text) { append(text); }
    ReplyText(const std::string& text) : ReplyText(std::string_view(text)) {}
    ReplyText(const char* text) : ReplyText(std::string_view(text)) {}

    std::string_view view() const;
    std::string str() const { return std::string(view()); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void append(std::string_view piece);
    // The same bytes as shared text, without a copy.
    SharedText shared() const;

    bool operator==(const ReplyText& o) const { return view() == o.view(); }
    friend bool operator==(const ReplyText& t, std::string_view s) { return t.view() == s; }

private:
    struct Buffer;
    std::shared_ptr<Buffer> buffer_;
    std::size_t size_ = 0;
};

// The usage state the gateway reports for fee-based accounts.
struct LLMFeeUsageEvent {
    std::int32_t contact_type = 0;
    std::int64_t remaining_usage = 0;
    std::string remaining_usage_str;
    bool upgrade_fee = false;
    std::string usage_type;
    std::string _type;
    std::int64_t already_usage = 0;
    bool operator==(const LLMFeeUsageEvent&) const = default;
};

// A place in the model service's queue, or its start or end.
struct LLMRequestWaitInQueueEvent {
    std::string queue_id;
    std::string message;
    std::uint32_t position = 0;
    std::optional<std::uint32_t> contact_type;
    std::optional<std::string> notify_event;
    std::optional<std::uint64_t> queue_type;
    enum class QueueStatus { Begin, End };
    std::optional<QueueStatus> queue_status;
    std::optional<bool> is_async;
    bool operator==(const LLMRequestWaitInQueueEvent&) const = default;
};

// Content the model service's content security changed on its way; the answer goes on.
struct LLMContentFilterWarningEvent {
    std::string hit_rule_id;
    std::string hit_rule_name;
    std::int32_t action_type = 0;
    std::string execute_point;  // "Pre" or "Post"
    bool operator==(const LLMContentFilterWarningEvent&) const = default;
};

// A usage notice of the account (remaining quota and the like).
struct LLMNotifyUsageEvent {
    std::string notify_type;
    std::uint64_t usage_type = 0;
    std::optional<boost::json::value> remain_usage;
    std::optional<std::string> msg;
    std::optional<boost::json::value> button;
    bool operator==(const LLMNotifyUsageEvent&) const = default;
};

namespace llm_stream_event {
// The whole text so far.
struct Text {
    ReplyText content;
    std::optional<std::string> reasoning;
    std::optional<LLMUsage> usage;
    bool operator==(const Text&) const = default;
};
// One tool call as far as it has arrived, its arguments repaired into valid JSON.
struct ToolCall {
    framework::ToolCall tool_call;
    std::optional<std::string> text;
    std::optional<LLMUsage> usage;
    bool operator==(const ToolCall&) const = default;
};
// The model finished its turn; the stream may still carry usage after it.
struct Finish {
    std::optional<std::string> reasoning;
    std::optional<LLMUsage> usage;
    bool operator==(const Finish&) const = default;
};
struct FeeUsage {
    LLMFeeUsageEvent value;
    bool operator==(const FeeUsage&) const = default;
};
struct QueueStatus {
    LLMRequestWaitInQueueEvent value;
    bool operator==(const QueueStatus&) const = default;
};
struct ContentFilterWarning {
    LLMContentFilterWarningEvent value;
    bool operator==(const ContentFilterWarning&) const = default;
};
struct NotifyUsage {
    LLMNotifyUsageEvent value;
    bool operator==(const NotifyUsage&) const = default;
};
using Variant = std::variant<Text, ToolCall, Finish, FeeUsage, QueueStatus, ContentFilterWarning, NotifyUsage>;
}  // namespace llm_stream_event

struct LLMStreamEvent : llm_stream_event::Variant {
    using variant_type = llm_stream_event::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(LLMStreamEvent);
    bool operator==(const LLMStreamEvent& o) const {
        return static_cast<const variant_type&>(*this) == static_cast<const variant_type&>(o);
    }
};

using LLMStreamItem = std::expected<LLMStreamEvent, LLMError>;

// The items of a streamed reply; nothing once the reply is complete, and nothing after that.
class ReplyStream {
public:
    virtual ~ReplyStream() = default;
    virtual boost::asio::awaitable<std::optional<LLMStreamItem>> next() = 0;
};

// Places a tool call in a reply's list by its index: it replaces the call of the same index, or
// goes in before the first call of a higher one.
void place_tool_call(std::vector<ToolCall>& calls, ToolCall call);

// Receives the text of a streamed reply as it grows.
class StreamObserver {
public:
    virtual ~StreamObserver() = default;
    virtual boost::asio::awaitable<void> on_text(ReplyText text) = 0;
};

// An observer that several calls may share: each delivery holds its asynchronous lock.
class SharedStreamObserver {
public:
    explicit SharedStreamObserver(std::unique_ptr<StreamObserver> observer) : lock_(std::move(observer)) {}
    boost::asio::awaitable<void> deliver(ReplyText text);

private:
    base::AsyncRwLock<std::unique_ptr<StreamObserver>> lock_;
};

// A tool as a client's options declare it.
struct ChatToolDefinition {
    std::string name;
    std::optional<std::string> description;
    std::optional<boost::json::value> parameters;
    bool operator==(const ChatToolDefinition&) const = default;
};

namespace tool_choice {
struct None {
    bool operator==(const None&) const = default;
};
struct Auto {
    bool operator==(const Auto&) const = default;
};
struct Function {
    std::string name;
    bool operator==(const Function&) const = default;
};
}  // namespace tool_choice
using ToolChoice = std::variant<tool_choice::None, tool_choice::Auto, tool_choice::Function>;

namespace response_format {
struct Text {
    bool operator==(const Text&) const = default;
};
struct JsonObject {
    bool operator==(const JsonObject&) const = default;
};
struct JsonSchema {
    std::string name;
    std::optional<std::string> description;
    std::optional<boost::json::value> schema;
    std::optional<bool> strict;
    bool operator==(const JsonSchema&) const = default;
};
}  // namespace response_format
// {"type":"text"}, {"type":"json_object"} or {"type":"json_schema","json_schema":{...}}.
using ResponseFormat = std::variant<response_format::Text, response_format::JsonObject, response_format::JsonSchema>;
boost::json::value response_format_json(const ResponseFormat& format);

// The option block of the framework's chat clients; every field is absent by default.
struct ChatModelOptions {
    std::optional<std::vector<std::string>> stop;
    std::optional<std::vector<ChatToolDefinition>> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<ResponseFormat> response_format;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<float> frequency_penalty;
    std::optional<float> presence_penalty;
    // When set, a non-streaming chat runs as a stream and reports the text as it grows.
    std::shared_ptr<SharedStreamObserver> stream_observer;
    std::optional<bool> include_usage;
};

// Options a client may be handed through LLM; every client ignores them there.
using LLMOptions = ChatModelOptions;

using Messages = std::span<const Message>;
template <class T>
using LLMResult = std::expected<T, LLMError>;

class LLM {
public:
    virtual ~LLM() = default;
    virtual std::string_view name() const = 0;
    virtual boost::asio::awaitable<LLMResult<GenerateResult>> generate(Messages messages) = 0;
    virtual boost::asio::awaitable<LLMResult<GenerateResult>> generate_with_config(Messages messages,
                                                                                  std::any config) = 0;
    // Sends the prompt as one human message and answers with the generated text alone.
    virtual boost::asio::awaitable<LLMResult<std::string>> invoke(std::string prompt) = 0;
    virtual boost::asio::awaitable<LLMResult<std::unique_ptr<ReplyStream>>> stream(Messages messages) = 0;
    virtual boost::asio::awaitable<LLMResult<std::unique_ptr<ReplyStream>>> stream_with_config(
        Messages messages, std::any config) = 0;
    virtual void set_options(LLMOptions) {}
    virtual void set_default_options(LLMOptions) {}
};

// A client that reads its run configuration as a `Config`.
template <class Config>
class LLMBackend {
public:
    using RunConfig = Config;
    virtual ~LLMBackend() = default;
    virtual std::string_view name() const = 0;
    virtual boost::asio::awaitable<LLMResult<GenerateResult>> generate(Messages messages) = 0;
    virtual boost::asio::awaitable<LLMResult<GenerateResult>> generate_with_config(Messages messages,
                                                                                  Config config) = 0;
    virtual boost::asio::awaitable<LLMResult<std::unique_ptr<ReplyStream>>> stream(Messages messages) = 0;
    virtual boost::asio::awaitable<LLMResult<std::unique_ptr<ReplyStream>>> stream_with_config(
        Messages messages, Config config) = 0;
};

// The text of the error a client gives for a configuration of another type.
std::string invalid_config_text(std::string_view client, const std::type_info& expected);

template <class Backend>
class LLMAdapter final : public LLM {
public:
    using Config = typename Backend::RunConfig;
    explicit LLMAdapter(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

    std::string_view name() const override { return backend_->name(); }

    boost::asio::awaitable<LLMResult<GenerateResult>> generate(Messages messages) override {
        co_return co_await backend_->generate(messages);
    }

    boost::asio::awaitable<LLMResult<GenerateResult>> generate_with_config(Messages messages,
                                                                          std::any config) override {
        Config* typed = std::any_cast<Config>(&config);
        if (!typed) co_return std::unexpected(mismatch());
        co_return co_await backend_->generate_with_config(messages, std::move(*typed));
    }

    boost::asio::awaitable<LLMResult<std::string>> invoke(std::string prompt) override {
        const Message message = Message::human(std::move(prompt));
        auto reply = co_await backend_->generate(Messages(&message, 1));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return std::move(reply->generation);
    }

    boost::asio::awaitable<LLMResult<std::unique_ptr<ReplyStream>>> stream(Messages messages) override {
        co_return co_await backend_->stream(messages);
    }

    boost::asio::awaitable<LLMResult<std::unique_ptr<ReplyStream>>> stream_with_config(
        Messages messages, std::any config) override {
        Config* typed = std::any_cast<Config>(&config);
        if (!typed) co_return std::unexpected(mismatch());
        co_return co_await backend_->stream_with_config(messages, std::move(*typed));
    }

private:
    LLMError mismatch() const {
        return core::llm_error::InvalidRunConfig{invalid_config_text(backend_->name(), typeid(Config))};
    }
    std::shared_ptr<Backend> backend_;
};

template <class Backend>
std::shared_ptr<LLM> make_llm(std::shared_ptr<Backend> backend) {
    return std::make_shared<LLMAdapter<Backend>>(std::move(backend));
}

// ---- the provider table ----

enum class LLMProviderKind { OpenRouter, OpenAI, DeepSeek, LLMRawChat };

std::string_view provider_kind_text(LLMProviderKind kind);  // "open-router", "openai", "deepseek", "llmrawchat"

class LLMProviders {
public:
    // AlreadyExists naming the kind when it is present.
    std::expected<void, LLMProviderError> add(LLMProviderKind kind, std::shared_ptr<LLM> llm);
    std::expected<std::shared_ptr<LLM>, LLMProviderError> get(LLMProviderKind kind) const;

private:
    std::map<LLMProviderKind, std::shared_ptr<LLM>> table_;
};

}  // namespace corvo::framework::llm
