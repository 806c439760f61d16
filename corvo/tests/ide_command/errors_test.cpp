// The errors of the IDE command bridge and their texts.

#include "infrastructure/adapter/ide_command/ide_command_error.hpp"

#include "corvo/base/concurrent_task_error.hpp"

#include <gtest/gtest.h>

namespace ic = corvo::ide_command;
using Kind = ic::IdeCommandError::Kind;

// Each row passes one reply code and optional message to ide_command_error_from_code, then checks
// the debug and display texts of the result. Kinds with a fixed text drop the message: 4004 with
// "the IDE's own words" still displays "File does not exist."
TEST(IdeCommandErrors, TheReplyCodeChoosesTheError) {
    struct Case {
        std::int32_t code;
        // Empty when the reply carried no message. Kinds that show a message then say "unknown
        // error", which is why 4012 displays "unknown error: unknown error".
        std::optional<std::string> message;
        const char* debug;
        const char* display;
    };
    // The rows cover the gaps and edges as well as the named codes. 4011, 4012 and 5003 lie among
    // known codes yet come out as Unknown with their number kept. 400000 and 499999 both give
    // IntegrationError, 500000 alone moves to IntegrationSystemError, and 500001 is Unknown again.
    const Case cases[] = {
        {4001, "x", "ParamsMissingError", "Missing params."},
        {4004, "the IDE's own words", "PathNotFoundError", "File does not exist."},
        {4005, {}, "PathScopeExceedError", "Access denied. Edit operations are restricted to the working directory."},
        {4009, {}, "CommandOutputNotFoundError", "Command is not found."},
        {4010, {}, "FileReadOnlyError", "The file is read only, can not modify it."},
        {4011, "range", R"(Unknown { code: 4011, message: "range" })", "unknown error: range"},
        {4012, {}, R"(Unknown { code: 4012, message: "unknown error" })", "unknown error: unknown error"},
        {4013, {}, "SecurityRiskFileError",
         "Access denied. This file is restricted to user edits; model modifications are not permitted."},
        {5001, {}, "ForceSaveFailedError", "Save file failed."},
        {5003, "m", R"(Unknown { code: 5003, message: "m" })", "unknown error: m"},
        {5006, {}, "TerminalInstanceNotFoundError", "The command is not found."},
        {5007, {}, "TerminalProcessIdNotFound", "The command is not alive."},
        {6001, {}, "AgentExtensionNotFound", "MCP server is not found"},
        {6003, {}, R"(AgentExtensionMCPRunError { message: "unknown error" })",
         "MCP tool invocation failed: unknown error"},
        {6004, {}, "AgentExtensionMCPServerInitializationFailed", "MCP server not ready"},
        {200003, {}, "StripeAPIKeyInvalid", "API key is invalid in Stripe integration"},
        {200005, "503", R"(StripeAPIRequestFailed("503"))", "Stripe API request failed: 503"},
        {400000, "quota", R"(IntegrationError { code: 400000, message: "quota" })",
         "Integration error: quota, code: 400000"},
        {499999, "q", R"(IntegrationError { code: 499999, message: "q" })", "Integration error: q, code: 499999"},
        {500000, "down", R"(IntegrationSystemError { code: 500000, message: "down" })",
         "Integration system error: down, code: 500000"},
        {500001, "x", R"(Unknown { code: 500001, message: "x" })", "unknown error: x"},
        {-1, {}, R"(Unknown { code: -1, message: "unknown error" })", "unknown error: unknown error"},
    };
    for (const auto& c : cases) {
        auto e = ic::ide_command_error_from_code(c.code, c.message);
        // Stops the test here, since the result is dereferenced below. The rows have no names, so
        // the code identifies a failing one.
        ASSERT_TRUE(e) << c.code;
        EXPECT_EQ(e->debug(), c.debug) << c.code;
        EXPECT_EQ(e->display(), c.display) << c.code;
    }
    // Code 0 is success: no error is made even when a message came with it.
    EXPECT_FALSE(ic::ide_command_error_from_code(0, "ignored"));
}

