// The stream handler's tool-call helpers: gathered events, plan tool-call records and the plan
// items that do not end a turn.
#include "domain/plan/tool_call_events.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo {
namespace {

adapter::ToolCallEvent event(std::string id, std::string arguments = "{}") {
    adapter::ToolCallEvent e;
    e.agent_type = "chat_v3";
    e.agent_id = "agent";
    e.agent_name = "Agent Name";
    e.agent_run_id = "run";
    e.toolcall_id = std::move(id);
    e.tool_name = "view_file";
    e.arguments = std::move(arguments);
    e.first_data = true;
    return e;
}

TEST(ToolCallEvents, RemoveEveryEntryOfAKey) {
    plan::GatheredToolCallEvents events = {{"a", event("a")}, {"b", event("b")}, {"c", event("c")}, {"b", event("b")}};
    plan::remove_tool_call_events(events, "b");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "a");
    EXPECT_EQ(events[1].first, "c");
    plan::remove_tool_call_events(events, "B");
    EXPECT_EQ(events.size(), 2u);
}

TEST(ToolCallEvents, UnmaskCopiesAndRestoresArgumentsOnly) {
    plan::GatheredToolCallEvents events = {{"a", event("a", R"({"path":"._agent/x"})")}, {"b", event("b")}};
    auto plain = plan::unmask_tool_call_events(events, std::nullopt);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0], events[0].second);
    EXPECT_EQ(plain[1], events[1].second);

    auto restored = plan::unmask_tool_call_events(events, branding::MbConfig{true, {"c"}, {}});
    auto want = events[0].second;
    want.arguments = R"({"path":".vemo/x"})";
    EXPECT_EQ(restored[0], want);
    EXPECT_EQ(events[0].second.arguments, R"({"path":"._agent/x"})");  // the gathered list is untouched
}

TEST(ToolCallEvents, PlanToolCallFromEvent) {
    auto e = event("call-1", R"({"path":"a.txt"})");
    auto first = plan::plan_tool_call_from_event(e);
    EXPECT_EQ(first.plan_item_id.size(), 36u);
    EXPECT_EQ(first.plan_item_id[14], '4');
    EXPECT_FALSE(first.handled);
    const auto& item = first.plan_item;
    EXPECT_EQ(item.id, "call-1");
    EXPECT_EQ(item.thought, "");
    EXPECT_EQ(item.reasoning_content, "");
    EXPECT_EQ(item.agent_id, "agent");
    EXPECT_EQ(item.agent_display_name, "Agent Name");
    EXPECT_EQ(item.agent_run_id, "run");
    EXPECT_FALSE(item.sub_agent_call_description || item.render_mode || item.agent_status || item.plan_type ||
                 item.confirm_info || item.hide);
    EXPECT_EQ(item.tool_call_info.id, "call-1");
    EXPECT_EQ(item.tool_call_info.name, "view_file");
    EXPECT_EQ(json::to_text(item.tool_call_info.params), R"({"path":"a.txt"})");
    EXPECT_EQ(json::to_text(item.tool_call_info.result), "{}");
    EXPECT_FALSE(item.tool_call_info.meta);
    EXPECT_FALSE(item.tool_call_info.already_emitted_generating_event || item.tool_call_info.already_emitted_run_event);

    auto second = plan::plan_tool_call_from_event(e);
    EXPECT_NE(second.plan_item_id, first.plan_item_id);
    EXPECT_EQ(json::to_text(json::encode(second.plan_item)), json::to_text(json::encode(first.plan_item)));

    for (std::string_view bad : {"", "{", "nope"})
        EXPECT_TRUE(plan::plan_tool_call_from_event(event("x", std::string(bad))).plan_item.tool_call_info.params.is_null())
            << bad;
    EXPECT_EQ(json::to_text(plan::plan_tool_call_from_event(event("x", "{}")).plan_item.tool_call_info.params), "{}");
}

TEST(ToolCallEvents, NonTerminalPlanItems) {
    std::vector<plan::PlanItem> items;
    for (std::string name : {"finish", "view_file", "Finish", "response_to_user", "AGENT_FINISH", "ExitPlanMode", "finish "}) {
        plan::PlanItem item;
        item.tool_call.tool_name = name;
        items.push_back(std::move(item));
    }
    auto kept = plan::non_terminal_plan_items(items);
    std::vector<std::string> names;
    for (const auto& item : kept) names.push_back(item.get().tool_call.tool_name);
    EXPECT_EQ(names, (std::vector<std::string>{"view_file", "ExitPlanMode", "finish "}));
    EXPECT_EQ(&kept[0].get(), &items[1]);
    EXPECT_TRUE(plan::non_terminal_plan_items({}).empty());
}

}  // namespace
}  // namespace corvo
