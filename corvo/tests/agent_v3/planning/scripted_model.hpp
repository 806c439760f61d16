/*
 * Plays back prepared model replies so that planning code can run without a real model. A test
 * fills the queue of answers; each configured stream call records its input, then takes one answer
 * from the front and hands it out as a stream that yields its items in order and then ends. The
 * other ways to call the model return an error, so code under test that leaves the streaming path
 * is noticed.
 */
#pragma once
// A model client that answers each call with the next scripted stream, and the stream items it
// is scripted with.

#include "domain/agent_v3/llm_provider/run_config.hpp"
#include "framework/llm/llm.hpp"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::agents::subagent::planning::test {

namespace core = framework::core;
namespace fl = framework::llm;
namespace le = framework::core::llm_error;

class ItemsStream final : public fl::ReplyStream {
public:
    explicit ItemsStream(std::deque<fl::LLMStreamItem> items) : items_(std::move(items)) {}
    boost::asio::awaitable<std::optional<fl::LLMStreamItem>> next() override {
        // An empty optional marks the end of the stream, and calling again after it gives the
        // same.
        if (items_.empty()) co_return std::nullopt;
        auto item = std::move(items_.front());
        items_.pop_front();
        co_return item;
    }

private:
    std::deque<fl::LLMStreamItem> items_;
};

// A model client answering each call with the next scripted stream; it keeps each request.
class ScriptedModel final : public fl::LLM {
public:
    std::deque<std::deque<fl::LLMStreamItem>> answers;
    // Stays in force for later calls until the test resets it.
    std::optional<core::LLMError> call_error;
    // Can be shorter than inputs: a config of another type is not recorded.
    std::vector<llm_provider::LLMRunConfig> requests;
    std::vector<std::vector<framework::Message>> inputs;

    std::string_view name() const override { return "scripted"; }
    boost::asio::awaitable<fl::LLMResult<fl::GenerateResult>> generate(fl::Messages) override {
        co_return std::unexpected(core::LLMError(le::OtherError{"not scripted"}));
    }
    boost::asio::awaitable<fl::LLMResult<fl::GenerateResult>> generate_with_config(fl::Messages, std::any) override {
        co_return std::unexpected(core::LLMError(le::OtherError{"not scripted"}));
    }
    boost::asio::awaitable<fl::LLMResult<std::string>> invoke(std::string) override {
        co_return std::unexpected(core::LLMError(le::OtherError{"not scripted"}));
    }
    boost::asio::awaitable<fl::LLMResult<std::unique_ptr<fl::ReplyStream>>> stream(fl::Messages) override {
        co_return std::unexpected(core::LLMError(le::OtherError{"not scripted"}));
    }
    boost::asio::awaitable<fl::LLMResult<std::unique_ptr<fl::ReplyStream>>> stream_with_config(
        fl::Messages messages, std::any config) override {
        // Recorded before the error check, so failed calls are seen too.
        inputs.emplace_back(messages.begin(), messages.end());
        if (auto* request = std::any_cast<llm_provider::LLMRunConfig>(&config)) requests.push_back(*request);
        // Returns before an answer is taken, so the script is still whole for a retry.
        if (call_error) co_return std::unexpected(*call_error);
        std::deque<fl::LLMStreamItem> items;
        // With the script used up, the call succeeds with a stream that ends at once.
        if (!answers.empty()) {
            items = std::move(answers.front());
            answers.pop_front();
        }
        std::unique_ptr<fl::ReplyStream> stream = std::make_unique<ItemsStream>(std::move(items));
        co_return stream;
    }
};

inline fl::LLMStreamItem text_item(std::string text) {
    return fl::LLMStreamEvent(fl::llm_stream_event::Text{fl::ReplyText(text), std::nullopt, std::nullopt});
}
inline fl::LLMStreamItem call_item(framework::ToolCall call) {
    return fl::LLMStreamEvent(fl::llm_stream_event::ToolCall{std::move(call), std::nullopt, std::nullopt});
}

}  // namespace corvo::agent_v3::agents::subagent::planning::test
