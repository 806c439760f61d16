#pragma once
// The model call interface. Agents hold model clients as LLM, which takes the run configuration
// type-erased; each client is written against LLMBackend<Config>, naming its own configuration
// type, and one adapter (make_llm) turns a backend into an LLM after checking the configuration's
// type. Agents keep their clients in a provider table keyed by LLMProviderKind.

#include "framework/core/error.hpp"
#include "framework/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <any>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

namespace corvo::framework::core::llm {

// The run configuration of the framework's own clients; it holds no per-call settings by default.
struct LLMRunConfig {
    std::optional<boost::json::object> settings;
};

// The reply of a non-streaming call; the clients fill what they report beyond the generated text.
struct GenerateResult {
    std::string generation;
    boost::json::value extra;
};

// The events of a streamed reply, in the clients' own form; nothing once the reply is complete.
class ReplyStream {
public:
    virtual ~ReplyStream() = default;
    virtual boost::asio::awaitable<std::optional<std::expected<boost::json::value, LLMError>>> next() = 0;
};

// Options a client may be handed; every client here ignores them.
using LLMOptions = boost::json::object;

using Messages = std::span<const Message>;
template <class T>
using LLMResult = std::expected<T, LLMError>;

class LLM {
public:
    virtual ~LLM() = default;
    virtual std::string_view name() const = 0;
    virtual boost::asio::awaitable<LLMResult<GenerateResult>> generate(Messages messages) = 0;
    virtual boost::asio::awaitable<LLMResult<GenerateResult>> generate_with_config(Messages messages,
                                                                                  const std::any& config) = 0;
    // Sends the prompt as one human message and answers with the generated text alone.
    virtual boost::asio::awaitable<LLMResult<std::string>> invoke(std::string prompt) = 0;
    virtual boost::asio::awaitable<LLMResult<std::unique_ptr<ReplyStream>>> stream(Messages messages) = 0;
    virtual boost::asio::awaitable<LLMResult<std::unique_ptr<ReplyStream>>> stream_with_config(
        Messages messages, const std::any& config) = 0;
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
                                                                                  const Config& config) = 0;
    virtual boost::asio::awaitable<LLMResult<std::unique_ptr<ReplyStream>>> stream(Messages messages) = 0;
    virtual boost::asio::awaitable<LLMResult<std::unique_ptr<ReplyStream>>> stream_with_config(
        Messages messages, const Config& config) = 0;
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
                                                                          const std::any& config) override {
        const Config* typed = std::any_cast<Config>(&config);
        if (!typed) co_return std::unexpected(mismatch());
        co_return co_await backend_->generate_with_config(messages, *typed);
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
        Messages messages, const std::any& config) override {
        const Config* typed = std::any_cast<Config>(&config);
        if (!typed) co_return std::unexpected(mismatch());
        co_return co_await backend_->stream_with_config(messages, *typed);
    }

private:
    LLMError mismatch() const {
        return llm_error::InvalidRunConfig{invalid_config_text(backend_->name(), typeid(Config))};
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

}  // namespace corvo::framework::core::llm
