/*
 * Pins the exact wording of the agent, model and task errors, since a changed prefix, quote or
 * code changes what readers of the text get. Most checks are tables that pair an error value with
 * its full expected text, compared in a loop. An error that wraps another puts its own prefix
 * before the inner text, and some texts leave out details that the value still carries. A few
 * checks also fix the numbers and names given to the kinds.
 */
#include "domain/agent_v3/error.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace corvo;
using agent_v3::AgentV3Error;
using framework::core::LLMError;
namespace e = agent_v3::agent_v3_error;
namespace le = framework::core::llm_error;

TEST(AgentV3ErrorText, EveryKindIsItsPrefixAndTheCarriedText) {
    // An empty detail keeps the prefix with its trailing space, as in "Internal error: ". The
    // framework and model errors are wrapped values, and their own text follows the prefix.
    const std::vector<std::pair<AgentV3Error, std::string>> cases = {
        {e::AgentCreationError{"x"}, "Agent creation failed: x"},
        {e::WorkflowExecutionError{"x"}, "Workflow execution failed: x"},
        {e::EventConversionError{"x"}, "Event conversion failed: x"},
        {e::InvalidParameter{"x"}, "Invalid parameter: x"},
        {e::CorvoError{"x"}, "Corvo error: x"},
        {framework::core::AgentError::internal("boom"), "Framework error: boom"},
        {e::JSONError{"x"}, "JSON error: x"},
        {e::InternalError{""}, "Internal error: "},
        {e::TransactionError{"x"}, "Transaction error: x"},
        {e::LLMProviderError{"x"}, "LLM provider error: x"},
        {e::AgentRetryError{"x"}, "Agent retry failed: x"},
        {LLMError(le::RequestCancelled{}), "LLM error: Request cancelled"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
    // The declaration order is the kind's number.
    EXPECT_EQ(AgentV3Error(e::LLMError{LLMError(le::ToolChoiceRequired{})}).index(), 12u);
    // index() counts the alternatives from 0, so putting a new kind ahead of this one shifts the
    // number.
    EXPECT_EQ(AgentV3Error(e::StateTransitionError{}).index(), 8u);
}

TEST(AgentV3ErrorText, RefusedTransitionNamesBothStatesInTheirDebugForm) {
    using agent_v3::InvalidTransition;
    using agent_v3::ToolCallPhase;
    EXPECT_EQ(AgentV3Error(InvalidTransition{ToolCallPhase::Skipped, ToolCallPhase::Running}).text(),
              "State transition error: invalid state transition from Skipped to Running");
    // A failed state carries data, so it prints with its fields rather than as a bare name: the
    // message is quoted with its inner quotes escaped, and the unset result prints as None.
    agent_v3::ToolCallFailure failure;
    failure.error_message = "no \"file\"";
    EXPECT_EQ((InvalidTransition{failure, ToolCallPhase::Confirmed}).text(),
              "invalid state transition from Failed { error_message: \"no \\\"file\\\"\", failed_result: None } to "
              "Confirmed");
    agent_v3::ToolCallCompletion done;
    // A string result keeps its quotes inside Success(...), unlike the bare phase names.
    done.result = boost::json::value("ok");
    EXPECT_EQ(agent_v3::tool_call_state_text(done), "Completed(Success(\"ok\"))");
}

TEST(LLMErrorText, ContentOnlyWhereTheTextShowsIt) {
    // A raw chat error shows only its code: "blocked" and the value 1 are left out. The invalid
    // run configuration hides its detail as well, while the repair, security and other errors
    // print theirs.
    const std::vector<std::pair<LLMError, std::string>> cases = {
        {le::LLMRawChatError{4410, "blocked", boost::json::value(1)}, "LLMRawChat error: code: 4410"},
        {LLMError::stream_timeout(), "LLMRawChat error: code: 993"},
        {le::RepairJSONError{"", false, false}, "RepairJSON error: , should_fix: false"},
        {le::RepairJSONError{"bad", true, false}, "RepairJSON error: bad, should_fix: true"},
        {le::InvalidRunConfig{"llm llm_raw_chat expect config X"}, "invalid run configuration"},
        {le::ContentSecurityBlocked{"content_security", ""}, "Content security blocked: content_security, "},
        {le::OtherError{"collect messages failed: x"}, "Error: collect messages failed: x"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
    // Kept in a named variable because std::get returns a reference into it; a temporary would be
    // gone by the next line.
    const LLMError timeout_error = LLMError::stream_timeout();
    const auto& timeout = std::get<le::LLMRawChatError>(timeout_error);
    // The message is still in the value although the text shows only code 993.
    EXPECT_EQ(timeout.message, "stream timeout");
}

TEST(TaskErrorText, TextsOfTheTaskKinds) {
    using agent_v3::TaskError;
    using K = TaskError::Kind;
    const std::vector<std::pair<TaskError, std::string>> cases = {
        {TaskError::remote(-1, "m"), "[task] LLM remote error, code: -1, message: m, extra: None"},
        {TaskError::remote(3005, "m", "a\"b\\c\td\x01"),
         "[task] LLM remote error, code: 3005, message: m, extra: Some(\"a\\\"b\\\\c\\td\\u{1}\")"},
        {TaskError::content_blocked("", ""), "[task] content security blocked: , "},
        {TaskError::user_stopped(), "[task] user stopped"},
        {TaskError::not_found(), "[task] not found"},
        {TaskError::of(K::McpToolNameTooLong, std::string(70, 'a')),
         "[task] mcp tool name is too long: " + std::string(70, 'a')},
        {TaskError::of(K::LLMInvalidJSONShouldFixError, "x"), "[task] LLM invalid JSON that should fix: x"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(task::display_text(error), text);
    EXPECT_EQ(task::task_error_kind_name(TaskError::not_found()), "TaskNotFoundError");
    // A remote error's kind name ends in its code, so different codes give different names.
    EXPECT_EQ(task::task_error_kind_name(TaskError::remote(993, "")), "LLMRemoteError_993");
}

}  // namespace
