#pragma once
// Compaction with a fake model service: a model that answers with scripted streams, a todo
// service with one open item, and the suite over the history service built on them.

#include "storage_fixture.hpp"
#include "../support/model_service_fakes.hpp"

#include "domain/history_v2/history_v2_service.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/todo_list/todo_list_service.hpp"

#include <deque>

namespace history_test {

// Answers each raw chat with the next scripted stream, or fails when `fail` is set.
class FakeModelService final : public corvo::testing::UnusedModelService {
public:
    std::vector<model::LlmRawChatArgs> calls;
    std::vector<std::string> model_names;
    std::deque<adapter::LLMStreamItem> script;
    bool fail = false;

    boost::asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel model,
                                                              model::LlmRawChatArgs args) override;
};

// One open todo item for every lookup.
class OpenTodos final : public todo_list::TodoListService {
public:
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext, std::string, std::vector<std::string>, std::int64_t,
        std::vector<agent_v3::AgentType>, std::optional<std::string>) override;
};

// The suite of the model compaction tests, one type for all the files that hold them.
class ModelCompaction : public HistoryDbSuite<ModelCompaction> {
protected:
    void SetUp() override;
    void add_turn(std::string text, std::uint32_t usage);
    void answer(std::string text, std::uint32_t prompt_tokens, std::uint32_t completion_tokens);
    HistoryResult<void> compact();
    std::vector<HistoryV2Entity> stored();
    std::shared_ptr<HistoryV2RepositoryImpl> repo;
    std::shared_ptr<FakeModelService> models;
    std::shared_ptr<HistoryV2ServiceImpl> service;
    chat::AgentContext context;
    std::shared_ptr<model::CustomModel> model, compaction_model;
    std::string message_id;
};

}  // namespace history_test
