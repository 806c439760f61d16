// The chat context entity over a real agent database: its model and background work, the custom
// agent prompt, the next turn in the stream and the entity as a task context.
#include "fixture.hpp"

#include "domain/prompt/local_token_counter.hpp"
#include "domain/toolcall/agent_tools.hpp"
#include "domain/toolcall/base_tool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace chat_entity_test {
namespace {

using namespace std::chrono_literals;
using dal_test::count_lines;
using dal_test::log_capture;

// ---- model and background work ----

TEST_F(Entity, WaitForModelConfigEndsAtTheServersModel) {
    store_turn();
    auto b = full_builder();
    b.model_decoupling_enabled(true);
    auto e = build(std::move(b));
    // Runs on the runtime's executor, so the test thread can watch the future while the entity is
    // suspended.
    auto waiting = boost::asio::co_spawn(base::task_runtime().executor(), e->wait_for_model_config(),
                                         boost::asio::use_future);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // Only this model gets a name, so an empty name further down proves that the entity did not
    // pick up the override.
    auto server = std::make_shared<model::CustomModel>();
    server->model_name = "server";
    e->fork_with_model_info(std::make_shared<model::CustomModel>())->override_model_info(server);
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
    // The override was made on a fork: the shared flag is set, the entity's own model stays.
    run(e->wait_for_model_config());
    EXPECT_EQ(e->current_model_info()->model_name, "");
    EXPECT_EQ(count_lines(log_capture().lines(), "[get_model_info] decouple enabled"), 0u);
}

// The entity and its fork wait on one piece of background work. The handle can be consumed once,
// yet the waiter that did not get it must still not return before the work ends.
TEST_F(Entity, EveryWaiterOfBackgroundWorkWaitsForItsEnd) {
    store_turn();
    // The test keeps the finishing end and gives the entity only the handle, so it decides exactly
    // when the work completes.
    TurnTaskCompleter snapshot;
    auto b = full_builder();
    b.snapshot_handle(snapshot.handle());
    auto e = build(std::move(b));
    auto fork = e->fork_for_sub_agent(provider->make(), std::make_shared<model::CustomModel>());

    auto first = boost::asio::co_spawn(base::task_runtime().executor(), e->wait_snapshot_handle(),
                                       boost::asio::use_future);
    auto second = boost::asio::co_spawn(base::task_runtime().executor(), fork->wait_snapshot_handle(),
                                        boost::asio::use_future);
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    // No further delay is needed, since the 50 ms spent on the first waiter also passed for the
    // second.
    EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
    snapshot.finish(std::string("Ok(())"));
    EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
    // A wait that starts after the end returns at once instead of blocking for a second
    // completion.
    run(e->wait_snapshot_handle());
    const auto lines = log_capture().lines();
    // Three waits were made: one took the handle and logged the result, the other two found it
    // gone, hence 1 and 2. The text is matched exactly as logged, spelling included.
    EXPECT_EQ(count_lines(lines, "snapshot_handle finised Ok(())"), 1u);
    EXPECT_EQ(count_lines(lines, "snapshot_handle is None"), 2u);

    // Work that is dropped unfinished ends the wait with a join error.
    std::optional<TurnTaskCompleter> ckg(std::in_place);
    auto c = full_builder();
    c.ckg_retrieve_handle(ckg->handle());
    auto e2 = build(std::move(c));
    // Destroying the completer without calling finish cancels the work. The optional exists so
    // this can happen in the middle of the test.
    ckg.reset();
    run(e2->wait_ckg_retrieve());
    EXPECT_EQ(count_lines(log_capture().lines(), "ckg retrieve join error "), 1u);
}

TEST_F(Entity, TheChatsRetrievalIsHandedToTheFirstTakerOnlyAndOnlyWhenItSucceeded) {
    store_turn();
    TurnTaskCompleter ckg;
    auto b = full_builder();
    b.ckg_retrieve_handle(ckg.handle()).retrieve_workspace_in_plan(false);
    auto e = build(std::move(b));
    EXPECT_FALSE(e->retrieve_workspace_in_plan());
    auto fork = e->fork_for_sub_agent(provider->make(), std::make_shared<model::CustomModel>());

    auto first = boost::asio::co_spawn(base::task_runtime().executor(), e->take_ckg_retrieve_result(),
                                       boost::asio::use_future);
    // The pause also gives this taker time to claim the slot before the fork asks for it; the
    // order decides who gets the result.
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);  // waits for the work
    // A later taker, a fork's too, finds the slot empty at once.
    EXPECT_EQ(run(fork->take_ckg_retrieve_result()), std::nullopt);
    // The second argument carries the retrieval's value: a JSON array that the taker receives as
    // one workspace item per element.
    ckg.finish(std::string("found"), boost::json::value(boost::json::array{"a.rs", "b.rs"}));
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), (std::optional<WorkspaceItems>(WorkspaceItems{boost::json::value("a.rs"),
                                                                         boost::json::value("b.rs")})));
    EXPECT_EQ(run(e->take_ckg_retrieve_result()), std::nullopt);
    const auto lines = log_capture().lines();
    // Of the three takes, the first consumed the handle and logged the finish; the fork's take and
    // the late one each logged an empty slot.
    EXPECT_EQ(count_lines(lines, "ckg retrieve finished"), 1u);
    EXPECT_EQ(count_lines(lines, "ckg retrieve is None"), 2u);

    // A failed or dropped retrieval gives nothing; by default the plan retrieves itself.
    std::optional<TurnTaskCompleter> failed(std::in_place);
    auto c = full_builder();
    c.ckg_retrieve_handle(failed->handle());
    auto e2 = build(std::move(c));
    EXPECT_TRUE(e2->retrieve_workspace_in_plan());
    failed.reset();
    EXPECT_EQ(run(e2->take_ckg_retrieve_result()), std::nullopt);
    EXPECT_EQ(count_lines(log_capture().lines(), "ckg retrieve join error task was cancelled"), 1u);
}

