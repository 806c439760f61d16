// One v3 turn in process through the real pieces: the model client against a scripted gateway,
// each call through the tool-call execution over the records, RunCommand on a terminal the test
// plays and ApplyPatch on a temporary folder, on the framework's agent and runner, the run's
// events converted into the task's message store.
#include "road_world.hpp"

#include "run_policy/policy_fakes.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <map>

namespace corvo::agent_v3::road {
namespace {

using framework::core::ToolCallPhase;
using Strings = std::vector<std::string>;

std::string patch(const std::string& body) { return "*** Begin Patch\n" + body + "*** End Patch"; }

std::string status_of(const chat::MessagePlanItem& item) {
    const auto& result = item.tool_call_info.result;
    const auto* status = result.is_object() ? result.as_object().if_contains("status") : nullptr;
    return status && status->is_string() ? std::string(status->get_string()) : bj::serialize(result);
}

// The plan items of the store by call id, in order, and how many entries each call has.
struct StoredItems {
    Strings call_ids;
    std::map<std::string, int> entries;
    std::map<std::string, chat::MessagePlanItem> last;
};
StoredItems stored_items(const task::TaskMessages& messages) {
    StoredItems out;
    for (const auto& m : messages.messages()) {
        if (!m.plan_item || m.plan_item->tool_call_info.id.empty()) continue;
        const std::string& id = m.plan_item->tool_call_info.id;
        if (++out.entries[id] == 1) out.call_ids.push_back(id);
        out.last[id] = *m.plan_item;
    }
    return out;
}

class OneTurn : public ::testing::Test {
protected:
    std::shared_ptr<run_policy::test::FakeSources> sources = std::make_shared<run_policy::test::FakeSources>();
    run_policy::ScopedPolicySources scope{sources};
    Road road;

