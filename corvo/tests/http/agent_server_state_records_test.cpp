// The records of the agent server's history and task state calls: the bodies written whole, the
// replies read from an object or an array, with the failures of a missing, null or mistyped member.
#include "domain/adapter/cloud_agent.hpp"
#include "domain/chat/server_history_build.hpp"
#include "domain/history_v2/history_sync.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace corvo;

namespace {

// The record read back as debug text, or the decode error.
template <class T>
std::string read_state(std::string_view text) {
    auto r = json::from_text<T>(text);
    // The "error: " prefix marks a failed decode, and the table test below uses the same prefix to
    // choose how it compares.
    if (!r) return "error: " + r.error().message;
    return json::debug_form(*r);
}

// The reader is held as a function, so one table can mix the two reply types, whose decoders are
// different instantiations of the same template.
struct StateReadCase {
    std::string input;
    std::function<std::string(std::string_view)> read;
    std::string expected;  // a leading "error: " compares only the start of the message
};

}  // namespace

TEST(AgentServerStateRecords, TheRequestsAreWrittenWholeInOrder) {
    history_v2::SyncHistoryRequest sync;
    // Empty lists are written as [] and keep their place; a member is not dropped for having
    // nothing in it.
    EXPECT_EQ(json::to_json_text(sync), R"({"received":[],"deleted":[],"missing":[]})");
    sync.received = {"m1"};
    EXPECT_EQ(json::to_json_text(sync), R"({"received":["m1"],"deleted":[],"missing":[]})");
    EXPECT_EQ(json::to_json_text(adapter::InterruptRequest{"t-1"}), R"({"task_id":"t-1"})");
    EXPECT_EQ(json::to_json_text(chat::GetHistoryStateRequest{{"h1", "h2"}}), R"({"history_id_list":["h1","h2"]})");
    EXPECT_EQ(json::to_json_text(plan::GetResumeAgentTaskStatusRequest{"u-1", "t-1"}),
              R"({"user_id":"u-1","task_id":"t-1"})");
}

TEST(AgentServerStateRecords, TheRepliesReadAsTheirFormsAllow) {
    using chat::GetHistoryStateResponse;
    using plan::GetResumeAgentTaskStatusResponse;
    // Naming the instantiation yields a plain function pointer, which converts to the table's
    // std::function.
    const auto history = read_state<GetHistoryStateResponse>;
    const auto resume = read_state<GetResumeAgentTaskStatusResponse>;
    // An object may leave out or null its optional members and may carry unknown ones, but the
    // required list must be there. An array is read by position and must be full length:
    // [7,"x",[]] gives code 7, message "x" and an empty list, while [7,"x"] fails. The code is a
    // signed 64-bit number: -9223372036854775808 is the smallest and reads, 9223372036854775808 is
    // one past the largest and is refused. Repeated members and text after the closing brace fail
    // too.
    const std::vector<StateReadCase> cases = {
        {R"({"missing":["h1","h2"]})", history,
         R"(GetHistoryStateResponse { code: None, message: None, missing: ["h1", "h2"] })"},
        {R"({"code":null,"message":null,"missing":[],"extra":{"a":[1]}})", history,
         R"(GetHistoryStateResponse { code: None, message: None, missing: [] })"},
        {R"({"code":-9223372036854775808,"message":"ok","missing":[]})", history,
         R"(GetHistoryStateResponse { code: Some(-9223372036854775808), message: Some("ok"), missing: [] })"},
        {R"([7,"x",[]])", history, R"(GetHistoryStateResponse { code: Some(7), message: Some("x"), missing: [] })"},
        {R"({"code":0,"message":"ok"})", history, "error: missing field `missing`"},
        {R"({"missing":null})", history, "error: invalid type: null"},
        {R"({"code":1.5,"missing":[]})", history, "error: invalid type: floating point"},
        {R"({"code":9223372036854775808,"missing":[]})", history, "error: invalid value"},
        {R"({"missing":"h1"})", history, "error: invalid type: string"},
        {R"([7,"x"])", history, "error: invalid length 2, expected struct GetHistoryStateResponse with 3 elements"},
        {R"([7,"x",[],1])", history, "error: "},
        {R"({"missing":[],"missing":[]})", history, "error: duplicate field `missing`"},
        {R"({"missing":[]} x)", history, "error: "},
        {R"({"resume_strategy":"resume","active_run_ids":["r1"]})", resume,
         R"(GetResumeAgentTaskStatusResponse { resume_strategy: "resume", active_run_ids: Some(["r1"]) })"},
        {R"({"resume_strategy":"resume","active_run_ids":null})", resume,
         R"(GetResumeAgentTaskStatusResponse { resume_strategy: "resume", active_run_ids: None })"},
        {R"(["new_task"])", resume,
         "error: invalid length 1, expected struct GetResumeAgentTaskStatusResponse with 2 elements"},
        {R"({"active_run_ids":[]})", resume, "error: missing field `resume_strategy`"},
        {R"({"resume_strategy":null})", resume, "error: invalid type: null"},
    };
    for (const auto& c : cases) {
        const std::string got = c.read(c.input);
        // Failures match by prefix, so a row can fix just the part of the message it cares about;
        // a bare "error: " accepts whatever error comes. Successful reads must match in full, so a
        // row with wrong values cannot pass.
        if (c.expected.starts_with("error: ")) EXPECT_TRUE(got.starts_with(c.expected)) << c.input << " -> " << got;
        else EXPECT_EQ(got, c.expected) << c.input;
    }
}