// ParamsInvalidError is built by hand here, so its texts are checked apart from the table of
// codes.
TEST(IdeCommandErrors, KindsNotChosenByACodeHaveTheirTexts) {
    ic::IdeCommandError params = ic::IdeCommandError::of(Kind::ParamsInvalidError);
    // The kind is chosen first and the message filled in afterwards. Display puts it between
    // "Param invalid: " and a full stop, while debug quotes it.
    params.message = "path";
    EXPECT_EQ(params.display(), "Param invalid: path.");
    EXPECT_EQ(params.debug(), R"(ParamsInvalidError("path"))");
}

// Checks the two texts of a failed exchange itself, then those of the command error it converts
// to.
TEST(IdeCommandErrors, AFailedExchangeBecomesACommandErrorNamedAfterIt) {
    struct Case {
        ic::IdeCommandInvokeError source;
        const char* invoke_display;
        const char* invoke_debug;
        const char* converted_debug;
    };
    // The timeout rows need the x delimiter in their raw strings because the text contains a
    // closing parenthesis followed by a quote, which would end a plain raw literal early. The
    // payload row holds a quote to show that debug escapes it and display does not.
    const Case cases[] = {
        {ic::IdeCommandInvokeError::no_payload(), "no payload", "NoPayload",
         R"(IDECommandError { name: "NoPayload", message: "no payload" })"},
        {ic::IdeCommandInvokeError::rpc("IDE Command timeout: Elapsed(())"),
         "rpc failed: IDE Command timeout: Elapsed(())", R"x(RpcError("IDE Command timeout: Elapsed(())"))x",
         R"x(IDECommandError { name: "RpcError", message: "IDE Command timeout: Elapsed(())" })x"},
        {ic::IdeCommandInvokeError::payload("x\"y"), "payload error: x\"y", R"(PayloadError("x\"y"))",
         R"(IDECommandError { name: "PayloadError", message: "x\"y" })"},
        {ic::IdeCommandInvokeError::parse("bad"), "parse error: bad", R"(ParseError("bad"))",
         R"(IDECommandError { name: "ParseError", message: "bad" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.source.display(), c.invoke_display);
        EXPECT_EQ(c.source.debug(), c.invoke_debug);
        // The conversion takes the name from the debug form and the message from the bare text,
        // without the display prefix: "rpc failed: " does not appear in the converted message.
        auto converted = ic::from_invoke_error(c.source);
        EXPECT_EQ(converted.debug(), c.converted_debug);
        // no_payload is expected with fixed words instead of its text field. For the others the
        // text follows the prefix directly, as in "command error: bad".
        EXPECT_EQ(converted.display(), "command error: " + std::string(c.source.kind ==
                                                                ic::IdeCommandInvokeError::Kind::no_payload
                                                            ? "no payload"
                                                            : c.source.text));
    }
}

namespace {
// The least a task's own error needs here: a text() that ConcurrentTaskError can place after "task
// error: ".
struct FakeAgentError {
    std::string t;
    std::string text() const { return t; }
};
}  // namespace

// Covers the three ways a task can fail to give a result: its own error, a timeout, and a join
// failure that names the task by number.
TEST(ConcurrentTaskErrors, Texts) {
    using E = corvo::base::ConcurrentTaskError<FakeAgentError>;
    using corvo::base::JoinFailure;
    struct Case {
        E error;
        const char* text;
    };
    const Case cases[] = {
        {E::task_failed({"exceed turns limit"}), "task error: exceed turns limit"},
        {E::timed_out(), "task execution timed out"},
        {E::join_failed({12, JoinFailure::Kind::cancelled, {}}), "join error: task 12 was cancelled"},
        {E::join_failed({3, JoinFailure::Kind::panicked, {}}), "join error: task 3 panicked"},
        {E::join_failed({3, JoinFailure::Kind::panicked, std::string("say \"hi\"\\\n\x01")}),
         R"(join error: task 3 panicked with message "say \"hi\"\\\n\u{1}")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}
