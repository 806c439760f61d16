// The plan item event the IDE is sent for a task message: written straight from the stored item as
// text, it is byte for byte the encoded `ChatPlanItemEventPayload` record as the reply writer
// writes it, whether its thought is escaped whole or by the tail it added.

#include "domain/records/chat_turn/chat_event_records.hpp"
#include "domain/task/task_messages.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_record_text.hpp"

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

// The event as the reply writer wrote it from the encoded record.
std::string encoded(const chat::MessagePlanItem& item, const std::string& task_id) {
    return json::to_text(json::encode(task::plan_item_event(item, task_id)));
}

TEST(PlanItemEvent, TheEventTextIsTheRecordsEncoding) {
    struct Case {
        const char* name;
        std::function<void(chat::MessagePlanItem&)> change;
    };
    const std::vector<Case> cases = {
        {"a bare item", [](chat::MessagePlanItem& i) { i = chat::MessagePlanItem{}; }},
        {"a text item", [](chat::MessagePlanItem&) {}},
        {"escapes and control characters",
         [](chat::MessagePlanItem& i) {
             i.id = "a\\b\"c";
             i.thought = std::string("tab\tcr\rbell\a nul") + '\0' + "\x1f end\b\f\\";
             i.reasoning_content = "\x01\"";
         }},
        {"non-ASCII", [](chat::MessagePlanItem& i) { i.thought = "caf\u00e9 \u2028 \U0001F600 \x7f"; }},
        {"with its agent",
         [](chat::MessagePlanItem& i) {
             i.agent_id = "builder";
             i.agent_display_name = "Builder \"B\"";
             i.agent_run_id = "run-1";
             i.sub_agent_call_description = "look\n";
             i.plan_type = "plan";
             i.hide = true;
         }},
        {"empty texts beside null members",
         [](chat::MessagePlanItem& i) {
             i.agent_id = "";
             i.plan_type = "";
             i.hide = false;
         }},
        {"a tool call with its meta and flags",
         [](chat::MessagePlanItem& i) {
             i.tool_call_info.params = bj::parse(R"({"n":[1,2.5,-3,true,null],"s":"x\u0001y"})");
             i.tool_call_info.result = "done";
             i.tool_call_info.meta = bj::object{{"k", bj::array{}}};
             i.tool_call_info.already_emitted_generating_event = true;
             i.tool_call_info.already_emitted_run_event = true;
         }},
        {"a tool holding the thought",
         [](chat::MessagePlanItem& i) {
             i.tool_call_info.params = bj::object{{"summary", i.thought}, {"same size", "word word \"OTHER!\" \n"}};
         }},
        {"a tool holding the thought alone", [](chat::MessagePlanItem& i) { i.tool_call_info.params = i.thought; }},
        {"a tool holding the thought deeper",
         [](chat::MessagePlanItem& i) { i.tool_call_info.params = bj::array{i.thought, bj::object{{"t", i.thought}}}; }},
        {"a wide integer for parameters",
         [](chat::MessagePlanItem& i) { i.tool_call_info.params = json::wide_integer_value("123456789012345678901234"); }},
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
        EXPECT_EQ(task::plan_item_event_text(item, "task-\"7\""), encoded(item, "task-\"7\"")) << c.name;
        // The record form the v2 loop sends is written by the codec's text writer: the same bytes.
        EXPECT_EQ(json::encoded_text(task::plan_item_event(item, "task-\"7\"")), encoded(item, "task-\"7\"")) << c.name;
    }
}

// One escaped thought (or reasoning) carried from event to event, as a store carries it: a text
// that grows (an escape at the seam, a character cut between two events), one replaced by a
// shorter or a different one, an empty one, and two items taking turns.
TEST(PlanItemEvent, AThoughtEscapedByItsTailIsTheWholeEscape) {
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"a", ""},
        {"a", "word "},
        {"a", "word \"q"},
        {"a", "word \"q\"\n"},
        {"a", "word \"q\"\n\\"},
        {"a", "word \"q\"\n\\\xc3"},       // the first byte of a character
        {"a", "word \"q\"\n\\\xc3\xa9!"},  // and the rest of it
        {"a", "word \"q\"\n\\\xc3\xa9!"},  // unchanged
        {"a", "word"},                     // shorter
        {"a", "other \t text"},            // replaced
        {"b", "other \t text and more"},   // another item going on from it
        {"a", "first again"},
        {"b", "other \t text and more\x01"},
        {"a", ""},
    };
    task::EscapedThought last;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        chat::MessagePlanItem item = text_item();
        item.id = steps[i].first;
        item.thought = steps[i].second;
        if (i % 2 == 0) item.tool_call_info.params = bj::object{{"summary", item.thought}};
        EXPECT_EQ(task::plan_item_event_text(item, "t", &last), encoded(item, "t")) << "step " << i;
        EXPECT_EQ(last.raw, item.thought) << "step " << i;
    }
    // The same texts as the reasoning, carried beside a thought of its own that goes the other way.
    task::EscapedThought thought, reasoning;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        chat::MessagePlanItem item = text_item();
        item.id = steps[i].first;
        item.reasoning_content = steps[i].second;
        item.thought = steps[steps.size() - 1 - i].second;
        EXPECT_EQ(task::plan_item_event_text(item, "t", &thought, &reasoning), encoded(item, "t")) << "step " << i;
        EXPECT_EQ(reasoning.raw, item.reasoning_content) << "step " << i;
    }
}

// The stream message's data written around the payload's text is the data the event's value gives.
TEST(PlanItemEvent, AnEventWrittenAroundItsTextIsTheEventsValue) {
    const chat::MessagePlanItem item = text_item();
    const std::string text = task::plan_item_event_text(item, "t");
    for (const std::string name : {"plan_item", "with \"quote\""}) {
        const bj::value as_value = chat::stream_event_json(chat::ChatStreamEvent(name, bj::parse(text)));
        EXPECT_EQ(chat::stream_event_front(name) + text + "}", json::to_text(as_value));
        EXPECT_EQ(chat::stream_event_json(chat::ChatStreamEvent::of_text(name, text)), as_value);
    }
}

}  // namespace
