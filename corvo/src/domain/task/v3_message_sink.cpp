#include "domain/task/v3_message_sink.hpp"

namespace corvo::task {

namespace {

namespace asio = boost::asio;

class V3MessageSink final : public agent_v3::TaskMessageSink {
public:
    explicit V3MessageSink(SharedTaskMessages messages) : messages_(std::move(messages)) {}

    // The store's own awaitables, handed on: a frame of ours would hold the message.
    asio::awaitable<std::size_t> upsert_message(chat::MessageInfo message) override {
        return messages_->upsert_message(std::move(message));
    }
    asio::awaitable<std::expected<void, std::string>> replace_message_at(std::size_t position,
                                                                        chat::MessageInfo message) override {
        return messages_->replace_message_at(position, std::move(message));
    }
    asio::awaitable<void> finish_messages() override { co_await messages_->finish_messages(); }
    asio::awaitable<void> emit_queuing(chat::RequestWaitInQueueEvent event) override {
        co_await messages_->emit_queuing(std::move(event));
    }
    asio::awaitable<void> emit_fee_usage(chat::FeeUsageEvent event) override {
        co_await messages_->emit_fee_usage(std::move(event));
    }
    asio::awaitable<void> emit_notify_usage(chat::NotifyUsageEvent event) override {
        co_await messages_->emit_notify_usage(std::move(event));
    }
    asio::awaitable<void> update_token_usage(chat::TokenUsage usage) override {
        if (auto entity = messages_->chat_context()) co_await entity->update_token_usage_from_framework(std::move(usage));
    }
    asio::awaitable<void> send_agent_call(chat::AgentCall call) override {
        if (auto entity = messages_->chat_context()) co_await entity->send_agent_call_event(std::move(call));
    }
    asio::awaitable<void> content_filter_warning(chat::LLMContentFilterWarningEvent event) override {
        if (auto entity = messages_->chat_context()) co_await entity->content_filter_warning(std::move(event));
    }
    asio::awaitable<void> switch_turn(chat::SharedChatContextEntity chat_context) override {
        messages_->switch_turn(std::move(chat_context));
        co_return;
    }

private:
    SharedTaskMessages messages_;
};

}  // namespace

std::shared_ptr<agent_v3::TaskMessageSink> make_v3_message_sink(SharedTaskMessages messages) {
    return std::make_shared<V3MessageSink>(std::move(messages));
}

}  // namespace corvo::task
