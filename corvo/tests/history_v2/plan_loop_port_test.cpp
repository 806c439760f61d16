// The client-rendered loop's history port over the real history service: what a pass saves (the
// rendered user input, then each call with its result) is what its next turn loads, in order.
#include "storage_fixture.hpp"
#include "history_hooks_helpers.hpp"

#include "domain/history_v2/history_v2_service.hpp"
#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/todo_list/todo_list_service.hpp"

namespace history_test {
namespace {

class PlanLoopHistoryPort : public HistoryDbSuite<PlanLoopHistoryPort> {};

TEST_F(PlanLoopHistoryPort, SavedTurnsLoadBackInOrder) {
    auto repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
    auto service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<todo_list::UnavailableTodoListService>(),
                                                          nullptr, std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                          HistoryServiceHooks{no_query_limit});
    auto port = plan::history_port(service);
    plan::TurnScope scope;
    auto context = std::make_shared<chat::AgentContext>();
    context->chat_session_id = fresh("s");
    scope.agent_context = context;
    scope.model = std::make_shared<model::CustomModel>();
    scope.native = true;  // the saved texts come back as they were, not as text-mode tool calls
    scope.task_id = fresh("task");
    scope.msg_id = fresh("m");
    scope.user_message_id = fresh("u");
    agent_run(scope.task_id, std::nullopt);

    ASSERT_TRUE(run(port->save(scope, {message("user", "do it")}, std::nullopt, "user_input", std::nullopt)));
    ASSERT_TRUE(run(port->save(scope, {message("assistant", "call view_files"), message("user", "the file")},
                               std::string("the file"), "view_files", std::nullopt)));
    auto loaded = run(port->load(scope));
    ASSERT_TRUE(loaded) << task::debug_text(loaded.error());
    std::vector<std::string> texts;
    for (const auto& m : *loaded) texts.push_back(m.role + ": " + std::string(m.content.at(0).text.value_or("")));
    EXPECT_EQ(texts, (std::vector<std::string>{"user: do it", "assistant: call view_files", "user: the file"}));
}

}  // namespace
}  // namespace history_test