    void set_command_mode(run_policy::AutoRunMode mode) {
        run_policy::AutoRunConfig config;
        config.ide.command_mode = mode;
        sources->set_config(config);
    }
};

TEST_F(OneTurn, NativeCallsChangeTheFolderAndTheirResultsReachTheNextRequest) {
    set_command_mode(run_policy::AutoRunMode::alwaysRun);
    const std::string add = patch("*** Add File: notes/a.txt\n+one\n+two\n");
    const std::string update = patch("*** Update File: notes/a.txt\n@@ one\n-two\n+TWO\n");
    // What the folder held when each model request arrived.
    std::vector<std::optional<std::string>> seen;
    road.gateway.route([&](const http_test::RecordedRequest&) -> std::optional<http_test::Step> {
        seen.push_back(road.files->get("notes/a.txt"));
        return std::nullopt;
    });
    road.gateway.script({
        model_reply("Adding the file.", {{"m-add", "ApplyPatch", bj::object{{"patch", add}}},
                                         {"m-echo", "RunCommand",
                                          bj::object{{"command", "echo hi"}, {"command_type", "short_running_process"}}}}),
        model_reply("Updating it.", {{"m-update", "ApplyPatch", bj::object{{"patch", update}}}}),
        model_reply("Done: the file is written."),
    });

    auto outcome = road.turn("write notes/a.txt and say hi");
    ASSERT_TRUE(outcome) << outcome.error().text();

    // The folder: added by the first reply's patch, updated by the second's.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::nullopt);
    EXPECT_EQ(seen[1], std::optional<std::string>("one\ntwo\n"));
    EXPECT_EQ(road.files->get("notes/a.txt"), std::optional<std::string>("one\nTWO\n"));
    EXPECT_EQ(road.terminal->commands(), (Strings{"echo hi"}));

    // The second request carries both results of the first reply, each under its call's id.
    const auto requests = road.model_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(tool_results_of(requests[0]).empty());
    const auto second = tool_results_of(requests[1]);
    ASSERT_EQ(second.size(), 2u) << bj::serialize(requests[1]);
    EXPECT_NE(second[0].second.find("patch success"), std::string::npos) << second[0].second;
    EXPECT_NE(second[1].second.find("command output:hi"), std::string::npos) << second[1].second;
    EXPECT_NE(second[0].first, second[1].first);
    EXPECT_EQ(tool_results_of(requests[2]).size(), 3u);
    EXPECT_EQ(requests[0].at("tools").as_array().size(), 2u);

    // Each call is one plan item of the store, updated in place, ending in success.
    const StoredItems items = stored_items(*road.messages);
    ASSERT_EQ(items.call_ids.size(), 3u);
    for (const auto& id : items.call_ids) {
        EXPECT_EQ(items.entries.at(id), 1) << id;
        EXPECT_EQ(status_of(items.last.at(id)), "success") << id;
    }
    EXPECT_EQ(items.last.at(items.call_ids[1]).tool_call_info.name, "RunCommand");
    // The IDE saw each call more than once: shown, then its changes.
    std::map<std::string, int> sent;
    for (const auto& p : road.chat_entity->plan_items()) ++sent[p.tool_call_info.id];
    for (const auto& id : items.call_ids) EXPECT_GE(sent[id], 2) << id;
    // The answer is the turn's last message, naming the agent.
    const auto all = road.messages->messages();
    ASSERT_FALSE(all.empty());
    ASSERT_TRUE(all.back().plan_item);
    EXPECT_NE(all.back().plan_item->thought.find("Done: the file is written."), std::string::npos)
        << all.back().plan_item->thought;
    // The records end completed.
    for (const auto& view : road.world->views) EXPECT_FALSE(std::holds_alternative<ToolCallFailure>(view.state)) << view.name;
}

// The user's decision on a command that the auto-run configuration says to ask about.
void decide_always_ask(Road& road, framework::core::UserActionDecision decision) {
    road.world->on_view = [&road, decision](const framework::core::ToolcallUpdateEvent& view) {
        if (!framework::core::is_phase(view.state, ToolCallPhase::PendingConfirmation)) return;
        framework::core::UserAction action;
        action.decision = decision;
        auto task = road.world->tasks->get_task_control("task-road");
        ASSERT_TRUE(task);
        EXPECT_TRUE(task->match_user_decision(view.id, action));
    };
}

TEST_F(OneTurn, AnAlwaysAskCommandWaitsAndRunsOnlyWhenApproved) {
    using framework::core::UserActionDecision;
    struct Case {
        UserActionDecision decision;
        Strings commands;
        std::string status;
        std::string last_confirm;
    };
    const Case cases[] = {
        {UserActionDecision::Approve, {"echo asked"}, "success", "confirmed"},
        {UserActionDecision::Reject, {}, "skipped", "skipped"},
    };
    for (const auto& c : cases) {
        const std::string label = c.status;
        set_command_mode(run_policy::AutoRunMode::alwaysAsk);
        Road asked;
        decide_always_ask(asked, c.decision);
        asked.gateway.script({
            model_reply("", {{"m-ask", "RunCommand",
                              bj::object{{"command", "echo asked"}, {"command_type", "short_running_process"}}}}),
            model_reply("Finished."),
        });

        auto outcome = asked.turn("run it");
        ASSERT_TRUE(outcome) << label << ": " << outcome.error().text();
        EXPECT_EQ(asked.terminal->commands(), c.commands) << label;

        // The IDE saw the call waiting with its run mode, then decided.
        Strings confirm_statuses;
        for (const auto& p : asked.chat_entity->plan_items())
            if (p.confirm_info) confirm_statuses.push_back(p.confirm_info->confirm_status);
        ASSERT_FALSE(confirm_statuses.empty()) << label;
        EXPECT_EQ(confirm_statuses.front(), "unconfirmed") << label;
        EXPECT_EQ(confirm_statuses.back(), c.last_confirm) << label;
        ASSERT_FALSE(asked.world->views.empty()) << label;
        EXPECT_EQ(asked.world->views.front().run_mode, std::optional<std::string>("alwaysAsk")) << label;

        // One plan item, updated in place; the model hears the command's output or the skip note.
        const StoredItems items = stored_items(*asked.messages);
        ASSERT_EQ(items.call_ids.size(), 1u) << label;
        EXPECT_EQ(items.entries.at(items.call_ids[0]), 1) << label;
        EXPECT_EQ(status_of(items.last.at(items.call_ids[0])), c.status) << label;
        const auto second = tool_results_of(asked.model_requests().at(1));
        ASSERT_EQ(second.size(), 1u) << label;
        const std::string expected = c.decision == UserActionDecision::Approve ? std::string("command output:asked")
                                                                                : skipped_toolcall_note("RunCommand");
        EXPECT_NE(second[0].second.find(expected), std::string::npos) << label << ": " << second[0].second;
    }
    // The v3 tool's own name is in its note (the snake_case runner's fixed note is not used).
    EXPECT_NE(skipped_toolcall_note("RunCommand").find("This RunCommand execution was skipped"), std::string::npos);
}

}  // namespace
}  // namespace corvo::agent_v3::road
