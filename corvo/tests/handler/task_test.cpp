/*
 * Checks the "task" requests from the outside, and the red-list functions also by direct calls. A
 * user decision travels from the request through the shared task registry to a coroutine waiting
 * on a task, so the wait has to be in place before the request is sent. The red-list tests cover
 * the reply to the request, the command names taken from list entries, and the matcher itself.
 * Replies are compared as exact text.
 */
#include "fixture.hpp"

#include "domain/run_policy/command_red_list.hpp"
#include "domain/toolcall/command_match.hpp"
#include "domain/toolcall/command_rules.hpp"
#include "framework/core/task_control.hpp"

#include "../telemetry_bridge/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::run;

// The message goes in unescaped, so the \" and \n in the raw strings of the cases are JSON escapes
// that must appear as such in the reply.
std::string task_error(int code, const std::string& message) {
    return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
}

// Sends one request and returns the reply texts. The sender is given away to route(), so the
// shared Captured is what remains here to read from. The last two arguments are left empty, as
// these methods are tested without a handler context.
std::vector<std::string> call(std::string method, bj::value data) {
    auto captured = std::make_shared<Captured>();
    run(route(make_request("task", std::move(method), std::move(data)), std::make_unique<CapturingSender>(captured), {},
              nullptr));
    return captured->texts();
}

bj::object decision(std::string task, std::string toolcall, std::string value) {
    return {{"task_id", task}, {"type", "tool_confirm"}, {"toolcall_id", toolcall}, {"decision", value}};
}

