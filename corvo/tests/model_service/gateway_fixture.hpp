#pragma once
// The model service against the mock gateway, over a real encrypted agent database: the suite with
// its payload sealer, todo list and error report settings, and the keys they use.

#include "../chat_message/fixture.hpp"
#include "../http/mock_backend.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/model/service/model_service_impl.hpp"
#include "infrastructure/util/payload_seal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::model {

namespace bj = boost::json;
using http_test::MockBackend;
using http_test::Step;

inline constexpr std::string_view seal_key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr std::string_view cipher_key = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";

std::string base64_decode(std::string_view text);

namespace {

inline std::string event(std::string name, std::string data) { return "event: " + name + "\ndata: " + data + "\n\n"; }

}  // namespace

class KeySealer final : public adapter::MessageSealer {
public:
    explicit KeySealer(std::string key) : key_(std::move(key)) {}
    std::expected<util::SealedPayload, std::string> seal(std::string_view text) const override;

private:
    std::string key_;
};

class OneTodoList final : public todo_list::TodoListService {
public:
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext, std::string, std::vector<std::string>, std::int64_t,
        std::vector<agent_v3::AgentType> kinds, std::optional<std::string> run_id) override;
    std::vector<agent_v3::AgentType> agent_kinds;
    std::optional<std::string> agent_run_id;
};

class FixedErrorReport final : public ErrorReportSettingsSource {
public:
    boost::asio::awaitable<std::expected<ErrorLogReportSettings, std::string>> read(chat::AgentContext) override;
};

// The suite of the gateway model service tests, one type for all the files that hold them.
class GatewayModelService : public chat_message_test::ChatStoreSuite<GatewayModelService> {
protected:
    using Base = chat_message_test::ChatStoreSuite<GatewayModelService>;

    void SetUp() override;
    void TearDown() override;

    void make_service(std::string sealing_key);

    chat::AgentContext context_with_history();

    static CustomModel gateway_model();

    static LlmRawChatArgs summary_call();

    std::unique_ptr<adapter::LLMEventSource> start(const chat::AgentContext& context, LlmRawChatArgs args);

    // The kinds of the items, in order: the decoded event's index, or "failure".
    static std::vector<std::string> drain(adapter::LLMEventSource& stream);

    // "<status>/<code>" of every stream summary sent so far.
    std::vector<std::string> summaries();

    MockBackend backend;
    std::shared_ptr<memory::InMemoryMemoryService> memory = std::make_shared<memory::InMemoryMemoryService>();
    std::shared_ptr<OneTodoList> todos = std::make_shared<OneTodoList>();
    std::shared_ptr<adapter::GatewayLLMAdapter> adapter;
    std::shared_ptr<ModelServiceImpl> model_service;
    std::mutex m;
    std::vector<bj::object> events;
};

}  // namespace corvo::model
