// How the records the sub-agent loop exchanges read and write: interrupts and answers, the
// model's tool calls and their outcomes, tool parameters, multimedia and tool results.

#include "domain/agent_v3/types/node_records.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "framework/core/interrupt.hpp"
#include "framework/tool/file_change_status.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvo::agent_v3 {
namespace {

namespace bj = boost::json;
using framework::core::Interrupt;
using framework::core::InterruptReason;
using framework::core::UserAction;

// "" when the text reads as T, else the reading error.
template <class T>
std::function<std::string()> read_error(std::string text) {
    return [text] {
        auto r = json::from_text<T>(text);
        return r ? std::string() : r.error().message;
    };
}

// The text written back after reading.
template <class T>
std::string rewritten(std::string_view text) {
    auto r = json::from_text<T>(text);
    if (!r) return "read failed: " + r.error().message;
    return json::to_json_text(*r);
}

const std::string tool_call = R"({"id":"c1","index":0,"type":"function","function":{"name":"Edit","arguments":"{}"}})";

TEST(LoopRecords, ReadingRulesAcrossTheRecords) {
    struct Case {
        std::string label;
        std::function<std::string()> read;
        std::string error;  // "" when the read succeeds
    };
    const std::string confirm_fields = R"("c1","m1","t1","coder",)" + tool_call;
    const Case cases[] = {
        {"FinishWork as a bare string", read_error<InterruptReason>(R"("FinishWork")"), ""},
        {"FinishWork with null", read_error<InterruptReason>(R"({"FinishWork":null})"), ""},
        {"FinishWork with a value", read_error<InterruptReason>(R"({"FinishWork":1})"), "x"},
        {"a reason with two keys", read_error<InterruptReason>(R"({"FinishWork":null,"AskUser":{}})"), "x"},
        {"a reason of another JSON type", read_error<InterruptReason>("3"), "x"},
        {"ToolConfirm as an array of five", read_error<InterruptReason>(R"({"ToolConfirm":[)" + confirm_fields + "]}"), ""},
        {"ToolConfirm as an array of four",
         read_error<InterruptReason>(R"({"ToolConfirm":["c1","m1","t1","coder"]})"),
         "invalid length 4, expected struct ToolConfirm with 5 elements"},
        {"fallback retry without drelm_params",
         read_error<InterruptReason>(
             R"({"RetryWithFallbackModel":{"config_name":"b","agent_id":"a","is_sub_agent":true,"task_id":"t"}})"),
         "missing field `drelm_params`"},
        {"an interrupt with a key twice",
         read_error<Interrupt>(R"({"task_id":"t","task_id":"u","reason":"FinishWork","trigger_tool_calls":[]})"),
         "duplicate field `task_id`"},
        {"an answer without a decision", read_error<UserAction>(R"({"message":"m"})"), "missing field `decision`"},
        {"a tool call without type",
         read_error<framework::ToolCall>(R"({"id":"c","index":0,"function":{"name":"n","arguments":""}})"),
         "missing field `type`"},
        {"a tool call without function", read_error<framework::ToolCall>(R"({"id":"c","index":0,"type":"custom"})"),
         "missing field `function`"},
        {"CallTool as an array of four", read_error<CallTool>(R"([[],"","",null])"),
         "invalid length 4, expected struct CallTool with 5 elements"},
        {"CallTool with a key twice",
         read_error<CallTool>(R"({"tool_calls":[],"generation":"a","generation":"b","reasoning_content":""})"),
         "duplicate field `generation`"},
        {"CallTool without reasoning_content", read_error<CallTool>(R"({"tool_calls":[],"generation":""})"),
         "missing field `reasoning_content`"},
        {"a call_tool outcome of another name", read_error<ToolCallHandlerResult>(R"({"Finished":null})"),
         "unknown variant `Finished`, expected `RePlan` or `Interrupt`"},
        {"CompleteParams from an empty array", read_error<tools::CompleteParams>("[]"),
         "invalid length 0, expected struct CompleteParams with 1 element"},
        {"CompleteParams from a longer array", read_error<tools::CompleteParams>(R"(["a","b"])"), "x"},
        {"CompleteParams from a number", read_error<tools::CompleteParams>("1"), "x"},
        {"Multimedia without use_cache",
         read_error<context::Multimedia>(R"({"resource_type":"image","data":"d","width":1,"height":2,"resource_id":"r"})"),
         "missing field `use_cache`"},
        {"Multimedia as an array of six",
         read_error<context::Multimedia>(R"(["image","d",1,2,"r",true])"), ""},
        {"a tool result with an extra key",
         read_error<framework::tool::JsonToolcallResult>(
             R"({"status":"success","error_message":"","data":null,"render":null,"is_truncated":null,)"
             R"("interrupt":null,"images":null,"extra":1})"),
         ""},
    };
    for (const auto& c : cases) {
        std::string got = c.read();
        if (c.error.empty())
            EXPECT_EQ(got, "") << c.label;
        else if (c.error == "x")
            EXPECT_NE(got, "") << c.label;
        else
            EXPECT_EQ(got, c.error) << c.label;
    }
}

TEST(LoopRecords, ReadBackFormsKeepValuesAndKeyOrder) {
    const std::pair<std::string, std::string> cases[] = {
        {rewritten<framework::ToolCall>(R"({"function":{"arguments":"","name":"apply"},"type":"custom","index":0,"id":"c"})"),
         R"({"id":"c","index":0,"type":"custom","function":{"name":"apply","arguments":""}})"},
        {rewritten<UserAction>(R"({"decision":"Approve"})"),
         R"({"decision":"Approve","message":null,"payload":null,"source":"UserDecision","by_config_change":null})"},
        {rewritten<InterruptReason>(R"({"AskUser":{"task_id":"t","agent_id":"a","tool_call":)" + tool_call + "}}"),
         R"({"AskUser":{"task_id":"t","agent_id":"a","tool_call":)" + tool_call + R"(,"message":null,"payload":null}})"},
        {rewritten<InterruptReason>(R"({"AskUser":{"task_id":"t","agent_id":"a","tool_call":null}})"),
         R"({"AskUser":{"task_id":"t","agent_id":"a","tool_call":null,"message":null,"payload":null}})"},
        {rewritten<CallTool>(R"({"reasoning_content":"r","generation":"g","tool_calls":[],"extra":[1]})"),
         R"({"tool_calls":[],"generation":"g","reasoning_content":"r","llm_error":null,"user_decision":null})"},
        {rewritten<toolcall::SearchCodebaseParams>("{}"), R"({"query":"","information_request":"","target_directories":[]})"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    auto confirm = json::from_text<InterruptReason>(R"({"ToolConfirm":["c1","m1","t1","coder",)" + tool_call + "]}");
    auto object = json::from_text<InterruptReason>(R"({"ToolConfirm":{"id":"c1","message_id":"m1","task_id":"t1",)"
                                                   R"("agent_id":"coder","tool_call":)" + tool_call + "}}");
    ASSERT_TRUE(confirm && object);
    EXPECT_EQ(*confirm, *object);
}

TEST(LoopRecords, FileChangesWithStatusWriteEveryKeyAndKeepAFailedChange) {
    framework::tool::FileToolcallDataChangesWithStatus data;
    framework::tool::FileToolcallDataChangeWithStatus failed;
    failed.status = framework::tool::FileChangeStatus::Failed;
    failed.error_message = "no such file";
    failed.change.file_path = "a.txt";
    failed.change.file_action = framework::tool::FileAction::modified;
    data.changes.push_back(failed);
    const std::string text = json::to_json_text(data);
    EXPECT_EQ(text.substr(0, 72), R"({"changes":[{"status":"Failed","error_message":"no such file","change":{)");
    for (std::string key : {R"("rename_file_path":null)", R"("linter_error_result":null)",
                            R"("new_diagnostic_result":null)", R"("can_show_diff":false,"change_time":null)"})
        EXPECT_NE(text.find(key), std::string::npos) << key;
    auto back = json::from_text<framework::tool::FileToolcallDataChangesWithStatus>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, data);
}

}  // namespace
}  // namespace corvo::agent_v3
