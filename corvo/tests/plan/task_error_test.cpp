// Task errors: display texts, kind names and the error status of every kind, with the details of
// remote model failures and over-long tool names.

#include "domain/records/task/task_error_status.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace corvo::task {
namespace {

namespace bj = boost::json;
using K = TaskExecError::Kind;

// A row of the table below: one error and the values expected from it. The display text and the
// status message are held apart because they differ for the same error: project "p1" displays as
// "[task] project not found: p1", while its status message is just "p1".
struct KindCase {
    TaskExecError error;
    std::string display;
    // Not fixed per kind: a remote error appends its code, so code -7 gives "LLMRemoteError_-7".
    std::string kind_name;
    std::int32_t code;
    std::string message;
};

TEST(TaskError, EveryKindHasItsTextNameAndStatus) {
    // Kept in a variable since the ModelError row uses it twice: inside the error and, through
    // model_call_error_text, for the display text. Its status message is written out instead.
    model::ModelCallError render = model::ModelCallError::of(model::ModelCallError::Kind::render_error, "bad tpl");
    // Codes are shared, so a code alone does not tell the kind: SystemError and InfraError both
    // give 1000000, and the two invalid JSON kinds both give 4000003. Kinds without text of their
    // own get a fixed status message, and an empty rule and message still keep the ", " between
    // them. A new kind is tested here once it has a row.
    const std::vector<KindCase> cases = {
        {TaskExecError::not_found(), "[task] not found", "TaskNotFoundError", 4000001, "task not found"},
        {TaskExecError::of(K::ProjectNotFoundError, "p1"), "[task] project not found: p1", "ProjectNotFoundError",
         5000001, "p1"},
        {TaskExecError::model(render), "[task] model error: " + model::model_call_error_text(render), "ModelError",
         8000001, "Render error: bad tpl"},
        {TaskExecError::remote(-7, "busy", "x"), "[task] LLM remote error, code: -7, message: busy, extra: Some(\"x\")",
         "LLMRemoteError_-7", -7, "busy"},
        {TaskExecError::system("s"), "[task] system error: s", "SystemError", 1000000, "s"},
        {TaskExecError::of(K::ExceedTurnsLimit), "[task] exceed turns limit", "ExceedTurnsLimit", 4000002,
         "exceeded maximum number of turns"},
        {TaskExecError::of(K::LLMInvalidJSONError, "j"), "[task] LLM invalid JSON error: j", "LLMInvalidJSONError",
         4000003, "j"},
        {TaskExecError::of(K::LLMInvalidJSONShouldFixError, "j"), "[task] LLM invalid JSON that should fix: j",
         "LLMInvalidJSONShouldFixError", 4000003, "j"},
        {TaskExecError::infra("db"), "[task] infra error: db", "InfraError", 1000000, "db"},
        {TaskExecError::of(K::PromptTokenExceedLimit, "t"), "[task] prompt token exceed limit: t",
         "PromptTokenExceedLimit", 4000010, "t"},
        {TaskExecError::of(K::McpToolNameTooLong, "tool_x"), "[task] mcp tool name is too long: tool_x",
         "McpToolNameTooLong", 4027, "mcp tool name is too long"},
        {TaskExecError::of(K::StopDupToolCall, "d"), "[task] stop duplicated tool calls: d", "StopDupToolCall",
         4000009, "d"},
        {TaskExecError::of(K::StopContentLoop, "l"), "[task] stop content loop: l", "StopContentLoop", 4000012, "l"},
        {TaskExecError::of(K::PromptTooLong, "p"), "[task] prompt too long: p", "PromptTooLong", 4026, "p"},
        {TaskExecError::of(K::EmitMessageError, "e"), "[task] emit message error: e", "EmitMessageError", 4000011,
         "e"},
        {TaskExecError::canceled(), "[task] task canceled", "TaskCanceled", 1010000, "task has been canceled"},
        {TaskExecError::agent("[agent] x"), "[task] agent error: [agent] x", "AgentError", 9000000, "[agent] x"},
        {TaskExecError::of(K::ToolRetryLimitReached), "[task] tool retry limit reached", "ToolRetryLimitReached",
         13000000, "tool error retry limit exceeded"},
        {TaskExecError::user_stopped(), "[task] user stopped", "UserStopped", 1019999, "user stopped"},
        {TaskExecError::content_blocked("r1", "m1"), "[task] content security blocked: r1, m1",
         "ContentSecurityBlocked", 4410, "Content blocked by rule: r1, m1"},
        {TaskExecError::content_blocked("", ""), "[task] content security blocked: , ", "ContentSecurityBlocked",
         4410, "Content blocked by rule: , "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_text(c.error), c.display);
        EXPECT_EQ(task_error_kind_name(c.error), c.kind_name);
        const auto status = serialize_task_error(c.error);
        EXPECT_EQ(status.code, c.code) << c.kind_name;
        EXPECT_EQ(status.message, c.message) << c.kind_name;
        // These two kinds can carry details beside the code and message, and the tests below
        // compare them; the other rows must leave data empty.
        if (c.error.kind != K::McpToolNameTooLong && c.error.kind != K::LLMRemoteError) {
            EXPECT_FALSE(status.data) << c.kind_name;
        }
    }
}

// The tool name travels in data, since the status message of this kind is a fixed text. Comparing
// serialised text also pins the key order, error_type first.
TEST(TaskError, ToolNameTooLongDetailsCarryTypeThenName) {
    const auto status = serialize_task_error(TaskExecError::of(K::McpToolNameTooLong, "very_long_tool"));
    ASSERT_TRUE(status.data);
    EXPECT_EQ(bj::serialize(*status.data), R"({"error_type":8,"tool_name":"very_long_tool"})");
}

// Extra text that parses as JSON is sent as that JSON, other text as a JSON string. With a chain
// the details must be an object: an object extra gets the chain as a key, and anything else moves
// under "original".
TEST(TaskError, RemoteDetailsMergeExtraAndModelCallChain) {
    const std::vector<adapter::ModelCallChainItem> one = {{"gpt-x", "timeout", "connect", 17}};
    const std::string chain = R"([{"provider_model_name":"gpt-x","error":"timeout","error_stage":"connect","timestamp":17}])";
    struct Case {
        std::optional<std::string> extra;
        bool with_chain;
        std::optional<std::string> details;
    };
    // The less plain rows: the spaces around {"a":1} vanish because the text is parsed and written
    // again; an existing "model_call_chain" is overwritten in place, ahead of "b"; "{} trailing"
    // is no JSON as a whole and so is kept as a string.
    const std::vector<Case> cases = {
        {std::nullopt, false, std::nullopt},
        {"plain words", false, R"("plain words")"},
        {R"( {"a":1} )", false, R"({"a":1})"},
        {std::nullopt, true, R"({"model_call_chain":)" + chain + "}"},
        {R"({"a":1})", true, R"({"a":1,"model_call_chain":)" + chain + "}"},
        {R"({"model_call_chain":0,"b":2})", true, R"({"model_call_chain":)" + chain + R"(,"b":2})"},
        {"[1,2]", true, R"({"original":[1,2],"model_call_chain":)" + chain + "}"},
        {"null", true, R"({"original":null,"model_call_chain":)" + chain + "}"},
        {"not json", true, R"({"original":"not json","model_call_chain":)" + chain + "}"},
        {"{} trailing", true, R"({"original":"{} trailing","model_call_chain":)" + chain + "}"},
    };
    for (const auto& c : cases) {
        auto error = TaskExecError::remote(0, "m", c.extra, c.with_chain ? std::optional(one) : std::nullopt);
        const auto status = serialize_task_error(error);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(status.message, "m");
        const std::string label = c.extra.value_or("<none>");
        if (!c.details) {
            EXPECT_FALSE(status.data) << label;
        } else {
            ASSERT_TRUE(status.data) << label;
            EXPECT_EQ(bj::serialize(*status.data), *c.details) << label;
        }
    }
    // An empty chain still becomes the key.
    auto empty = TaskExecError::remote(5, "m", std::nullopt, std::vector<adapter::ModelCallChainItem>{});
    // A chain that is present but has no items differs from no chain: the first gives a key with
    // [], the second, with no extra either, gives no data at all.
    EXPECT_EQ(bj::serialize(*serialize_task_error(empty).data), R"({"model_call_chain":[]})");
}

}  // namespace
}  // namespace corvo::task