// The cases follow the order of the checks, each getting past those before it: empty data,
// decoding, field lengths, type, toolcall_id, presence of the decision, its value, and at last
// delivery. Tool_Run also lacks a toolcall_id and a decision, yet the type is what gets reported.
TEST(TaskHandler, DecisionChecksAnswerInOrder) {
    const std::string invalid_decision = ", expected 'skip' or 'confirm' or 'verify_and_confirm'";
    struct Case {
        bj::value data;
        std::string reply;
    };
    // Fields that fail the length rule are reported together, one line each. An absent decision
    // passes that rule and is refused later with its own message, while an empty one is refused at
    // once. "TOOL_CONFIRM" and "Confirm" get past their checks, so case does not matter there.
    std::vector<Case> cases = {
        {"", task_error(1010001, "Validate data failed, data is empty")},
        {bj::object{{"task_id", "t"}}, task_error(1010001, "Validate data failed, invalid json: missing field `type`")},
        {bj::object{{"task_id", ""}, {"type", "tool_confirm"}, {"decision", ""}},
         task_error(1010001, R"(Validating data failed: task_id: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}])"
                        R"(\ndecision: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}])")},
        {bj::object{{"task_id", "t"}, {"type", "Tool_Run"}},
         task_error(1010001, "Unsupported response type: Tool_Run. Currently only 'tool_confirm' is supported.")},
        {bj::object{{"task_id", "t"}, {"type", "tool_confirm"}, {"decision", "confirm"}},
         task_error(1010001, "toolcall_id is required for tool_confirm type")},
        {bj::object{{"task_id", "t"}, {"type", "TOOL_CONFIRM"}, {"toolcall_id", "c"}, {"params", nullptr}},
         task_error(1010001, "decision is required for tool_confirm type")},
        {decision("t", "c", "approve"), task_error(1010001, "Invalid decision value: approve" + invalid_decision)},
        {decision("no-task", "c-1", "Confirm"),
         task_error(2000000, "[chat] system error: Failed to send user decision: no pending confirmation for "
                        "task_id=no-task, toolcall_id=c-1")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(json::to_text(c.data));
        EXPECT_EQ(call("send_user_decision", c.data), std::vector<std::string>{c.reply});
    }
}

// Follows three decisions from the request to the coroutine that waits for them, and checks what
// action each one becomes.
TEST(TaskHandler, DecisionsReachTheWaitingToolCall) {
    using framework::core::FrameworkTask;
    using framework::core::UserAction;
    // The handler finds the tasks in this same registry, which is why registering them here is
    // enough for the requests below to reach them.
    auto registry = framework::core::task_registry();
    auto parent = registry->register_task_control(FrameworkTask::create("task-a", {}), "supervisor");
    auto child = registry->register_task_control(FrameworkTask::create("child", {}), "coder");
    const std::string success = R"({"message":"success","code":0,"data":{"confirm_info":null}})";

    // Waiters run on a context of their own, polled until each waits for its decision.
    boost::asio::io_context waiters;
    // Polling runs the coroutine up to the point where it waits, so the wait is in place before
    // the decision is sent; a decision without one is refused. A context that has run out of work
    // stays stopped, and restart() lets it run again later.
    auto wait_on = [&](const FrameworkTask& task, std::string uuid) {
        auto f = boost::asio::co_spawn(waiters, task.await_user_decision(std::move(uuid)), boost::asio::use_future);
        waiters.poll();
        waiters.restart();
        return f;
    };
    // No other thread drives the waiters, so the context must run here before get(), which would
    // otherwise block. After a failure value_or lets the test go on with a default action.
    auto decided = [&](auto& f) {
        waiters.run();
        waiters.restart();
        auto r = f.get();
        EXPECT_TRUE(r) << r.error().text();
        return r.value_or(UserAction{});
    };

    auto first = wait_on(parent.task(), "call-1");
    auto skip = decision("task-a", "call-1", "SKIP");
    // Params are added to a skip as well, so that the check on got0 can show that they are
    // dropped.
    skip["params"] = bj::object{{"x", 1}};
    EXPECT_EQ(call("send_user_decision", skip), std::vector<std::string>{success});
    auto got0 = decided(first);

    auto second = wait_on(parent.task(), "call");  // found by the id's part before "-"
    auto confirm = decision("task-a", "call-2", "Confirm");
    confirm["params"] = bj::object{{"x", 2}};
    EXPECT_EQ(call("send_user_decision", confirm), std::vector<std::string>{success});
    auto got1 = decided(second);

    // From here on a decision addressed to "task-a" must also reach a call that its child waits
    // on: the request names the parent, while "call-3" waits on the child.
    child.attach_to_parent(parent.task());
    auto third = wait_on(child.task(), "call-3");
    // Arrives as an approval like "confirm" does, but with by_config_change set.
    EXPECT_EQ(call("send_user_decision", decision("task-a", "call-3", "verify_and_confirm")),
              std::vector<std::string>{success});
    auto got2 = decided(third);
    // the decision was taken: a second one finds nothing waiting
    EXPECT_EQ(call("send_user_decision", decision("task-a", "call-3", "confirm")).front().substr(0, 39),
              R"({"message":"[chat] system error: Failed)");

    EXPECT_EQ(got0.decision, framework::core::UserActionDecision::Reject);
    EXPECT_FALSE(got0.payload);  // skip never carries params
    EXPECT_FALSE(got0.by_config_change);
    EXPECT_EQ(got1.decision, framework::core::UserActionDecision::Approve);
    // Must stop the test when there is no payload, since the next line dereferences it.
    ASSERT_TRUE(got1.payload);
    // std::get throws if the payload is of another kind. The extra parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(std::get<framework::core::ToolModifyParams>(*got1.payload).params, (bj::object{{"x", 2}}));
    EXPECT_FALSE(got1.by_config_change);
    EXPECT_EQ(got2.decision, framework::core::UserActionDecision::Approve);
    EXPECT_FALSE(got2.payload);
    EXPECT_EQ(got2.by_config_change, true);
    for (const auto& a : {got0, got1, got2}) EXPECT_EQ(a.source, framework::core::UserActionSource::UserDecision);
}

TEST(TaskHandler, RedListHitsAndUnknownMethods) {
    struct Case {
        bj::value data;
        std::string hits;
    };
    // Repeated commands give one hit, and a list without hits gives an empty array, not an error.
    // One command can appear in several spellings: "  rm x" gives its trimmed form and then the
    // original. In the last case, whose data is JSON text, the whole "git push" command comes
    // after the two shorter hits, and the Remove-Item hit is in lower case.
    std::vector<Case> cases = {
        {bj::object{{"commands", bj::array{"cd src", "pwd"}}}, "[]"},
        // a first word inside a red-list name hits too: "cqlsh" holds "ls"
        {bj::object{{"commands", bj::array{"ls", "ls"}}}, R"(["ls"])"},
        {bj::object{{"commands", bj::array{"RM -rf build", "RM -rf build"}}}, R"(["RM -rf build"])"},
        {bj::object{{"commands", bj::array{"r"}}}, R"(["r"])"},
        {bj::object{{"commands", bj::array{"  rm x", "   "}}}, R"(["rm x","  rm x"])"},
        {bj::object{{"commands", bj::array{"/bin/rm -rf x", "\"rm\" x"}}}, R"(["/bin/rm -rf x","\"rm\" x"])"},
        {R"({"commands":["git push --force origin main","echo Remove-Item x"]})",
         R"(["git push --force","echo remove-item x","git push --force origin main"])"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(json::to_text(c.data));
        EXPECT_EQ(call("check_hit_red_list", c.data),
                  std::vector<std::string>{R"({"message":"success","code":0,"data":{"hit_red_list":)" + c.hits + "}}"});
    }
    // An empty command list breaks the length rule and is refused, unlike a list whose commands
    // hit nothing.
    EXPECT_EQ(call("check_hit_red_list", bj::object{{"commands", bj::array{}}}),
              std::vector<std::string>{task_error(
                  1010001, R"(Validating data failed: commands: Validation error: length [{\"min\": Number(1), \"value\": Array []}])")});
    EXPECT_EQ(call("send_decision", nullptr), std::vector<std::string>{task_error(1010003, "unknown method send_decision")});
}

// A plain entry gives its first word, and an entry written as /.../ gives the names its expression
// starts with.
TEST(RedListCommandNames, EntriesGiveTheirLeadingNames) {
    struct Case {
        std::string entry;
        std::vector<std::string> names;
    };
    // An alternation gives a name for each branch, cut at the first blank: "(a|b c|)" gives a and
    // b, and the empty branch gives none. Branches starting with a dash give none either. Flag
    // groups such as (?i) are skipped after the ^, but (?i) before it or the combined (?im) gives
    // no name. "/rm/x" is kept whole as a plain word, and "mkfs.\w+" ends at the dot.
    std::vector<Case> cases = {
        {"git push", {"git"}},
        {"  npm  install", {"npm"}},
        {"", {}},
        {R"(/^(rm|rmdir|Remove-Item)\b/i)", {"rm", "rmdir", "Remove-Item"}},
        {R"(/^^(?m)(?i)(?m)git\s+push/)", {"git"}},
        {R"(/(?i)^rm\b/)", {}},
        {"/^(?im)rm/", {}},
        {"/(a|b c|)/", {"a", "b"}},
        {"/(-rf|--force)/", {}},
        {"/rm/x", {"/rm/x"}},
        {"//", {}},
        {R"(/mkfs.\w+\b/)", {"mkfs"}},
    };
    for (const auto& c : cases) EXPECT_EQ(toolcall::extract_red_list_command_names({c.entry}), c.names) << c.entry;
    // Ties the test to the default list: a change there that adds or removes a command name has to
    // change this number.
    EXPECT_EQ(toolcall::extract_red_list_command_names(run_policy::default_red_list()).size(), 39u);
}

// The red list as both roads read it (this request and the auto-run decision share one matcher).
TEST(CommandListMatch, PatternsWordsAndFragments) {
    auto red = run_policy::default_red_list();
    struct Case {
        std::string script;
        // No hit is nullopt, not an empty list.
        std::optional<std::vector<std::string>> hits;
    };
    // A hit is either the matching piece, as in "git push --force", or the whole subcommand, as in
    // "RM -R dir". Scripts are split at && and ; first, so "ls && rm x" reports "rm x" alone, but
    // a semicolon inside quotes does not split. A name inside a longer word is no hit: "confirm"
    // ends in "rm" and passes.
    std::vector<Case> cases = {
        {"git push --force origin main", std::vector<std::string>{"git push --force"}},
        {"RM -R dir", std::vector<std::string>{"RM -R dir"}},
        {"ls && rm x", std::vector<std::string>{"rm x"}},
        {"npm run format", std::nullopt},
        {"confirm", std::nullopt},
        {"model", std::nullopt},
        {"echo 'a;rm b'", std::nullopt},
        {"psql -c DROP TABLE t", std::vector<std::string>{"psql -c DROP TABLE t"}},
        {"mkfs.ext4 /dev/sdb1", std::vector<std::string>{"mkfs.ext4"}},
        {"rm a; rmdir b", std::vector<std::string>{"rm a", "rmdir b"}},
        // a path, quotes or backquotes around the command word do not hide it
        {"/bin/rm -rf x", std::vector<std::string>{"/bin/rm -rf x"}},
        {"\"rm\" x", std::vector<std::string>{"\"rm\" x"}},
        {"echo `rm x`", std::vector<std::string>{"echo `rm x`"}},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toolcall::match_command_rules(c.script, red, toolcall::ShellKind::bash).second, c.hits) << c.script;

    // Has to exist before the next call, because it is that call's log line that is looked for.
    bridge_test::LogCapture logs;
    // An expression with a lookahead is not accepted, so the entry matches nothing, although "abc"
    // does contain an "a" followed by "b". The entry is logged and the call still returns
    // normally.
    EXPECT_EQ(toolcall::match_command_rules("abc", {"/a(?=b)/"}, toolcall::ShellKind::bash).second, std::nullopt);
    EXPECT_TRUE(logs.contains("js_regex /a(?=b)/ is not a valid js regex"));
    // an empty pattern is a plain fragment, not an expression that matches everything
    EXPECT_EQ(toolcall::match_command_rules("ls", {"//i"}, toolcall::ShellKind::bash).second, std::nullopt);
    // The entry's own characters, slashes included, are searched for in the command, and here the
    // whole command is the hit.
    EXPECT_EQ(toolcall::match_command_rules("cat a//i", {"//i"}, toolcall::ShellKind::bash).second,
              (std::optional<std::vector<std::string>>{{"cat a//i"}}));
}

}  // namespace
}  // namespace corvo::handler