// ---- custom agent prompt ----

TEST_F(Entity, CustomAgentPromptIsCutToTheBudgetOfItsModel) {
    store_turn();
    // 20000 distinct words are far more than the largest budget of 10000 tokens, so each case
    // really has to cut.
    std::string prompt;
    for (int i = 0; i < 20000; ++i) prompt += "word" + std::to_string(i) + " ";
    struct Case {
        std::string model_name;
        std::optional<std::int32_t> window;
        std::optional<CustomPromptLimits> limits;  // none: the configuration cannot be read
        std::int64_t budget;
    };
    // With no readable limits the budget depends on name and window: "tarnel_m8-pro" gets 3000 at
    // a window of 16000 or none, but 10000 at 32000, and "other" gets 10000. With limits {500,
    // 200}, "tarnel_m8" takes the second value and "other" the first, even though its window is
    // 16000.
    const std::vector<Case> cases = {
        {"tarnel_m8-pro", 16000, std::nullopt, 3000},
        {"tarnel_m8-pro", std::nullopt, std::nullopt, 3000},
        {"tarnel_m8-pro", 32000, std::nullopt, 10000},
        {"other", std::nullopt, std::nullopt, 10000},
        {"tarnel_m8", std::nullopt, CustomPromptLimits{500, 200}, 200},
        {"other", 16000, CustomPromptLimits{500, 200}, 500},
    };
    for (const auto& c : cases) {
        // The fixture's model and agent record are changed before the entity is built, so each
        // round starts from its own name, window and full-length prompt.
        model.model_name = c.model_name;
        model.prompt_max_tokens = c.window;
        provider->record = agent::Agent();
        provider->record->prompt = prompt;
        auto b = full_builder();
        b.custom_prompt_limits([limits = c.limits](const AgentContext&)
                                   -> boost::asio::awaitable<std::expected<std::optional<CustomPromptLimits>, std::string>> {
            // The error takes the fallback path: its text ends up in the log and the built-in
            // budgets apply.
            if (!limits) co_return std::unexpected(std::string("no IDE"));
            co_return limits;
        });
        auto cut = run(build(std::move(b))->custom_agent_prompt());
        ASSERT_TRUE(cut);
        // Comparing with the same truncation at the expected budget pins the exact cut, not merely
        // that something was removed.
        EXPECT_EQ(*cut, std::string(prompt::truncate_text_to_tokens(prompt, c.budget))) << c.model_name;
        EXPECT_LT(cut->size(), prompt.size());
    }
    // One line for each of the four cases without limits; the two with limits log none.
    EXPECT_EQ(count_lines(log_capture().lines(), "[ChatContext] failed to get dynamic config: no IDE"), 4u);

    // A prompt within the budget comes back unchanged, and without an agent record there is no
    // prompt at all.
    provider->record = agent::Agent();
    provider->record->prompt = "short";
    EXPECT_EQ(run(entity()->custom_agent_prompt()), "short");
    provider->record.reset();
    EXPECT_EQ(run(entity()->custom_agent_prompt()), std::nullopt);
}

