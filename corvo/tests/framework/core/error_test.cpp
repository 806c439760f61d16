/*
 * Pins down what the framework's errors look like from outside: the text they display and the JSON
 * they are stored as. Inner errors of tools, models, graphs, checkpoints, providers, prompts and
 * history are wrapped in an AgentError, sometimes through two levels, and the tables state the
 * expected result as literal text. Writing and reading are checked against the same literals, so a
 * mistake made alike in both directions still shows. Further tables list JSON that the readers
 * must refuse, with the message they give, and the last test covers the numbers and names of the
 * IDE command codes.
 */
#include "framework/core/error.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace corvo::framework::core {
namespace {

namespace bj = boost::json;

namespace ae = agent_error;
namespace te = tool_error;
namespace le = llm_error;

// Some texts drop part of what the error carries. InvalidParam leaves out its message, MCPError
// names neither server nor tool, InvalidRunConfig shows none of its payload, LLMRawChatError shows
// the code alone, and RepairJSONError shows should_fix but not should_retry.
TEST(FrameworkErrors, DisplayTexts) {
    // The text is already computed when the table is built, so a row holds two plain strings and
    // rows of different error types fit one table.
    struct Case {
        std::string shown;
        std::string expected;
    };
    // How an inner error shows through depends on the wrapper. AgentError adds no text of its own,
    // ToolError puts "LLM error: " before a model error, and LLMError adds its prefix to that of
    // the service: ServerOverloadedError{"busy"} becomes "Deepseek error: Deepseek API error:
    // Server Overloaded - busy". The task id of a missing checkpoint is shown in quotes with inner
    // quotes escaped.
    std::vector<Case> cases = {
        {AgentError(ae::ExceedTurnsLimit{}).text(), "exceed turns limit"},
        {AgentError(ae::GraphNotInitialized{}).text(), "agent graph not initialized"},
        {AgentError(ae::TaskCanceled{}).text(), "agent task canceled"},
        {AgentError(ae::InternalError{"Message channel closed"}).text(), "Message channel closed"},
        {AgentError(ae::InvalidAgentName{"x"}).text(), "invalid agent name x"},
        {AgentError(ae::AgentNotFound{"coder"}).text(), "agent coder not found"},
        {AgentError(ae::TaskEmitMsgError{"full"}).text(), "task emit message error full"},
        {AgentError(ae::TaskNotFound{"t1"}).text(), "task not found error t1"},
        // an inner error shows its own text, with no prefix of the agent error
        {AgentError(ToolError(te::ToolNotFound{"Read"})).text(), "tool Read not found"},
        {AgentError(ToolError(te::LLMError{le::RequestCancelled{}})).text(), "LLM error: Request cancelled"},
        {AgentError(GraphError(graph_error::NoStartNode{})).text(),
         "no start node found in the graph, expected at least one node with no incoming edges"},
        {AgentError(GraphError(graph_error::NodeNotFound{"7"})).text(), "node index 7 not found"},
        {AgentError(CheckpointError(checkpoint_error::NotFound{"a\"b"})).text(),
         R"(Failed to get checkpoint from task_id: "a\"b")"},
        {AgentError(CheckpointError(checkpoint_error::IOError{"disk"})).text(), "IO error: disk"},
        {AgentError(LLMProviderError(llm_provider_error::AlreadyExists{"deepseek"})).text(),
         "provider deepseek already exists"},
        {AgentError(PromptProviderError(prompt_provider_error::MissingVariable{"plan_context"})).text(),
         "Missing variable: plan_context"},
        {AgentError(HistoryError(history_error::StopDupToolCall{"c1"})).text(), "Stop duplicated tool call: c1"},
        {ToolError(te::InvalidParam{"Grep", "GrepParams", "missing field `pattern`"}).text(),
         "invalid param for tool Grep expect param_type GrepParams"},
        {ToolError(te::MCPError{"srv", "tool", "boom"}).text(), "mcp error: boom"},
        {ToolError(te::ExecuteResultError{IdeCommandErrorCode::PathNotFound}).text(),
         "failed to execute tool, code: PathNotFound"},
        {ToolError(te::ExecuteResultError{IdeCommandErrorCode::UnknownError}).text(),
         "failed to execute tool, code: UnknownError"},
        {ToolError(te::ExecuteError{"Bash", "exit 1"}).text(), "failed to execute tool Bash, message exit 1"},
        {ToolError(te::ToolExists{"Read"}).text(), "tool Read has already exists"},
        {ToolError(te::RawError{"as is"}).text(), "as is"},
        {LLMError(le::InvalidRunConfig{"llm deepseek expect config X"}).text(), "invalid run configuration"},
        {LLMError(le::RepairJSONError{"bad", false, true}).text(), "RepairJSON error: bad, should_fix: false"},
        {LLMError(le::LLMRawChatError{-3005, "m", std::nullopt}).text(), "LLMRawChat error: code: -3005"},
        {LLMError(le::ContentSecurityBlocked{"rule", "blocked"}).text(), "Content security blocked: rule, blocked"},
        {LLMError(le::DeepseekError{deepseek_api_error::ServerOverloadedError{"busy"}}).text(),
         "Deepseek error: Deepseek API error: Server Overloaded - busy"},
        {LLMError(le::OpenRouterError{open_router_api_error::ModelNotFoundError{"m"}}).text(),
         "OpenRouter error: OpenRouter API error: Model Not Found - m"},
        {LLMError(le::RequestError{"reset"}).text(), "Network request failed: reset"},
    };
    // A failed row prints both strings and does not stop the rest, so one run shows the wrong
    // texts together.
    for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

// Every variant of every enumeration writes the given JSON and reads back equal.
TEST(FrameworkErrors, JsonFormsRoundTrip) {
    // The rows start from inner types such as ToolError, so building the table also depends on
    // their implicit conversion to AgentError.
    struct Case {
        AgentError error;
        std::string json;
    };
    // A variant without fields is written as its bare name, one with a single unnamed value as
    // {"Name":value}, and one with named fields as an object under its name. The forms nest, so
    // ToolNotFound{"Read"} gives {"ToolError":{"ToolNotFound":"Read"}}. A GraphError goes under
    // the name BuildGraphError, which differs from its type, and data that is not set is written
    // as null, not left out.
    std::vector<Case> cases = {
        {ae::ExceedTurnsLimit{}, R"("ExceedTurnsLimit")"},
        {ae::ProcessingFailed{"p"}, R"({"ProcessingFailed":"p"})"},
        {ToolError(te::ToolNotFound{"Read"}), R"({"ToolError":{"ToolNotFound":"Read"}})"},
        {ToolError(te::InvalidParam{"Grep", "GrepParams", "m"}),
         R"({"ToolError":{"InvalidParam":{"tool_name":"Grep","param_type":"GrepParams","message":"m"}}})"},
        {ToolError(te::ToolNameEmpty{}), R"({"ToolError":"ToolNameEmpty"})"},
        {ToolError(te::ExecuteResultError{IdeCommandErrorCode::FileReadOnly}),
         R"({"ToolError":{"ExecuteResultError":{"code":"FileReadOnly"}}})"},
        {ToolError(te::MCPError{"s", "t", "m"}),
         R"({"ToolError":{"MCPError":{"server_name":"s","tool_name":"t","message":"m"}}})"},
        {ToolError(te::LLMError{le::ToolChoiceRequired{}}), R"({"ToolError":{"LLMError":"ToolChoiceRequired"}})"},
        {ToolError(te::RetryLimitReached{}), R"({"ToolError":"RetryLimitReached"})"},
        {ae::NetworkError{"n"}, R"({"NetworkError":"n"})"},
        {ae::InternalError{""}, R"({"InternalError":""})"},
        {ae::GraphNotInitialized{}, R"("GraphNotInitialized")"},
        {GraphError(graph_error::EmptyGraph{}), R"({"BuildGraphError":"EmptyGraph"})"},
        {GraphError(graph_error::SerializeError{"s"}), R"({"BuildGraphError":{"SerializeError":"s"}})"},
        {CheckpointError(checkpoint_error::NotFound{"t"}), R"({"CheckpointError":{"NotFound":{"task_id":"t"}}})"},
        {CheckpointError(checkpoint_error::IOError{"io"}), R"({"CheckpointError":{"IOError":"io"}})"},
        {ae::SerializeError{"s"}, R"({"SerializeError":"s"})"},
        {LLMProviderError(llm_provider_error::NotFound{"openai"}), R"({"LLMProviderError":{"NotFound":"openai"}})"},
        {LLMError(le::LLMRawChatError{3005, "fallback", bj::value(bj::object{{"config_name", "c"}})}),
         R"({"LLMError":{"LLMRawChatError":{"code":3005,"message":"fallback","data":{"config_name":"c"}}}})"},
        {LLMError(le::LLMRawChatError{1, "m", std::nullopt}),
         R"({"LLMError":{"LLMRawChatError":{"code":1,"message":"m","data":null}}})"},
        {LLMError(le::RepairJSONError{"m", true, false}),
         R"({"LLMError":{"RepairJSONError":{"message":"m","should_fix":true,"should_retry":false}}})"},
        {LLMError(le::PromptTooLongError{"m", true}),
         R"({"LLMError":{"PromptTooLongError":{"message":"m","should_retry":true}}})"},
        {LLMError(le::DeepseekError{deepseek_api_error::RateLimitError{"r"}}),
         R"({"LLMError":{"DeepseekError":{"RateLimitError":"r"}}})"},
        {LLMError(le::OpenRouterError{open_router_api_error::InsufficientCreditsError{"c"}}),
         R"({"LLMError":{"OpenRouterError":{"InsufficientCreditsError":"c"}}})"},
        {LLMError(le::InvalidRunConfig{"kept"}), R"({"LLMError":{"InvalidRunConfig":"kept"}})"},
        {LLMError(le::ContentSecurityBlocked{"r", "m"}),
         R"({"LLMError":{"ContentSecurityBlocked":{"rule_name":"r","message":"m"}}})"},
        {PromptProviderError(prompt_provider_error::RenderFail{"Not implemented"}),
         R"({"PromptProviderError":{"RenderFail":"Not implemented"}})"},
        {HistoryError(history_error::StorageError{"s"}), R"({"HistoryError":{"StorageError":"s"}})"},
        {ae::InvalidAgentName{"n"}, R"({"InvalidAgentName":"n"})"},
        {ae::AgentNotFound{"n"}, R"({"AgentNotFound":"n"})"},
        {ae::TaskCanceled{}, R"("TaskCanceled")"},
        {ae::TaskEmitMsgError{"e"}, R"({"TaskEmitMsgError":"e"})"},
        {ae::TaskNotFound{"t"}, R"({"TaskNotFound":"t"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json::to_json_text(c.error), c.json);
        // Reads the literal and not the text just written, so a fault in the writer cannot hide
        // one in the reader.
        auto back = json::from_text<AgentError>(c.json);
        // A failed result must not be dereferenced, so this check ends the test before the
        // comparison. The later rows are then not run.
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.error);
    }
}

TEST(FrameworkErrors, ReadersRefuseUnknownNamesAndWrongShapes) {
    // The message is the whole error text, compared for equality, unlike in the table of stored
    // model errors further down, where a part is enough.
    struct Case {
        std::string json;
        std::string message;
    };
    // Names are matched exactly: "taskCanceled" is refused for its first letter. The names listed
    // are those of the enumeration being read at that depth, so {"ToolError":{"Nope":1}} lists the
    // tool errors, and adding a variant changes the messages expected here. With two known names
    // the text joins them with "or", with more it says "expected one of". The code 4004 is refused
    // as a number, although ide_command_error_code knows it, because the JSON form uses names.
    std::vector<Case> agent_cases = {
        {R"({"Unknown":"x"})",
         "unknown variant `Unknown`, expected one of `ExceedTurnsLimit`, `ProcessingFailed`, `ToolError`, "
         "`NetworkError`, `InvalidStateTransition`, `InternalError`, `GraphNotInitialized`, `TransitionError`, "
         "`BuildGraphError`, `CheckpointError`, `SerializeError`, `LLMProviderError`, `LLMError`, "
         "`PromptProviderError`, `HistoryError`, `InvalidAgentName`, `AgentNotFound`, `TaskCanceled`, "
         "`TaskEmitMsgError`, `TaskNotFound`"},
        {R"("taskCanceled")", "unknown variant `taskCanceled`, expected one of `ExceedTurnsLimit`, "
                              "`ProcessingFailed`, `ToolError`, `NetworkError`, `InvalidStateTransition`, "
                              "`InternalError`, `GraphNotInitialized`, `TransitionError`, `BuildGraphError`, "
                              "`CheckpointError`, `SerializeError`, `LLMProviderError`, `LLMError`, "
                              "`PromptProviderError`, `HistoryError`, `InvalidAgentName`, `AgentNotFound`, "
                              "`TaskCanceled`, `TaskEmitMsgError`, `TaskNotFound`"},
        {R"({"InternalError":"a","TaskNotFound":"b"})", "invalid value: map, expected map with a single key"},
        {R"("InternalError")", "invalid type: unit variant, expected newtype variant"},
        {R"(3)", "invalid type: integer `3`, expected string or map"},
        {R"({"PromptProviderError":{"Missing":"x"}})",
         "unknown variant `Missing`, expected `MissingVariable` or `RenderFail`"},
        {R"({"ToolError":{"Nope":1}})",
         "unknown variant `Nope`, expected one of `DuplicateToolName`, `InvalidParam`, `ToolExists`, "
         "`ToolNotFound`, `ToolNameEmpty`, `ExecuteError`, `ExecuteResultError`, `ValidateError`, `MCPError`, "
         "`InvalidResponseFormat`, `LLMError`, `RetryLimitReached`, `RawError`"},
        {R"({"LLMError":"Nope"})",
         "unknown variant `Nope`, expected one of `OpenAIError`, `DeepseekError`, `OpenRouterError`, "
         "`LLMRawChatError`, `RepairJSONError`, `PromptTooLongError`, `RequestError`, `ParsingError`, "
         "`OtherError`, `RequestCancelled`, `InvalidRunConfig`, `ToolChoiceRequired`, `ContentSecurityBlocked`"},
        {R"({"ToolError":{"ExecuteResultError":{"code":4004}}})",
         "invalid type: integer `4004`, expected string or map"},
        {R"({"ToolError":{"ExecuteResultError":{"code":"Nope"}}})",
         "unknown variant `Nope`, expected one of `UnknownError`, `Success`, `ParamsMissing`, `PathMissing`, "
         "`RenamePathExists`, `PathNotFound`, `PathScopeExceed`, `FileDeleteNoPermission`, `FileExists`, "
         "`CommandIdMissing`, `FileReadOnly`, `InvalidRange`, `ForceSaveFailed`, "
         "`CommandDetectionCapabilityNotFound`, `TerminalLaunchTimeout`, `TerminalProfileDetectFailed`, "
         "`TerminalInstanceNotFound`, `TerminalProcessIdNotFound`, `WindowsPowerShellInstalling`, "
         "`TerminalDisposed`, `AgentExtensionIsNotFound`, `AgentExtensionToolNotFound`, `AgentExtensionMCPError`, "
         "`MCPServerInitializationFailed`"},
        {R"({"CheckpointError":{"NotFound":{}}})", "missing field `task_id`"},
    };
    for (const auto& c : agent_cases) {
        SCOPED_TRACE(c.json);
        auto r = json::from_text<AgentError>(c.json);
        // Refusal is asserted before the error text is read, since a successful result has none.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
    // a unit variant may also come as {"Name": null}
    EXPECT_EQ(json::from_text<AgentError>(R"({"TaskCanceled":null})"), AgentError(ae::TaskCanceled{}));
}

// The stored form of a model error as saved agent state holds it: struct variants also come as
// positional arrays, unknown inner keys are skipped, and every wrong shape is refused with its text.
TEST(FrameworkErrors, StoredModelErrorsReadBackOrAreRefused) {
    struct Case {
        std::string json;
        std::optional<LLMError> read;  // none: refused with `message`
        // Left empty in rows that read, where it is not looked at. In a refusal row it must not be
        // empty, because an empty text is found in any string and the check would pass on whatever
        // message came.
        std::string message;
    };
    // Positional arrays follow the order of the fields: [-1,"m",null] is code, message, data. The
    // array has to be complete, so [1,"m"] is refused with length 2, although the object form may
    // leave data out. One element too many is refused as well. In an object an unknown key is
    // skipped, but a repeated one is an error. The code must be a whole number that fits a signed
    // 32-bit integer: 2147483648 is one too large, and 1.5 has the wrong type.
    const std::vector<Case> cases = {
        {R"("RequestCancelled")", LLMError(le::RequestCancelled{}), ""},
        {R"({"RequestCancelled":null})", LLMError(le::RequestCancelled{}), ""},
        {R"({"LLMRawChatError":{"code":429,"message":"slow"}})", LLMError(le::LLMRawChatError{429, "slow", std::nullopt}),
         ""},
        {R"({"LLMRawChatError":[-1,"m",null]})", LLMError(le::LLMRawChatError{-1, "m", std::nullopt}), ""},
        {R"({"PromptTooLongError":{"message":"m","should_retry":true,"extra":[1]}})",
         LLMError(le::PromptTooLongError{"m", true}), ""},
        {R"({"DeepseekError":{"RateLimitError":"r"}})",
         LLMError(le::DeepseekError{deepseek_api_error::RateLimitError{"r"}}), ""},
        {R"("OpenAIError")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {R"({"LLMRawChatError":[1,"m"]})", std::nullopt,
         "invalid length 2, expected struct variant LLMError::LLMRawChatError with 3 elements"},
        {R"({"RepairJSONError":["m",true]})", std::nullopt,
         "invalid length 2, expected struct variant LLMError::RepairJSONError with 3 elements"},
        {R"({"PromptTooLongError":[]})", std::nullopt,
         "invalid length 0, expected struct variant LLMError::PromptTooLongError with 2 elements"},
        {R"({"ContentSecurityBlocked":["r"]})", std::nullopt,
         "invalid length 1, expected struct variant LLMError::ContentSecurityBlocked with 2 elements"},
        {R"({"ContentSecurityBlocked":["r","m",null]})", std::nullopt,
         "invalid length 3, expected fewer elements in array"},
        {R"({"LLMRawChatError":"slow"})", std::nullopt, R"(invalid type: string "slow", expected struct variant)"},
        {R"({"RepairJSONError":null})", std::nullopt, "invalid type: null, expected struct variant"},
        {R"({"RequestCancelled":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
        {R"({"LLMRawChatError":{"code":1,"message":"a","message":"b"}})", std::nullopt, "duplicate field `message`"},
        {R"({"ContentSecurityBlocked":{"message":"m"}})", std::nullopt, "missing field `rule_name`"},
        {R"({"DeepseekError":"RateLimitError"})", std::nullopt, "invalid type"},
        {R"({"OpenRouterError":{"InsufficientBalanceError":"c"}})", std::nullopt,
         "unknown variant `InsufficientBalanceError`"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"OtherError":"a","ParsingError":"b"})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"(7)", std::nullopt, "expected string or map"},
        {R"({"LLMRawChatError":{"code":2147483648,"message":"m"}})", std::nullopt, "invalid"},
        {R"({"LLMRawChatError":{"code":1.5,"message":"m"}})", std::nullopt, "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Reads an LLMError by itself, so the texts lack the outer "LLMError" key that an
        // AgentError puts around them.
        auto r = json::from_text<LLMError>(c.json);
        if (c.read) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.read);
            // The second pass goes through a JSON value instead of text, which covers encode and
            // from_value too. It compares errors and not JSON, because a row read from an array or
            // with extra keys is not written back as it came.
            auto again = json::from_value<LLMError>(json::encode(*r));
            ASSERT_TRUE(again) << again.error().message;
            EXPECT_EQ(*again, *c.read);
        } else {
            ASSERT_FALSE(r);
            // A substring is enough here, so a row can state the telling part, such as "expected
            // string or map", and leave the rest of the message open.
            EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
        }
    }
    // The same value was read above from text without data. Written out it carries "data":null, so
    // reading and writing back keeps the value but not the exact text.
    EXPECT_EQ(json::to_json_text(LLMError(le::LLMRawChatError{429, "slow", std::nullopt})),
              R"({"LLMRawChatError":{"code":429,"message":"slow","data":null}})");
}

TEST(IdeCommandErrorCodes, NumbersMapToNames) {
    EXPECT_EQ(ide_command_error_code(4004), IdeCommandErrorCode::PathNotFound);
    EXPECT_EQ(ide_command_error_code(-1), IdeCommandErrorCode::UnknownError);
    EXPECT_EQ(ide_command_error_code(6004), IdeCommandErrorCode::MCPServerInitializationFailed);
    // Numbers that belong to no code give an empty result and not UnknownError, which -1 maps to.
    // A caller has to check the result before using it.
    for (int missing : {4009, 5003, 6000, 1}) EXPECT_FALSE(ide_command_error_code(missing)) << missing;
    EXPECT_EQ(name_of(IdeCommandErrorCode::TerminalDisposed), "TerminalDisposed");
    // The JSON form is the name in quotes and not the number, so renaming a code changes what is
    // written out and what can be read back.
    EXPECT_EQ(json::to_json_text(IdeCommandErrorCode::Success), R"("Success")");
}

}  // namespace
}  // namespace corvo::framework::core
