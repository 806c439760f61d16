// Compaction with the model and the task's state: with the stored todo list and the task's
// checkpoint on the database, the task survives a compaction and a reopened database.
#include "model_compaction_fixture.hpp"
#include "history_hooks_helpers.hpp"

#include "domain/todo_list/todo_list_repository.hpp"
#include "domain/agent_v3/types/checkpoint_config.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/checkpoint/checkpoint_store.hpp"
#include "domain/todo_list/todo_list_records.hpp"

namespace history_test {
namespace {

// A task stopped at a held call: plan mode, a call still to run, a stored call result and the
// interrupt that waits for the user.
framework::agent::checkpoint::CheckPoint held_task(const std::string& session, const std::string& message) {
    // The same pending call goes into the user state, the interrupt's reason and its trigger list.
    // All copies carry the id "call-2", so a checkpoint that loses or mixes up one of them no
    // longer writes the same document.
    framework::ToolCall pending;
    pending.id = "call-2";
    pending.function.name = "run_command";
    pending.function.arguments = R"({"command":"make test"})";
    agent_v3::UserState user;
    user.plan_mode = true;
    user.turns = 3;
    user.pending_tool_call.push_back(pending);
    // The task id "t-held" is repeated in the config, the checkpoint and the interrupt, and it is
    // also the key that check_state looks the checkpoint up by, so they must be changed together.
    agent_v3::V2RunTaskConfig config;
    config.task_id = "t-held";
    config.agent_type = AgentType::builder_v3;
    config.original_user_input = "fix the bug";

    framework::agent::checkpoint::CheckPoint cp;
    cp.session_id = session;
    cp.message_id = message;
    cp.user_message_id = "u";
    cp.task_id = "t-held";
    cp.state.state = framework::DynData::of(std::move(user));
    cp.state.turns = 3;
    cp.state.messages.push_back(framework::Message::human("fix the bug"));
    cp.graph_state = {"plan", "tool_confirm", boost::json::value(nullptr)};
    cp.config = std::make_shared<const framework::DynData>(framework::DynData::of(std::move(config)));
    // These members are shared pointers, so each holder has to be created first. The emplace below
    // dereferences history_pending_results.
    cp.history_pendings = std::make_shared<framework::agent::HistoryPendings>();
    cp.history_pending_results = std::make_shared<framework::agent::HistoryPendingResults>();
    cp.agent_call_info_list = std::make_shared<framework::agent::AgentCallList>();
    // The stored result belongs to "call-1", a different call from the one still waiting, so
    // finished and unfinished work are both present in the document.
    cp.history_pending_results->value.emplace("call-1", framework::Message::human("read a.txt: 3 lines"));
    framework::core::Interrupt interrupt;
    interrupt.task_id = "t-held";
    interrupt.reason = framework::core::interrupt_reason::ToolConfirm{"call-2", message, "t-held", "agent", pending};
    interrupt.trigger_tool_calls.push_back(pending);
    cp.interrupt = std::move(interrupt);
    return cp;
}

// The todo list and the checkpoint of a task stay as they were across a compaction and a reopened
// database: the compacted load's summary ends with the reminder of the open items, the one in
// progress first and the completed one left out.
TEST_F(ModelCompaction, TheTodoListAndTheCheckpointOutliveACompactionAndARestart) {
    using chat::TodoItem;
    using chat::TodoStatus;
    const std::string session = *context.chat_session_id;
    // The list is deliberately not in reminder order: t3 is in progress but comes after the
    // pending t2, and t1 is completed. The reminder below has to put t3 before t2 and drop t1.
    const std::vector<TodoItem> todos{{"t1", TodoStatus::completed, "read the code", chat::TodoPriority::high, 1},
                                      {"t2", TodoStatus::pending, "write the test", chat::TodoPriority::medium, 2},
                                      {"t3", TodoStatus::in_progress, "write the fix", chat::TodoPriority::high, 3}};
    const std::string reminder =
        "Pending todos:\n   Based on the comprehensive todo list created:\n   - write the fix (was in progress)\n"
        "   - write the test\n";
    // One codec serves the expected text, the checkpoint service and the read-back comparison.
    // held_task is called again with the same arguments for the saved entity, so equal content
    // gives equal text.
    const auto codec = agent_v3::checkpoint_document_codec();
    const std::string checkpoint_text = framework::agent::checkpoint::write_document(held_task(session, message_id), codec).value();

    struct State {
        std::shared_ptr<todo_list::TodoListServiceImpl> todos;
        std::shared_ptr<checkpoint::CheckPointService> checkpoints;
        std::shared_ptr<HistoryV2RepositoryImpl> history;
        std::shared_ptr<HistoryV2ServiceImpl> service;
    };
    // The lambda captures by reference and reads db_ when it is called. The second call, after db_
    // has been replaced, therefore builds everything over the new connection.
    auto open = [&] {
        State s;
        // The innermost lambda captures nothing, so the coroutine it starts does not depend on a
        // lambda object that is already gone when the coroutine runs.
        s.todos = std::make_shared<todo_list::TodoListServiceImpl>(
            std::make_shared<todo_list::TodoListRepositoryImpl>(*db_), nullptr,
            [] { return []() -> boost::asio::awaitable<bool> { co_return true; }(); });
        s.checkpoints = checkpoint::make_checkpoint_service(*db_, codec);
        s.history = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        s.service = std::make_shared<HistoryV2ServiceImpl>(s.history, s.todos, models,
                                                           std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                           HistoryServiceHooks{no_query_limit});
        return s;
    };
    auto budgeted_load = [&](State& s) {
        // A fatal assertion cannot be used in a lambda that returns a value. A failed load is
        // recorded here and gives an empty vector, which the size assertions after each call then
        // stop on.
        auto loaded = run(s.service->load_history_messages(context, nullptr, model, {message_id}, 700, false, false,
                                                           std::nullopt, nullptr));
        EXPECT_TRUE(loaded) << loaded.error().message;
        return loaded ? std::move(loaded->messages) : std::vector<LLMRawChatMessage>{};
    };
    // What must read back alike each time: the current list and the checkpoint.
    auto check_state = [&](State& s) {
        // A fatal assertion in this lambda leaves only the lambda; the test body goes on after it.
        // The text comparison covers every serialized field of the list and the order of its
        // items.
        auto current = run(s.todos->load_todo_list_if_not_cleared(context, {message_id}, 0, {}, std::nullopt));
        ASSERT_TRUE(current) << current.error().message;
        ASSERT_TRUE(*current);
        EXPECT_EQ(json::to_json_text(**current), json::to_json_text(chat::TodoList{todos}));
        auto stored_checkpoint = run(s.checkpoints->get_by_task_id("t-held"));
        // The lookup can fail, or succeed and find nothing, so both layers are tested before the
        // content is read.
        ASSERT_TRUE(stored_checkpoint && *stored_checkpoint);
        EXPECT_EQ(framework::agent::checkpoint::write_document((*stored_checkpoint)->content, codec).value(), checkpoint_text);
        ASSERT_TRUE((*stored_checkpoint)->content.interrupt);
    };

    State state = open();
    add_turn("read the code", 400);
    add_turn("found the bug", 700);
    add_turn("started the fix", 1200);
    const auto records = stored();
    // The list is saved under the id of the newest record, which is why the records are read back
    // first.
    ASSERT_TRUE(run(state.todos->save_todo_list(context, session, message_id, records.back().history_v2_id, todos,
                                                AgentType::builder_v3, std::nullopt)));
    checkpoint::CheckPointEntity entity{"c1", held_task(session, message_id), session, "t-held", 100, 100};
    ASSERT_TRUE(run(state.checkpoints->save(std::move(entity))));
    // The records were written after the list (the summary reads the list of their time).
    exec("UPDATE history_v2 SET created_at = strftime('%s', 'now') + 3600 WHERE message_id = ?", {message_id});

    // The answer must be queued before compact_history runs, because the fake model takes the next
    // scripted stream at the time of the call.
    answer("The user wants the bug fixed; the cause is found; the fix is under way.", 900, 40);
    ASSERT_TRUE(run(state.service->compact_history(context, nullptr, model, compaction_model, {message_id}, "u",
                                                   std::nullopt, std::nullopt, std::string("reminder"))));
    // The compaction leaves its summary waiting, and this check marks it as used: 1200 - 900 + 40
    // = 340 tokens remain. It has to come before the load, which builds on a used summary.
    ASSERT_TRUE(run(state.service->check_compact_decision(context, nullptr, model, {message_id}, std::nullopt)));
    add_turn("finished the fix", 300);
    // The new turn was written with the present time, so the shift is repeated to move it to the
    // later time as well.
    exec("UPDATE history_v2 SET created_at = strftime('%s', 'now') + 3600 WHERE message_id = ?", {message_id});
    // The small limit is set only after the decision, so it bears on the loads alone. The model
    // object outlives the reopening, so both loads run under the same limit.
    model->extra_config = extra_config_of({{"v2_kept_history_token_limit", 600}});

    auto first = budgeted_load(state);
    // The checks below use front() and back(), which need a filled vector. At least two messages
    // are expected: the summary and the last turn.
    ASSERT_GE(first.size(), 2u);
    ASSERT_FALSE(first.front().content.empty());
    EXPECT_EQ(first.front().content.back().text, reminder);
    EXPECT_EQ(join_text_parts(first.back()), "finished the fix");
    check_state(state);

    // The database reopened, as after a restart of the process.
    state = State{};
    // The order matters: the services in state are released, the connection is closed and waited
    // for, and then it is deleted. Only after that is the same file opened again.
    run(db_->close_and_wait());
    delete db_;
    auto reopened = run(dal::init_database(dir_->file("database.db"), "suite-test-passphrase"));
    ASSERT_TRUE(reopened) << reopened.error().display();
    // db_ is an owning raw pointer that was deleted above. It must point to a live connection
    // again before repo and open() dereference it.
    db_ = new dal::AgentDbConnection(std::move(*reopened));
    repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
    State again = open();
    auto second = budgeted_load(again);
    // The size is asserted before front() is used. No new answer was scripted, so the summary
    // compared here has to be the one stored before the restart.
    ASSERT_EQ(second.size(), first.size());
    EXPECT_EQ(join_text_parts(second.front()), join_text_parts(first.front()));
    EXPECT_EQ(second.front().content.back().text, reminder);
    check_state(again);
}

}  // namespace
}  // namespace history_test