// ---- next turn in the stream ----

TEST_F(Entity, NextTurnInTheStreamStoresTurnAndMessagesAndStreamsIntoTheSameChannel) {
    provider->type = agent_v3::AgentType::chat;
    store_turn(ChatMessageType::task);
    // Shared between the test and the hook, which the entity keeps and calls from its own
    // coroutine.
    auto hooked = std::make_shared<std::vector<std::string>>();
    auto b = full_builder();
    b.next_turn_started([hooked](const std::string& session, const std::string& user, const std::string& task,
                                 SharedChatContextEntity next) -> boost::asio::awaitable<void> {
        // Joins the ids into one string, so a single comparison checks the arguments and that the
        // entity handed over already belongs to the new response.
        hooked->push_back(session + "/" + user + "/" + task + "/" + next->response_message_id());
        co_return;
    });
    auto e = build(std::move(b));
    NewTurnInStreamArgs args{fresh_id("u2"), fresh_id("r2"), "and also this", std::nullopt, std::nullopt};
    auto next = run(e->new_turn_in_stream(args));
    ASSERT_TRUE(next) << next.error().display();

    auto seen = drain();
    // Both events arrive on the channel of the running turn, the user message ahead of the
    // metadata that announces the response.
    ASSERT_EQ(names(seen), (std::vector<std::string>{"user_message", "metadata"}));
    EXPECT_EQ(seen[0].payload.at("message_id"), bj::value(args.user_message_id));
    EXPECT_EQ(seen[1].payload.at("message_id"), bj::value(args.response_message_id));
    EXPECT_EQ(seen[1].payload.at("chat_process_version"), bj::value("v3"));
    // The list holds exactly one entry, so the hook ran once for the new turn.
    EXPECT_EQ(*hooked, (std::vector<std::string>{session_id + "/" + args.user_message_id + "/task-1/" +
                                                  args.response_message_id}));

    auto turn = run(turn_service->get_by_response_message_id(args.response_message_id));
    // Two checks in one: the query succeeded, and it found a row.
    ASSERT_TRUE(turn && *turn);
    EXPECT_EQ((*turn)->reply_to_message_id, args.user_message_id);
    // The stored context marks the user message as appended to a running turn rather than opening
    // one.
    EXPECT_EQ((*turn)->context.persist_user_message_context.is_append_msg, true);
    auto response = run(service->get(args.response_message_id));
    ASSERT_TRUE(response && *response);
    // The response is stored up front as a task message with an empty object, before any output
    // exists.
    EXPECT_EQ(std::get<chat_message::TaskContent>((*response)->content).content, (bj::value(bj::object{})));
    // The old entity still writes its own message.
    EXPECT_EQ(e->response_message_id(), response_message_id);
    EXPECT_EQ((*next)->response_message_id(), args.response_message_id);
}


// ---- the entity as the task context of the client-rendered loop ----

class TodoSwitch final : public todo_list::TodoListService {
public:
    // Read on each is_enabled call, so a test can flip it after the entity was built and see the
    // next tool list change.
    bool on = true;
    // Listing tools needs only the switch, so loading answers with an error instead of a made-up
    // list.
    boost::asio::awaitable<std::expected<std::optional<TodoList>, base::Status>> load_todo_list(
        AgentContext, std::string, std::vector<std::string>, std::int64_t, std::vector<agent_v3::AgentType>,
        std::optional<std::string>) override {
        co_return std::unexpected(base::Status{1, "unused"});
    }
    boost::asio::awaitable<bool> is_enabled(std::string, AgentContext, std::optional<agent::Agent>, bool) override {
        co_return on;
    }
};

