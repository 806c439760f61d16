// The fake model service, the open todos and the model compaction suite's set-up and steps.
#include "model_compaction_fixture.hpp"
#include "history_hooks_helpers.hpp"

namespace history_test {

// Lets the compaction suite run the real history service against the test database with scripted
// neighbours. FakeModelService notes each call and replays `script`, and OpenTodos returns a fixed
// list. A case stores turns with add_turn, sets the reply with answer, runs compact and then looks
// at stored and at the calls noted in `models`. The reply has to be set before compact, because
// the stream is built from whatever `script` holds when the call arrives.
boost::asio::awaitable<model::RawChatResult> FakeModelService::llm_raw_chat(chat::AgentContext,
                                                                            model::CustomModel model,
                                                                            model::LlmRawChatArgs args) {
    // Noted before the failure check, so failed calls are counted too. Both lists grow together,
    // and one index gives a call's arguments and its model.
    calls.push_back(std::move(args));
    model_names.push_back(model.model_name);
    if (fail) co_return std::unexpected(model::ModelCallError::of(model::ModelCallError::Kind::system, "down"));
    co_return adapter::LLMEventStream(std::make_unique<corvo::testing::ScriptedStream>(script));
}

boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> OpenTodos::load_todo_list(
    chat::AgentContext, std::string, std::vector<std::string>, std::int64_t, std::vector<agent_v3::AgentType>,
    std::optional<std::string>) {
    chat::TodoList list;
    list.todos.push_back(chat::TodoItem{"t1", chat::TodoStatus::completed, "read the code", chat::TodoPriority::high, 1});
    list.todos.push_back(chat::TodoItem{"t2", chat::TodoStatus::pending, "write the fix", chat::TodoPriority::high, 2});
    co_return std::optional<chat::TodoList>(std::move(list));
}

void ModelCompaction::SetUp() {
    // The base set-up runs before anything below uses db_.
    HistoryDbSuite::SetUp();
    repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
    models = std::make_shared<FakeModelService>();
    // The service shares `repo` and `models` with the suite, so cases can store turns and inspect
    // model calls behind its back.
    service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<OpenTodos>(), models,
                                                     std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                     HistoryServiceHooks{no_query_limit});
    context.chat_session_id = fresh("s");
    model = std::make_shared<model::CustomModel>();
    model->model_name = "turn-model";
    // add_turn stores 300 tokens a turn, so three turns make 900 and stay under this limit, while
    // four make 1200 and pass it.
    model->prompt_max_tokens = 1000;
    compaction_model = std::make_shared<model::CustomModel>();
    // The name differs from the turn's model, so model_names shows which of the two was called.
    compaction_model->model_name = "compaction-model";
    message_id = fresh("m");
}

// All turns go under one message id. `usage` sets only the compressed count; the full count stays
// at 300.
void ModelCompaction::add_turn(std::string text, std::uint32_t usage) {
    auto r = record(*context.chat_session_id, message_id, std::move(text));
    r.token_usage = 300;
    r.compress_token_usage = usage;
    r.summary = "line";
    r.messages.mode = HistoryV2MessagesMode::FunctionCall;
    ASSERT_TRUE(run(repo->create(r)));
}

void ModelCompaction::answer(std::string text, std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
    adapter::TokenUsageEvent usage;
    usage.prompt_tokens = prompt_tokens;
    usage.completion_tokens = completion_tokens;
    usage.total_tokens = prompt_tokens + completion_tokens;
    // The text comes first, then the usage, and the done event closes the stream.
    models->script = {adapter::LLMStreamEvent(adapter::OutputEvent{std::move(text), {}, {}}),
                      adapter::LLMStreamEvent(usage), adapter::LLMStreamEvent(adapter::DoneEvent{"stop"})};
}

HistoryResult<void> ModelCompaction::compact() {
    return run(service->compact_history(context, nullptr, model, compaction_model, {message_id}, "u", std::nullopt,
                                        std::nullopt, std::string("reminder")));
}

std::vector<HistoryV2Entity> ModelCompaction::stored() {
    // value() throws when the read failed, so an error can't pass for an empty history.
    return run(repo->get_history_messages_by_message_id(message_id, std::nullopt)).value();
}

}  // namespace history_test
