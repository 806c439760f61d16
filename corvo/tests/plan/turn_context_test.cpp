// The turn context of the server-driven loop: the extra context of a step (file actions, plan-mode
// exits, the requested kinds served once each, appended messages and a refused new turn), the todo
// flags, the user-message switch and the prompt input's default.

#include "../http/support.hpp"
#include "../telemetry_events/support.hpp"
#include "support/chat_context_fake.hpp"

#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/plan/guideline_run.hpp"
#include "domain/plan/prompt_render/plan_prompt_variables.hpp"
#include "domain/plan/simple_service_v2/extra_context.hpp"
#include "domain/plan/todo_flags.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>

namespace corvo::plan {
namespace {

namespace bj = boost::json;
using adapter::ContextKind;
using http_test::run;

// The pieces are pasted in without any JSON escaping, and changes must already be a complete array
// with its brackets. The test can therefore place malformed entries, such as a change object with
// no "change" key, between well-formed ones.
std::string patch_result(const std::string& status, const std::string& changes) {
    return R"({"status":")" + status + R"(","error_message":"","data":{"changes":)" + changes + "}}";
}

// The "error_message" key is left out entirely when error is empty, so a successful entry has no
// such key rather than an empty one. Path, action and error are not escaped, so they must hold no
// quotes or backslashes.
std::string change(const std::string& status, const std::string& action, const std::string& path,
                   const std::string& error = "") {
    std::string out = R"({"status":")" + status + R"(",)";
    if (!error.empty()) out += R"("error_message":")" + error + R"(",)";
    return out + R"("change":{"file_path":")" + path + R"(","file_action":")" + action + R"("}})";
}

// A result of std::nullopt stands for a call that recorded no result at all, which the tests keep
// apart from a result that is present but does not decode. Status and result are set
// independently, so a failed call can still carry a success text.
PlanItem item(std::string tool, std::optional<std::string> result, ToolStatus status = ToolStatus::Completed,
              bj::value params = bj::object{}) {
    PlanItem out;
    out.tool_call.tool_name = std::move(tool);
    out.tool_call.tool_result = std::move(result);
    out.tool_call.status = status;
    out.tool_call.tool_params = std::move(params);
    return out;
}

// The count is in pieces, not bytes: a two-byte piece repeated 100 times gives 200 bytes. The
// length checks on the error texts below depend on this.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ExtraContext, PatchResultsBecomeFileActionsInOrderWithTheirErrorsCut) {
    const std::string long_error = repeat("e", 150);
    // This separates a cut by characters from a cut by bytes. The text has 101 characters in 202
    // bytes; a limit of 100 characters keeps 200 bytes, while a limit of 100 bytes would keep only
    // 50 characters.
    const std::string wide_error = repeat("\xC3\xA9", 101);  // 101 two-byte characters
    // Item 0 yields a.cpp and b.cpp although its overall status is "failed", since the status that
    // counts is that of the single change. Item 1 yields d.cpp and e.cpp: the "unchanged" entry
    // and the one without a "change" object are passed over without stopping the walk. The
    // write_to_file item belongs to neither patch tool name and adds nothing, and the last three
    // have no usable result.
    std::vector<PlanItem> items{
        item("apply_patch", patch_result("failed", "[" + change("Success", "modified", "a.cpp") + "," +
                                                       change("Failed", "deleted", "b.cpp", long_error) + "]")),
        item("ApplyPatch", patch_result("success", "[" + change("Success", "unchanged", "c.cpp") + "," +
                                                      R"({"status":"Success"},)" +
                                                      change("Success", "added", "d.cpp") + "," +
                                                      change("Failed", "added", "e.cpp", wide_error) + "]")),
        item("write_to_file", patch_result("success", "[" + change("Success", "added", "f.cpp") + "]")),
        // Without "error_message" the result does not decode.
        item("apply_patch", R"({"status":"success","data":{"changes":[)" + change("Success", "added", "g.cpp") + "]}}"),
        item("apply_patch", "not json"),
        item("apply_patch", std::nullopt),
    };
    ExtraContextBuilder builder;
    collect_file_actions(builder, items, 0);
    ASSERT_TRUE(builder.file_actions);
    const auto& actions = *builder.file_actions;
    // Two entries come from item 0 and two from item 1. A fifth would mean that an unchanged file,
    // another tool or an undecodable result had slipped in.
    ASSERT_EQ(actions.size(), 4u);
    auto text = [](const FileAction& a) { return json::to_json_text(a); };
    // The action "modified" is turned into "update" and the status is written in lower case. A
    // change without an error leaves the action_error_message key out of the text.
    EXPECT_EQ(text(actions[0]),
              R"({"file_path":"a.cpp","action_type":"update","action_tool_name":"apply_patch","action_status":"success"})");
    EXPECT_EQ(actions[1].action_type, FileActionType::delete_file);
    EXPECT_EQ(actions[1].action_status, FileActionStatus::failed);
    // The 150 one-byte characters are cut to the first 100, with no ellipsis or other mark added.
    EXPECT_EQ(actions[1].action_error_message, repeat("e", 100));
    EXPECT_EQ(actions[2].file_path, "d.cpp");
    // The tool name is reported as the call spelled it, so the two accepted spellings are not
    // merged into one.
    EXPECT_EQ(actions[2].action_tool_name, "ApplyPatch");
    EXPECT_EQ(actions[2].action_type, FileActionType::add);
    // 100 whole characters remain, which is 200 bytes, so the cut does not split a two-byte
    // character.
    EXPECT_EQ(actions[3].action_error_message, repeat("\xC3\xA9", 100));

