/*
 * Lets code that needs a model service run against canned answers. A test derives from the service
 * double and overrides the operations its path should reach; the others still answer with one
 * shared system error, so an unexpected call ends as an ordinary failed result. Scripted stream
 * items come out in the order given, one per call, followed by the end of the stream.
 */
#pragma once
// Test doubles of the model service: every operation fails with "unused" unless a fake overrides
// it, and a stream that yields scripted items.

#include "domain/model/service/model_service.hpp"

#include <deque>
#include <optional>

namespace corvo::testing {

class ScriptedStream final : public adapter::LLMEventSource {
public:
    explicit ScriptedStream(std::deque<adapter::LLMStreamItem> items) : items_(std::move(items)) {}
    boost::asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        // An empty optional marks the end. Nothing refills the queue, so with two items scripted
        // the third call ends the stream and so does each later one.
        if (items_.empty()) co_return std::nullopt;
        // Moved out before pop_front destroys the slot. A script is used up as it is read, so a
        // second pass needs a new stream.
        auto item = std::move(items_.front());
        items_.pop_front();
        co_return item;
    }

private:
    std::deque<adapter::LLMStreamItem> items_;
};

class UnusedModelService : public model::ModelService {
public:
    model::ModelResult<model::ModelListResponse> get_model_list(chat::AgentContext,
                                                                model::GetModelListRequest) override {
        // The call itself gives no error: it arrives as the result once the coroutine is awaited.
        co_return std::unexpected(unused());
    }
    boost::asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel,
                                                              model::LlmRawChatArgs) override {
        co_return std::unexpected(unused());
    }
    boost::asio::awaitable<model::RawChatResult> llm_chat_with_render(chat::AgentContext,
                                                                      model::CustomModel,
                                                                      model::LlmRenderedChatArgs) override {
        co_return std::unexpected(unused());
    }
    model::ModelResult<void> connect_model(chat::AgentContext, adapter::ModelConnectRequest) override {
        co_return std::unexpected(unused());
    }
    model::ModelResult<adapter::ModelCommonResponse> update_model(chat::AgentContext,
                                                                  adapter::ModelUpdateRequest) override {
        co_return std::unexpected(unused());
    }
    model::ModelResult<adapter::ModelCommonResponse> model_connect(chat::AgentContext,
                                                                   adapter::ModelAddRequest) override {
        co_return std::unexpected(unused());
    }
    model::ModelResult<adapter::ProvidersListResponse> get_providers(chat::AgentContext) override {
        co_return std::unexpected(unused());
    }
    model::ModelResult<adapter::GetModelSelectionModesResponse> get_model_selection_mode_info(
        chat::AgentContext) override {
        co_return std::unexpected(unused());
    }

protected:
    // Shared by the operations above, so a test that reaches one it did not override can recognise
    // the error by its text.
    static model::ModelCallError unused() {
        return model::ModelCallError::of(model::ModelCallError::Kind::system, "unused");
    }
};

}  // namespace corvo::testing