// Keeps the order of the tools, because the test checks which comes first and last.
std::vector<std::string> tool_names(const TurnTools& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(std::string(toolcall::tool_name_text(t->definition().tool)));
    return out;
}

TEST_F(Entity, AsTaskContextItOffersItsAgentsToolsAndKeepsTheRetrievedItems) {
    store_turn(ChatMessageType::task);
    provider->type = agent_v3::AgentType::builder;
    auto todos = std::make_shared<TodoSwitch>();
    auto b = full_builder();
    b.todo_list_service(todos);
    auto e = build(std::move(b));
    ASSERT_TRUE(e);
    // With no override, the task context's model is the turn's current one.
    EXPECT_EQ(e->model_config(), e->current_model_info());
    EXPECT_FALSE(e->uses_own_model_config());
    EXPECT_EQ(e->user_message_content().size(), 1u);
    EXPECT_FALSE(e->wants_workspace_context());

    // The builder's list on the turn's model; the model handed in decides the switches.
    auto tools = tool_names(run(e->tool_provider(nullptr, false)));
    // Must stop the test on an empty list, since front() and back() need at least one element.
    ASSERT_FALSE(tools.empty());
    EXPECT_EQ(tools.front(), "todo_write");
    EXPECT_EQ(tools.back(), "finish");
    // A copy, so the switch reaches only this call and the fixture's model stays as it was.
    model::CustomModel patching = model;
    patching.extra_config = model::ModelExtraConfig();
    patching.extra_config->replace_edit_tools_by_apply_patch = true;
    auto patched = tool_names(run(e->tool_provider(std::make_shared<model::CustomModel>(patching), true)));
    // The switch exchanges tools: apply_patch appears and edit_file_update_fc disappears. Both are
    // checked, since offering the two together would also pass the first test.
    EXPECT_NE(std::find(patched.begin(), patched.end(), "apply_patch"), patched.end());
    EXPECT_EQ(std::find(patched.begin(), patched.end(), "edit_file_update_fc"), patched.end());
    // Todo lists off: no todo_write; an entity built without the todo switch never offers it.
    todos->on = false;
    auto off = tool_names(run(e->tool_provider(nullptr, false)));
    EXPECT_EQ(std::find(off.begin(), off.end(), "todo_write"), off.end());
    auto bare = entity();
    auto none = tool_names(run(bare->tool_provider(nullptr, false)));
    EXPECT_EQ(std::find(none.begin(), none.end(), "todo_write"), none.end());

    // A stored custom agent is listed from its own record.
    agent::Agent custom;
    custom.type = agent_v3::AgentType::custom;
    // One built-in entry expands to several tools: "terminal" yields the three command tools, and
    // "finish" is added although the record does not name it.
    custom.built_in_tool_list = {{"terminal"}};
    provider->type = agent_v3::AgentType::custom;
    provider->record = custom;
    EXPECT_EQ(tool_names(run(entity()->tool_provider(nullptr, false))),
              (std::vector<std::string>{"run_command", "check_command_status", "stop_command", "finish"}));

    // No workspace context until one is given; retrieved items are kept and shared with forks.
    EXPECT_FALSE(run(e->workspace_context()));
    // Items may be JSON of different kinds, here a string and a number, and both are kept.
    run(e->receive_retrieved_items({bj::value("a"), bj::value(1)}));
    ASSERT_TRUE(e->retrieved_items());
    EXPECT_EQ(e->retrieved_items()->size(), 2u);
    // The fork comes back as the interface type, so it is cast to the implementation to read its
    // retrieved items.
    auto fork = std::dynamic_pointer_cast<ChatContextEntityImpl>(e->fork_with_model_info(nullptr));
    ASSERT_TRUE(fork);
    EXPECT_EQ(fork->retrieved_items(), e->retrieved_items());
}

}  // namespace
}  // namespace chat_entity_test
