// The plan item event the IDE is sent for a task message: made straight from the stored item, it is
// byte for byte the encoded `ChatPlanItemEventPayload` record.

#include "domain/task/task_messages.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace corvo;
namespace bj = boost::json;

chat::MessagePlanItem text_item() {
    chat::MessagePlanItem item;
    item.id = "item-1";
    item.thought = "word word \"quoted\" \n";
    item.reasoning_content = "why";
    item.tool_call_info.id = "call-1";
    item.tool_call_info.name = "Read";
    item.tool_call_info.params = bj::object{{"path", "a.txt"}};
    item.tool_call_info.result = bj::object{{"status", "running"}};
    return item;
}

TEST(PlanItemEvent, TheEncodedEventIsTheRecordsEncoding) {
    struct Case {
        const char* name;
        std::function<void(chat::MessagePlanItem&)> change;
    };
    const std::vector<Case> cases = {
        {"a bare item", [](chat::MessagePlanItem& i) { i = chat::MessagePlanItem{}; }},
        {"a text item", [](chat::MessagePlanItem&) {}},
        {"with its agent",
         [](chat::MessagePlanItem& i) {
             i.agent_id = "builder";
             i.agent_display_name = "Builder";
             i.agent_run_id = "run-1";
             i.sub_agent_call_description = "look";
             i.plan_type = "plan";
             i.hide = true;
         }},
        {"waiting for confirmation",
         [](chat::MessagePlanItem& i) {
             chat::MessageConfirmInfo info;
             info.confirm_status = "unconfirmed";
             info.auto_confirm = false;
             info.run_mode_info.run_mode = "manual";
             i.confirm_info = std::move(info);
         }},
        {"with render mode and status",
         [](chat::MessagePlanItem& i) {
             i.render_mode = "card";
             i.agent_status = "running";
             i.hide = false;
         }},
        {"status without render mode", [](chat::MessagePlanItem& i) { i.agent_status = "done"; }},
    };
    for (const auto& c : cases) {
        chat::MessagePlanItem item = text_item();
        c.change(item);
        const std::string expected = bj::serialize(json::encode(task::plan_item_event(item, "task-7")));
        EXPECT_EQ(bj::serialize(task::plan_item_event_json(item, "task-7")), expected) << c.name;
    }
}

}  // namespace