    // From a start index on only; a walk that finds nothing keeps the earlier list, one that finds
    // entries replaces it.
    collect_file_actions(builder, items, items.size());
    // Starting at items.size() walks over nothing. The list must stay as it was, or a step without
    // new patches would wipe the actions gathered before.
    EXPECT_EQ(builder.file_actions->size(), 4u);
    collect_file_actions(builder, items, 1);
    // Starting at index 1 leaves out item 0, so only d.cpp and e.cpp are found. The count is 2 and
    // not 6 because the new entries take the place of the old four instead of being appended.
    EXPECT_EQ(builder.file_actions->size(), 2u);
    ExtraContextBuilder exact;
    collect_file_actions(exact, {item("apply_patch", patch_result("success", "[" +
                                                                       change("Failed", "added", "x", repeat("e", 100)) +
                                                                       "]"))},
                         0);
    // An error of exactly 100 characters is at the limit and comes through whole, which pins the
    // boundary between this case and the 101-character one.
    EXPECT_EQ(exact.file_actions->at(0).action_error_message, repeat("e", 100));
}

// Three things must hold together for one item: the exact tool name, a call status of Completed,
// and a result that decodes with the status "success". One matching item in the list is enough.
TEST(ExtraContext, APlanModeExitCountsOnlyWhenTheCallCompletedWithASuccess) {
    const std::string success = R"({"status":"success","error_message":"","data":null})";
    const std::string partial = R"({"status":"partial_success","error_message":"","data":{}})";
    struct Case {
        std::vector<PlanItem> items;
        bool expected;
    };
    // The second case shows that the shape of "data" does not matter, as an array is accepted like
    // null. The fourth has a success text but a failed call, so the call status wins. In the
    // seventh, a broken result comes before a good one, and the search must go on past it to
    // answer true.
    const std::vector<Case> cases{
        {{item("ExitPlanMode", success)}, true},
        {{item("ExitPlanMode", R"({"status":"success","error_message":"","data":[1,2]})")}, true},
        {{item("ExitPlanMode", partial)}, false},
        {{item("ExitPlanMode", success, ToolStatus::Failed)}, false},
        {{item("ExitPlanMode", std::nullopt)}, false},
        {{item("exit_plan_mode", success)}, false},
        {{item("ExitPlanMode", "{broken"), item("ExitPlanMode", success)}, true},
        {{}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(has_successful_exit_plan_mode(cases[i].items), cases[i].expected) << "case " << i;
}

TEST(ExtraContext, AnyFieldSetMakesAnExtraContextAndNoneMakesNone) {
    EXPECT_FALSE(into_extra_context(ExtraContextBuilder{}));
    ExtraContextBuilder only_flag;
    // The value false still counts as set, because what matters is whether the optional holds a
    // value and not what that value is. Testing the flag's truth instead would drop the
    // information that the previous turn was not canceled.
    only_flag.prev_turn_user_canceled = false;
    auto extra = into_extra_context(std::move(only_flag));
    ASSERT_TRUE(extra);
    EXPECT_EQ(json::to_json_text(*extra), R"({"prev_turn_user_canceled":false})");

    ExtraContextBuilder lists;
    // An empty list is treated as nothing to say: the field stays unset, so the builder on its own
    // would still make no extra context.
    set_continue_write_list(lists, {});
    EXPECT_FALSE(lists.continue_write_list);
    set_continue_write_list(lists, {"a.md"});
    // An empty list coming later does not clear an earlier one, so the "a.md" set just before
    // survives to the written JSON.
    set_continue_write_list(lists, {});
    EXPECT_EQ(lists.continue_write_list, (std::vector<std::string>{"a.md"}));
    // A default value with no members filled in is still a set field. It is written as an empty
    // object, which differs from leaving the key out.
    lists.multi_rules = MultiRulesData{};
    auto written = into_extra_context(std::move(lists));
    ASSERT_TRUE(written);
    EXPECT_EQ(json::to_json_text(*written), R"({"multi_rules":{},"continue_write_list":["a.md"]})");
}

// ---- the build of a step ----

class Chat final : public testing::ChatContextEntityFake {
public:
    agent_v3::AgentType type = agent_v3::AgentType::chat;
    std::optional<chat::ChatServiceError> refuse;
    std::vector<chat::NewTurnInStreamArgs> turns;

    agent_v3::AgentType agent_type() const override { return type; }
    boost::asio::awaitable<std::expected<chat::SharedChatContextEntity, chat::ChatServiceError>> new_turn_in_stream(
        chat::NewTurnInStreamArgs args) override {
        // The arguments are recorded before the refusal is looked at, so turns counts attempts and
        // not only opened turns. The refusal test relies on this when it expects two entries.
        turns.push_back(args);
        if (refuse) co_return std::unexpected(*refuse);
        // The returned entity is default-constructed, so a test can check a new turn only through
        // the ids and content in the recorded arguments.
        co_return chat::SharedChatContextEntity();
    }
};

// Serves a fixed list and records what it was asked for: the number of loads, the message id and
// the agent types of the latest call. The load count lets a test tell a list that was not
// requested from one that was loaded and left out.
class Todos final : public todo_list::TodoListService {
public:
    std::vector<chat::TodoItem> items;
    int loads = 0;
    std::string asked_message_id;
    std::vector<agent_v3::AgentType> asked_types;
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext, std::string message_id, std::vector<std::string>, std::int64_t,
        std::vector<agent_v3::AgentType> types, std::optional<std::string>) override {
        ++loads;
        asked_message_id = std::move(message_id);
        asked_types = std::move(types);
        co_return std::optional<chat::TodoList>(chat::TodoList{items});
    }
};

// Holds the state that lasts from one step to the next: the task with its queue of requested
// contexts and its inbox, the plan-file registry and the fakes. Calling build() repeatedly on one
// fixture therefore plays successive steps of the same task. The sources and inputs point back
// into the fixture, so it must outlive the build and must not be moved or copied between making
// and using them.
struct BuildFixture {
    std::shared_ptr<Chat> chat = std::make_shared<Chat>();
    std::shared_ptr<Todos> todos = std::make_shared<Todos>();
    PlanFileRegistry plan_files;
    std::map<std::string, std::string> files;
    std::vector<std::string> reads;
    SharedTaskEntity task;
    PlanContext plan_context;

    BuildFixture() {
        TaskEntity::Ids ids;
        ids.task_id = "task-1";
        ids.chat_session_id = "s1";
        ids.user_message_id = "u1";
        ids.message_id = "m1";
        task = std::make_shared<TaskEntity>(std::move(ids), nullptr, base::task_runtime().executor());
        chat::AgentContext context;
        context.chat_session_id = "s1";
        plan_context.chat_context_entity = chat;
        plan_context.agent_context = std::make_shared<const chat::AgentContext>(context);
    }

    ExtraContextSources sources() {
        ExtraContextSources out;
        out.todo_lists = todos;
        out.plan_files = &plan_files;
        // This is a lambda coroutine, which reaches its captured pointer through the closure
        // object. The closure and the fixture must both stay alive until the read has finished,
        // which holds here because run() completes the build before returning.
        out.read_file = [this](chat::AgentContext, std::string path) -> boost::asio::awaitable<std::optional<std::string>> {
            reads.push_back(path);
            auto found = files.find(path);
            // A file that is not in the map is reported as std::nullopt, not as an empty text. The
            // step test then shows how the build turns that into an empty content.
            if (found == files.end()) co_return std::nullopt;
            co_return found->second;
        };
        out.has_file_specific_rules = [](chat::AgentContext) -> boost::asio::awaitable<bool> { co_return true; };
        return out;
    }

    // plan_context is handed over as a plain pointer to the fixture's member, while the task and
    // the chat are shared. By default the step belongs to the main agent, the one allowed to take
    // appended messages.
    ExtraContextInputs inputs(std::vector<PlanItem> items = {}, bool main_agent = true) {
        ExtraContextInputs in;
        in.plan_items = std::move(items);
        in.task = task;
        in.chat_context = chat;
        in.plan_context = &plan_context;
        in.history_message_ids = {"u0", "u1"};
        in.is_main_agent = main_agent;
        return in;
    }

    // The result has two layers that callers must check in order: the expected fails when the step
    // fails, and the optional inside it is empty when the step has nothing to add. Dereferencing
    // only the outer one tests for the second case.
    std::expected<std::optional<ExtraContext>, task::TaskExecError> build(std::vector<PlanItem> items = {},
                                                                          bool main_agent = true) {
        return run(build_extra_context(inputs(std::move(items), main_agent), sources()));
    }
};

TEST(ExtraContext, NothingRecordedOrDoneMakesNoExtraContext) {
    BuildFixture f;
    auto built = f.build();
    ASSERT_TRUE(built);
    EXPECT_FALSE(*built);
    EXPECT_EQ(f.todos->loads, 0);
}

TEST(ExtraContext, EachRecordedKindIsServedOncePerRequestAndTheRestEveryStep) {
    BuildFixture f;
    f.todos->items = {chat::TodoItem{"t1", chat::TodoStatus::in_progress, "fix", chat::TodoPriority::high, 1}};
    f.plan_files.record("s1", "/w/plan.md");
    f.files["/w/plan.md"] = "the plan";
    f.files["/w/a.md"] = "A";
    f.task->set_browser_locked(true);
    f.task->append_required_contexts({ContextKind::todo_list, ContextKind::plan_mode, ContextKind::todo_list,
                                      ContextKind::multi_rules, ContextKind::plan_mode});
    // The number 7 is not a string and is dropped, while the path of a missing file is kept. That
    // gives two paths from three entries.
    bj::array paths{"/w/a.md", 7, "/w/missing.md"};
    // The second NotifyUser call has an empty path list and must not displace the paths of the
    // first. The ExitPlanMode item is a successful exit, so the same step both serves the plan and
    // gives up its file.
    std::vector<PlanItem> items{
        item("NotifyUser", std::nullopt, ToolStatus::Completed, bj::object{{"file_paths", paths}}),
        item("NotifyUser", std::nullopt, ToolStatus::Completed, bj::object{{"file_paths", bj::array{}}}),
        item("ExitPlanMode", R"({"status":"success","error_message":"","data":null})"),
    };

    auto first = f.build(items);
    ASSERT_TRUE(first) << task::debug_text(first.error());
    ASSERT_TRUE(*first);
    const auto& extra = **first;
    ASSERT_TRUE(extra.todo_list);
    EXPECT_EQ(extra.todo_list->size(), 1u);
    EXPECT_EQ(f.todos->asked_message_id, "m1");
    EXPECT_EQ(f.todos->asked_types, (std::vector<agent_v3::AgentType>{agent_v3::AgentType::chat}));
    ASSERT_TRUE(extra.plan_mode);
    // The plan text is still served although this step's items contain a successful exit. The
    // plan's path therefore has to be looked up before the exit makes the registry forget it; the
    // other order would lose the plan.
    EXPECT_EQ(extra.plan_mode->current_plan, "the plan");
    ASSERT_TRUE(extra.multi_rules);
    EXPECT_EQ(extra.multi_rules->has_files_specific_rules_attached, true);
    ASSERT_TRUE(extra.notify_user);
    EXPECT_EQ(extra.notify_user->file_paths, (std::vector<std::string>{"/w/a.md", "/w/missing.md"}));
    // The contents run parallel to file_paths, index by index. The missing file keeps its place
    // with an empty text, since leaving it out would pair later contents with the wrong paths.
    EXPECT_EQ(extra.notify_user->contents, (std::vector<std::string>{"A", ""}));
    EXPECT_EQ(extra.browser_use->is_locked, true);
    EXPECT_FALSE(extra.pending_message);
    // The successful exit forgot the session's plan file.
    EXPECT_EQ(f.plan_files.path_for_session("s1"), "");

    // The second todo_list and plan_mode requests: served in the next step, the plan mode without
    // a plan file now.
    auto second = f.build();
    ASSERT_TRUE(second && *second);
    EXPECT_TRUE((*second)->todo_list);
    // The second plan_mode request is taken from the queue but gives no field, because the session
    // has no plan file any more. It is not put back to wait for one.
    EXPECT_FALSE((*second)->plan_mode);
    EXPECT_FALSE((*second)->multi_rules);
    // The notification comes from the plan items passed in, not from the request queue, so a step
    // without such items has none.
    EXPECT_FALSE((*second)->notify_user);
    auto third = f.build();
    // With no items and no requests left, an extra context is still made. The browser lock set on
    // the task is the one thing that differs from the test where nothing is built, and it is
    // reported again in this step.
    ASSERT_TRUE(third && *third);
    EXPECT_FALSE((*third)->todo_list);
    // Two requests lead to two loads over three steps. The third step finds the queue empty and
    // does not ask the service.
    EXPECT_EQ(f.todos->loads, 2);
    EXPECT_TRUE(f.task->required_contexts().empty());
}

TEST(ExtraContext, AnAppendedMessageOpensANewTurnAndMovesTheTaskToIt) {
    BuildFixture f;
    // The message mixes text and an image so that the test can follow both parts: the text goes
    // into the new turn's content, and the complete list of parts into the pending message.
    f.task->inbox().append_message(chat::KeyedAppendedMessage{"q1", {chat::TextPart{"more"}, chat::ImagePart{"img-1"}}});
    f.task->append_required_contexts({ContextKind::pending_message});

    // A sub-agent's step leaves the request for the main agent.
    auto sub = f.build({}, false);
    ASSERT_TRUE(sub);
    EXPECT_FALSE(*sub);
    EXPECT_EQ(f.task->required_contexts(), (std::vector<ContextKind>{ContextKind::pending_message}));

    auto built = f.build();
    ASSERT_TRUE(built && *built) << (built ? "" : task::debug_text(built.error()));
    ASSERT_EQ(f.chat->turns.size(), 1u);
    // Only the text part makes up the content of the turn; the image appears below in the pending
    // message.
    EXPECT_EQ(f.chat->turns[0].content, "more");
    // The task takes over the ids that were sent with the new turn. Comparing with the recorded
    // arguments avoids assuming what the generated ids look like.
    EXPECT_EQ(f.task->message_id(), f.chat->turns[0].response_message_id);
    EXPECT_EQ(f.task->user_message_id(), f.chat->turns[0].user_message_id);
    const auto& pending = *(*built)->pending_message;
    // Despite its name, session_id here carries the response message id of the new turn and not
    // the chat session "s1".
    EXPECT_EQ(pending.session_id, f.chat->turns[0].response_message_id);
    EXPECT_EQ(json::to_json_text(pending.message),
              R"([{"type":"text","text_content":"more"},{"type":"image","image_id":"img-1"}])");
    EXPECT_EQ(f.task->inbox().pending_size(), 0u);

    // A request with nothing pending is consumed and adds nothing.
    f.task->append_required_contexts({ContextKind::pending_message});
    auto empty = f.build();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    EXPECT_TRUE(f.task->required_contexts().empty());
}

TEST(ExtraContext, ARefusedNewTurnFailsTheStepAndKeepsTheMessagesForTheNextOne) {
    BuildFixture f;
    f.task->inbox().append_message(chat::TextAppendedMessage{"first"});
    f.task->append_required_contexts({ContextKind::pending_message});
    f.chat->refuse = chat::ChatServiceError::session_is_busy("s1");

    auto refused = f.build();
    ASSERT_FALSE(refused);
    // The chat service's refusal reaches the caller as a system error of the task, with the
    // service's display text as its message.
    EXPECT_EQ(refused.error().kind, task::TaskExecError::Kind::SystemError);
    EXPECT_EQ(task::display_text(refused.error()), task::display_text(task::TaskExecError::system(
                                                       chat::ChatServiceError::session_is_busy("s1").display())));
    // The ids move only after the turn was opened. After a refusal the task still answers under
    // "m1", so it does not point to a turn that does not exist.
    EXPECT_EQ(f.task->message_id(), "m1");
    // The message taken out for the attempt is back in the inbox, so a refusal does not lose what
    // the user wrote.
    EXPECT_EQ(f.task->inbox().pending_size(), 1u);

    // One arriving meanwhile stays behind the kept one.
    f.task->inbox().append_message(chat::TextAppendedMessage{"second"});
    f.chat->refuse.reset();
    // No new pending_message request is added before this build, so its success also shows that
    // the refused step kept the request along with the message.
    auto built = f.build();
    ASSERT_TRUE(built && *built);
    // One entry is the refused attempt and the other the successful one, as the fake records both.
    ASSERT_EQ(f.chat->turns.size(), 2u);
    // Both messages go into a single turn, joined in order of arrival with nothing between them.
    // Had the kept message been put back at the end, the text would read "secondfirst".
    EXPECT_EQ(f.chat->turns[1].content, "firstsecond");
    EXPECT_EQ(f.task->inbox().pending_size(), 0u);
}

// ---- todo flags, the user-message switch, the prompt input default ----

class FlagTodos final : public todo_list::TodoListService {
public:
    bool enabled = true;
    std::optional<todo_list::ClearedFlags> cleared;  // none: the check fails
    std::optional<std::vector<chat::TodoItem>> items;  // none: the load fails
    int checks = 0;
    int loads = 0;
    boost::asio::awaitable<bool> is_enabled(std::string, chat::AgentContext, std::optional<agent::Agent>,
                                            bool) override {
        co_return enabled;
    }
    boost::asio::awaitable<std::expected<todo_list::ClearedFlags, base::Status>> is_last_todo_list_cleared(
        chat::AgentContext, std::string, std::vector<std::string>) override {
        ++checks;
        if (!cleared) co_return std::unexpected(base::Status{1, "db gone"});
        co_return *cleared;
    }
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext, std::string, std::vector<std::string>, std::int64_t, std::vector<agent_v3::AgentType>,
        std::optional<std::string>) override {
        ++loads;
        if (!items) co_return std::unexpected(base::Status{1, "db gone"});
        co_return std::optional<chat::TodoList>(chat::TodoList{*items});
    }
};

TEST(TodoFlags, TheFlagsFollowTheSwitchTheClearedCheckAndTheItemsLeft) {
    using chat::TodoStatus;
    auto todo = [](TodoStatus s) { return chat::TodoItem{"t", s, "c", chat::TodoPriority::unset, 1}; };
    struct Case {
        bool enabled;
        std::optional<todo_list::ClearedFlags> cleared;
        std::optional<std::vector<chat::TodoItem>> items;
        TodoListFlags expected;
        int loads;
    };
    // When the switch is off, neither lookup runs. With it on, a first cleared flag of false skips
    // the load and reports an empty list, while true leads to a load; the second cleared flag
    // passes through to the last expected value. A list holding only completed items counts as
    // empty, as the fourth case shows. A failed check still goes on to the load, and a failed load
    // counts as empty, so neither error stops the turn.
    const std::vector<Case> cases{
        {false, todo_list::ClearedFlags{true, false}, std::vector<chat::TodoItem>{}, {false, true, false}, 0},
        {true, todo_list::ClearedFlags{false, true}, std::vector<chat::TodoItem>{}, {true, true, true}, 0},
        {true, todo_list::ClearedFlags{true, false},
         std::vector<chat::TodoItem>{todo(TodoStatus::completed), todo(TodoStatus::in_progress), todo(TodoStatus::pending)},
         {true, false, false}, 1},
        {true, todo_list::ClearedFlags{true, true}, std::vector<chat::TodoItem>{todo(TodoStatus::completed)},
         {true, true, true}, 1},
        {true, std::nullopt, std::vector<chat::TodoItem>{todo(TodoStatus::pending)}, {true, false, false}, 1},
        {true, std::nullopt, std::nullopt, {true, true, false}, 1},
        {true, todo_list::ClearedFlags{true, false}, std::vector<chat::TodoItem>{}, {true, true, false}, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A new fake for each case starts the counters at zero, so the expected loads and checks
        // do not depend on the cases before.
        FlagTodos todos;
        todos.enabled = cases[i].enabled;
        todos.cleared = cases[i].cleared;
        todos.items = cases[i].items;
        TodoFlagsQuery query;
        query.msg_id = "m1";
        query.msg_ids = {"m0", "m1"};
        auto flags = run(obtain_todo_list_for_messages(todos, query));
        EXPECT_EQ(flags, cases[i].expected) << "case " << i;
        EXPECT_EQ(todos.loads, cases[i].loads) << "case " << i;
        EXPECT_EQ(todos.checks, cases[i].enabled ? 1 : 0) << "case " << i;
    }
}

// Sets the variable for one scope, where a null pointer means removed and not empty. The
// environment belongs to the whole process, so two guards must not be alive at once: the first to
// end would remove the other's value.
struct EnvGuard {
    explicit EnvGuard(const char* value) {
        if (value)
            ::setenv("VEMO_ENABLE_USER_MESSAGE_SIMPLIFY", value, 1);
        else
            ::unsetenv("VEMO_ENABLE_USER_MESSAGE_SIMPLIFY");
    }
    ~EnvGuard() { ::unsetenv("VEMO_ENABLE_USER_MESSAGE_SIMPLIFY"); }
};

TEST(PlanPromptInputs, TheSimplifySwitchIsOffWhenDecoupledThenTheEnvironmentThenTheModel) {
    // Without a model switch, extra_config itself stays unset. This gives three states to test: no
    // configuration, switched off and switched on.
    auto context_with = [](std::optional<bool> model_switch) {
        PlanContext p;
        model::CustomModel model;
        if (model_switch) {
            model.extra_config.emplace();
            model.extra_config->v2_user_message_simplify = *model_switch;
        }
        p.current_model_info = std::make_shared<const model::CustomModel>(std::move(model));
        return p;
    };
    struct Case {
        const char* env;
        std::optional<bool> model_switch;
        bool decoupled;
        bool expected;
    };
    // " TRUE " is accepted although it has blanks around it and is in upper case. "F" with the
    // model's switch on still gives true, so that value does not override the model but leaves the
    // decision to it. With decoupled set, the answer is false whatever the variable says, as the
    // "yes" case shows.
    const std::vector<Case> cases{
        {" TRUE ", std::nullopt, false, true}, {"F", true, false, true},      {"0", false, false, false},
        {"yes", false, true, false},           {nullptr, std::nullopt, false, false},
        {nullptr, true, false, true},          {"", false, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The guard has to be declared before the call and live through it, because the switch is
        // read from the environment during the call.
        EnvGuard env(cases[i].env);
        EXPECT_EQ(prompt_render::is_user_message_simplify_enabled(context_with(cases[i].model_switch), cases[i].decoupled),
                  cases[i].expected)
            << "case " << i;
    }
}

TEST(PlanPromptInputs, TheDefaultNamesABuilderOnThisMachineWithTheTodoFlagsOff) {
    // The object is const and nothing is assigned, so the checks below see exactly what its own
    // initialization provides.
    const prompt_render::PlanPromptContext input;
    EXPECT_EQ(input.agent_name, "Builder");
    EXPECT_EQ(input.agent_type, agent_v3::AgentType::builder);
    EXPECT_EQ(input.system_type, "linux");
    EXPECT_EQ(input.locale, "en-US");
    EXPECT_EQ(input.finish_tool_name, "finish");
    EXPECT_FALSE(input.enable_todo_list || input.empty_todo_list || input.is_user_clear_todo_list ||
                 input.is_not_updated_todo_list_recently || input.user_message_simplify);
    EXPECT_FALSE(input.plan_mode_triggered);
    // The plan's deny list, each command once, joined with ", ".
    std::string expected;
    // The expected text is built from the deny list itself, in the list's order, so adding a
    // command there needs no change here. Empty entries are skipped before the separator is added,
    // which prevents a doubled ", ".
    for (const auto& command : util::plan_command_deny_list()) {
        if (command.empty()) continue;
        if (!expected.empty()) expected += ", ";
        expected += command;
    }
    EXPECT_EQ(input.blacklist_commands, expected);
}

// ---- the decisions of a guideline run ----

using Verdict = GuidelineVerdict::Next;
using task::TaskExecError;

// The first member asks for another step, the third names the tool set wanted for it, and the last
// grants extra turns. The defaults describe a plain step that goes on with set 0.
std::expected<GuidelineStep, TaskExecError> continuing(std::uint8_t set = 0, bool extra = false) {
    return GuidelineStep{true, false, set, extra};
}
std::expected<GuidelineStep, TaskExecError> finished() { return GuidelineStep{false, false, 0, false}; }
// The code matters for remote errors, where it decides which exception kind the run ends with. For
// the other kinds used here it stays 0.
std::expected<GuidelineStep, TaskExecError> failing(TaskExecError::Kind kind, std::int32_t code = 0) {
    TaskExecError e = TaskExecError::of(kind);
    e.code = code;
    return std::unexpected(e);
}

TEST(GuidelineRun, TheTurnLimitCountsContinuingStepsAndExtraTurnsAddFiveOnce) {
    // max_turn 3: the third step that asks to continue ends the run.
    GuidelineCounters limited;
    limited.max_turn = 3;
    // The counters are passed by reference and updated by the call, so the order of these calls is
    // the test: the turns go to 1, 2 and 3, and reaching max_turn at 3 fails the run.
    EXPECT_EQ(decide_guideline_step(limited, continuing(), 0, 0).next, Verdict::step);
    EXPECT_EQ(decide_guideline_step(limited, continuing(), 0, 0).next, Verdict::step);
    auto third = decide_guideline_step(limited, continuing(), 0, 0);
    EXPECT_EQ(third.next, Verdict::fail);
    EXPECT_EQ(third.error->kind, TaskExecError::Kind::ExceedTurnsLimit);
    EXPECT_TRUE(third.run_finish_step && third.max_turn_exceeded);
    // The kind is present with the value 0, which is not the same as having no kind. Comparing
    // with a filled optional keeps the two apart.
    EXPECT_EQ(third.exception_kind, std::optional<std::uint8_t>(0));

    // max_turn 0: the first continuing step exceeds, a finishing one ends well.
    GuidelineCounters none;
    // A default max_turn of 0 does not mean unlimited. Tests that need room to continue have to
    // set it.
    EXPECT_EQ(decide_guideline_step(none, continuing(), 0, 0).next, Verdict::fail);
    GuidelineCounters none_finishing;
    auto done = decide_guideline_step(none_finishing, finished(), 0, 0);
    EXPECT_EQ(done.next, Verdict::finish);
    EXPECT_TRUE(done.run_finish_step);

    // A grant of extra turns gives five more continuing steps, and a second grant no more.
    GuidelineCounters extra;
    extra.max_turn = 1;
    // The grant raises the limit from 1 to 1 + 5 = 6. This step and the four in the loop bring the
    // count to 5, still below it, and the next continuing step reaches 6 and fails. The repeated
    // grants in the loop must not add up, or that step would pass.
    EXPECT_EQ(decide_guideline_step(extra, continuing(0, true), 0, 0).next, Verdict::step);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(decide_guideline_step(extra, continuing(0, true), 0, 0).next, Verdict::step);
    EXPECT_EQ(decide_guideline_step(extra, continuing(), 0, 0).next, Verdict::fail);
    EXPECT_EQ(extra.extra_turns, granted_extra_turns);
}

TEST(GuidelineRun, RetriesShareOneErrorCountAndOtherErrorsEndTheRun) {
    // Two prompt-too-long retries leave room for three invalid-JSON ones.
    GuidelineCounters c;
    c.max_turn = 100;
    // A retry goes on with the tool set given as the last argument, here 1, because a failed step
    // brings no choice of its own.
    EXPECT_EQ(decide_guideline_step(c, failing(TaskExecError::Kind::PromptTooLong), 1, 1).toolcall_set, 1);
    EXPECT_EQ(decide_guideline_step(c, failing(TaskExecError::Kind::PromptTooLong), 2, 1).next, Verdict::step);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(decide_guideline_step(c, failing(TaskExecError::Kind::LLMInvalidJSONError), 2, 0).next, Verdict::step);
    // The two kinds draw on the same count: 2 + 3 = 5 retries are let through and the sixth error
    // ends the run. Separate counts would still allow this one, since it is only the fourth of its
    // kind.
    auto sixth = decide_guideline_step(c, failing(TaskExecError::Kind::LLMInvalidJSONError), 2, 0);
    EXPECT_EQ(sixth.next, Verdict::fail);
    EXPECT_EQ(sixth.error->kind, TaskExecError::Kind::LLMInvalidJSONError);
    // Failed steps that are retried do not count as turns, so errors do not eat into the turn
    // limit.
    EXPECT_EQ(c.turn_count, 0u);

    GuidelineCounters compressed;
    // The third argument is 3 here, while 2 was still retried above. The error count is fresh, so
    // it is this argument that ends the run, and the error changes its kind to
    // PromptTokenExceedLimit.
    auto too_long = decide_guideline_step(compressed, failing(TaskExecError::Kind::PromptTooLong), 3, 0);
    EXPECT_EQ(too_long.error->kind, TaskExecError::Kind::PromptTokenExceedLimit);
    EXPECT_EQ(too_long.error->message, "prompt too long");

    struct Case {
        std::expected<GuidelineStep, TaskExecError> outcome;
        std::optional<std::uint8_t> exception_kind;
    };
    // The first two cases share one kind and differ only in the code, so the exception kind cannot
    // be chosen from the error kind alone. The empty optional in the first means that no exception
    // is reported, while the last case reports kind 0.
    const std::vector<Case> cases{
        {failing(TaskExecError::Kind::LLMRemoteError, 3005), std::nullopt},
        {failing(TaskExecError::Kind::LLMRemoteError, 987), 1},
        {failing(TaskExecError::Kind::TaskCanceled), 2},
        {failing(TaskExecError::Kind::ModelError), 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // With new counters no retry has been used yet, so these errors end the run because of
        // what they are and not because a count ran out.
        GuidelineCounters fresh;
        auto verdict = decide_guideline_step(fresh, cases[i].outcome, 0, 0);
        EXPECT_EQ(verdict.next, Verdict::fail) << "case " << i;
        // A run ended by such an error skips the finish step, unlike one stopped by the turn
        // limit, which still runs it.
        EXPECT_FALSE(verdict.run_finish_step) << "case " << i;
        EXPECT_EQ(verdict.exception_kind, cases[i].exception_kind) << "case " << i;
    }

    // The next step's tool set is the one the step asked for.
    GuidelineCounters switching;
    // Without this the default limit of 0 would fail the step before its tool set could matter.
    switching.max_turn = 10;
    EXPECT_EQ(decide_guideline_step(switching, continuing(1), 0, 0).toolcall_set, 1);
}

TEST(GuidelineRun, TheFlowConfigMatchIsTheFirstContainedModelOrTheStarAndGivesTheStepsLeft) {
    using dynamic_config::DynamicAgenticFlowConfigMatch;
    DynamicAgenticFlowConfigMatch gpt;
    gpt.model = "gpt";
    gpt.max_left_turns = std::vector<std::uint64_t>{3, 5};
    DynamicAgenticFlowConfigMatch star;
    star.model = "*";
    const std::vector<DynamicAgenticFlowConfigMatch> entries{gpt, star};
    // The model "gpt" is matched as a part of "gpt-5", not as an equal name. The result points
    // into entries, so the vector has to outlive it and must not grow while the pointer is in use.
    EXPECT_EQ(match_agentic_flow_config(entries, "gpt-5"), &entries[0]);
    EXPECT_EQ(match_agentic_flow_config(entries, "claude"), &entries[1]);
    EXPECT_EQ(match_agentic_flow_config({}, "gpt-5"), nullptr);
    DynamicAgenticFlowConfigMatch empty;
    // An entry with no model set matches any name. The pointer leads into a temporary list that is
    // gone after this statement, so it is compared with null and not followed.
    EXPECT_NE(match_agentic_flow_config({empty}, "anything"), nullptr);

    // With the sizes {3, 5}, step 4 is one past the first 3, which leaves 5 - 1 = 4.
    EXPECT_EQ(left_turns_for_step(&entries[0], 4), std::optional<std::uint64_t>(4));
    // Step 10 is two past 3 + 5 = 8. The expected 3 agrees with the last size being used again, 5
    // - 2 = 3; starting over with the first size would give 3 - 2 = 1.
    EXPECT_EQ(left_turns_for_step(&entries[0], 10), std::optional<std::uint64_t>(3));
    EXPECT_EQ(left_turns_for_step(&entries[1], 4), std::nullopt);
    EXPECT_EQ(left_turns_for_step(nullptr, 4), std::nullopt);
    DynamicAgenticFlowConfigMatch no_sizes;
    no_sizes.max_left_turns = std::vector<std::uint64_t>{};
    // A list that is present but empty gives 1, whereas an entry without a list gives no number.
    // Code that takes the last size must handle this case first.
    EXPECT_EQ(left_turns_for_step(&no_sizes, 4), std::optional<std::uint64_t>(1));
}

// Each step is reported as the plan-step event with its system-prompt figures and the kind of its
// error, empty for a success (a retried error included), then its cost in a line of its own.
TEST(GuidelineRun, EachStepIsReportedWithTheKindOfItsOutcomeAndItsCost) {
    telemetry::set_privacy_mode_source(std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
    std::vector<std::string> events;
    // The sink is global and holds a reference to the local events vector, so it has to be removed
    // before the test returns, or a later event would write into a destroyed object.
    telemetry::set_drelm_event_sink(
        [&events](telemetry::DrelmRoute, bj::object record) { events.push_back(bj::serialize(record)); });
    http_test::LogCapture log;
    telemetry::PlanDrelmEventParams payload;
    payload.task_id = "task-9";
    payload.model_name = "m-1";
    // A leftover error is planted on purpose: the successful first case must report an empty
    // error, which proves that the field is overwritten and not just filled on failure.
    payload.error = "left from before";
    telemetry::PlanTokenUsageMetrics metrics;
    metrics.system_token = 120;
    metrics.token_limit = 880;
    const std::vector<std::pair<std::optional<task::TaskExecError>, std::string>> cases{
        {std::nullopt, R"("error":"")"},
        {task::TaskExecError::of(task::TaskExecError::Kind::ExceedTurnsLimit), R"("error":"ExceedTurnsLimit")"},
        {task::TaskExecError::remote(3005, "busy"), R"("error":"LLMRemoteError_3005")"},
    };
    for (const auto& [error, expected] : cases) report_guideline_step(telemetry::DrelmEvent(), {}, payload, metrics, error);
    // Both global hooks are taken down before the first ASSERT. An ASSERT leaves the function when
    // it fails, so a reset placed after it could be skipped.
    telemetry::set_drelm_event_sink({});
    telemetry::set_privacy_mode_source(nullptr);
    ASSERT_EQ(events.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_NE(events[i].find("kesto_corvo_task_plan_finish"), std::string::npos) << events[i];
        EXPECT_NE(events[i].find(cases[i].second), std::string::npos) << events[i];
        EXPECT_NE(events[i].find(R"("task_id":"task-9")"), std::string::npos) << events[i];
        EXPECT_NE(events[i].find(R"("system_token":120)"), std::string::npos) << events[i];
        EXPECT_NE(events[i].find(R"("token_limit":880)"), std::string::npos) << events[i];
    }
    EXPECT_EQ(log.count("plan finish cost: "), 3u) << log.text();
}

// A step that asks for the condensing tool set gets the run's tools and condense_shallow_memento
// after them; the standard set is the run's own tools; the switch names the tools before it.
TEST(GuidelineRun, TheCondensingToolSetIsTheRunsToolsThenCondenseShallowMemento) {
    auto port = toolcall_port(nullptr);
    const auto standard = port->tool_names();
    ASSERT_FALSE(standard.empty());
    // The standard set answers with a null port, which tells the caller to keep using the one it
    // has. Callers must check for null before using the result.
    EXPECT_EQ(run(port->for_toolcall_set({}, standard_toolcall_set)), nullptr);
    auto condensing = run(port->for_toolcall_set({}, condense_shallow_memento_toolcall_set));
    ASSERT_TRUE(condensing);
    auto names = condensing->tool_names();
    // Exactly one name more than the standard set: the run's tools are all kept and the condensing
    // tool is appended, not put in place of another.
    ASSERT_EQ(names.size(), standard.size() + 1);
    EXPECT_EQ(names.back(), "condense_shallow_memento");
    EXPECT_EQ(names.front(), standard.front());
    EXPECT_EQ(toolcall_set_change_line(standard_toolcall_set, condense_shallow_memento_toolcall_set,
                                       {"view_file", "run_command"}),
              R"(plan continue, change toolcall set: from Standard to WithCondenseShallowMemento, list: ["view_file", "run_command"])");
    // The bare numbers show the values behind the two names: 1 is the condensing set and 0 the
    // standard one. An empty tool list still prints its brackets.
    EXPECT_EQ(toolcall_set_change_line(1, 0, {}), "plan continue, change toolcall set: from WithCondenseShallowMemento to Standard, list: []");
}

}  // namespace
}  // namespace corvo::plan
