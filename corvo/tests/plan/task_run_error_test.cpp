// Framework errors as the task errors the plan loops report.

#include "domain/plan/task_run_error.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace corvo::plan {
namespace {

namespace core = framework::core;
namespace ae = core::agent_error;
namespace le = core::llm_error;
using task::TaskExecError;
using Kind = TaskExecError::Kind;

// Wraps a raw chat error twice, as LLMError and then AgentError, the shape the converter has to
// unpack. The code is what the table varies; the data {"k":1} is there to be found again as the
// remote error's extra.
core::AgentError raw(std::int32_t code) {
    le::LLMRawChatError e;
    e.code = code;
    e.message = "m";
    e.data = boost::json::value{{"k", 1}};
    return core::AgentError(core::LLMError(std::move(e)));
}

// The flag decides between two kinds for the same text: true gives LLMInvalidJSONShouldFixError,
// false gives LLMInvalidJSONError.
core::AgentError repair(bool should_fix) {
    le::RepairJSONError e;
    e.message = "bad json";
    e.should_fix = should_fix;
    return core::AgentError(core::LLMError(std::move(e)));
}

TEST(TaskRunError, EachFrameworkErrorBecomesItsTaskErrorKind) {
    struct Row {
        const char* what;
        core::AgentError error;
        Kind kind;
        std::string message;
    };
    le::ContentSecurityBlocked blocked;
    blocked.rule_name = "rule";
    blocked.message = "blocked";
    le::RepairJSONError to_fix;
    to_fix.message = "t";
    to_fix.should_fix = true;
    le::PromptTooLongError too_long;
    too_long.message = "long";
    // This error and the next ones are named because their rows expect the error's own text(), so
    // the same object serves as input and as source of the expected message.
    const core::AgentError prompt_too_long{core::LLMError(too_long)};
    const core::AgentError not_found{ae::TaskNotFound{"t1"}};
    const core::AgentError agent_not_found{ae::AgentNotFound{"a1"}};
    const core::AgentError storage{core::HistoryError(core::history_error::StorageError{"disk"})};
    // Codes 4026 and 4000010 of a raw chat error both become the prompt token limit, while 4000011
    // stays a remote error. A model error wrapped in a tool error is unpacked and mapped as if it
    // came directly. Kinds that report no text expect an empty message.
    const std::vector<Row> rows{
        {"turn limit", ae::ExceedTurnsLimit{}, Kind::ExceedTurnsLimit, ""},
        {"code 4026", raw(4026), Kind::PromptTokenExceedLimit, "m"},
        {"code 4000010", raw(4000010), Kind::PromptTokenExceedLimit, "m"},
        {"other code", raw(4000011), Kind::LLMRemoteError, "m"},
        {"json to fix", repair(true), Kind::LLMInvalidJSONShouldFixError, "bad json"},
        {"json not to fix", repair(false), Kind::LLMInvalidJSONError, "bad json"},
        {"json to fix, from a tool",
         core::AgentError(core::ToolError(core::tool_error::LLMError{core::LLMError(to_fix)})),
         Kind::LLMInvalidJSONShouldFixError, "t"},
        {"blocked content", core::AgentError(core::LLMError(blocked)), Kind::ContentSecurityBlocked, "blocked"},
        {"prompt too long", prompt_too_long, Kind::SystemError, prompt_too_long.text()},
        {"tool retries", core::AgentError(core::ToolError(core::tool_error::RetryLimitReached{})),
         Kind::ToolRetryLimitReached, ""},
        {"repeated call", core::AgentError(core::HistoryError(core::history_error::StopDupToolCall{"dup"})),
         Kind::StopDupToolCall, "dup"},
        {"other history error", storage, Kind::SystemError, storage.text()},
        {"canceled", ae::TaskCanceled{}, Kind::TaskCanceled, ""},
        {"emit", ae::TaskEmitMsgError{"closed"}, Kind::EmitMessageError, "closed"},
        {"task not found", not_found, Kind::SystemError, not_found.text()},
        {"agent not found", agent_not_found, Kind::SystemError, agent_not_found.text()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto got = convert_task_run_error(row.error);
        EXPECT_EQ(got.kind, row.kind) << task::debug_text(got);
        EXPECT_EQ(got.message, row.message);
    }
    // The table compares kind and message, so the code and extra of a remote error are checked
    // here: the data value arrives as its JSON text.
    const auto remote = convert_task_run_error(raw(4000011));
    EXPECT_EQ(remote.code, 4000011);
    EXPECT_EQ(remote.extra, std::optional<std::string>(R"({"k":1})"));
    EXPECT_EQ(convert_task_run_error(core::AgentError(core::LLMError(blocked))).rule_name, "rule");

    // A prompt provider error becomes a ModelError whose inner error has the kind render_error and
    // the provider's own text.
    core::PromptProviderError missing = core::prompt_provider_error::MissingVariable{"x"};
    const auto rendered = convert_task_run_error(core::AgentError(missing));
    EXPECT_EQ(rendered.kind, Kind::ModelError);
    ASSERT_TRUE(rendered.model_error);
    EXPECT_EQ(rendered.model_error->kind, model::ModelCallError::Kind::render_error);
    EXPECT_EQ(rendered.model_error->text, missing.text());
}

}  // namespace
}  // namespace corvo::plan
