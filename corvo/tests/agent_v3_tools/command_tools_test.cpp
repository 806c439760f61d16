// The v3 command tools in front of the snake_case ones: what they hand over, what comes back, and
// a RunCommand `echo` that goes all the way to an IDE the test plays; the output filter of
// CheckCommandStatus; what every front over a snake_case tool does without a legacy context.
#include "domain/agent_v3/tools/command_tools.hpp"

#include "domain/agent_v3/tools/complete_tool.hpp"
#include "domain/agent_v3/tools/legacy_front_tools.hpp"

#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/run_command.hpp"

#include "ide_command/ide_host.hpp"
#include "toolcall_test_support.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using framework::tool::FailResponse;
using framework::tool::SuccessResponse;
using framework::tool::ToolContext;
using framework::tool::ToolResponse;

// A snake_case tool that answers what it is told and keeps what it was given.
class ScriptedLegacyTool final : public toolcall::BaseTool {
public:
    // Carries the definition of stop_command whichever front it is placed behind. value() throws
    // if that definition cannot be built.
    ScriptedLegacyTool() : BaseTool(toolcall::build_tool_definition(toolcall::ToolName::stop_command).value()) {}
    // The default is a complete result, with data present though empty, because a result without
    // that key does not read. Tests replace it before a call to play other outcomes.
    std::expected<bj::value, toolcall::ToolcallError> answer = bj::parse(R"({"status":"success","error_message":"","data":{}})");
    // One entry per call, in order, so at(0) is the first call and an empty list proves that the
    // tool was not run.
    std::vector<bj::value> given;
    std::vector<std::string> arguments;
    // Does not look at the context, so it can be called with an empty one. The parameters are kept
    // before the answer is given, so a call that is told to fail is recorded too.
    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                  std::string run_argument,
                                                                                  bj::value params) override {
        given.push_back(params);
        arguments.push_back(run_argument);
        co_return answer;
    }
    boost::asio::awaitable<std::string> format_result(toolcall::SharedToolcallContext, bj::value params,
                                                      toolcall::ToolcallResult result) override {
        // Puts the parameters and the status into the text, so a test can tell from the text shown
        // to the model that it came from here and what was handed in.
        co_return "formatted " + bj::serialize(params) + " " + std::string(framework::tool::toolcall_status_text(result.status));
    }
};

// The builder succeeds with an empty context, which is enough for tools that do not use it. This
// differs from a builder that returns an error: there the front must stop before it runs the tool.
LegacyToolRun over(std::shared_ptr<toolcall::BaseTool> tool) {
    return LegacyToolRun(std::move(tool), [](const ToolContext&) { return toolcall::SharedToolcallContext(); });
}

// Arguments are optional, so a test can pass std::nullopt for a call that came without any.
framework::tool::ToolResult call(const std::shared_ptr<framework::tool::Tool>& tool, std::optional<bj::value> args) {
    return toolcall::test::run(tool->call(ToolContext{}, std::move(args)));
}

TEST(V3CommandTools, HandTheParametersOverAndReadTheResultBack) {
    auto legacy = std::make_shared<ScriptedLegacyTool>();
    auto run = make_run_command_tool("d", bj::object(), over(legacy));
    // Only two of the nine keys are given, so that the others show how absent ones are handed
    // over.
    auto out = call(run, bj::parse(R"({"command":"ls","command_type":"short"})"));
    ASSERT_TRUE(out);
    ASSERT_TRUE(std::holds_alternative<SuccessResponse>(*out));
    // Every optional key is written as null for the runner.
    EXPECT_EQ(bj::serialize(legacy->given.at(0)),
              R"({"command":"ls","args":null,"target_terminal":null,"command_type":"short","cwd":null,)"
              R"("blocking":null,"is_blocking":null,"wait_ms_before_async":null,"timeout":null})");
    // The text for the model is the legacy tool's own, made from the same parameters it ran with,
    // nulls included, and the word for the status.
    EXPECT_EQ(std::get<SuccessResponse>(*out).toolmessage_result,
              bj::value(std::string("formatted ") + bj::serialize(legacy->given.at(0)) + " success"));

    // The runner's error and a result that does not read reach the model as the tool's failure.
    struct Case {
        // An empty text means that the exact wording is left open. The loop then only checks that
        // the message names the status that could not be read.
        std::expected<bj::value, toolcall::ToolcallError> answer;
        std::string text;
    } failures[] = {
        {std::unexpected(toolcall::ToolcallError::command("PathNotFoundError",
                                                          "Stop command(command_id=c9) failed., the err is: File does not exist.")),
         "command error: Stop command(command_id=c9) failed., the err is: File does not exist."},
        {bj::parse(R"({"status":"finished"})"), ""},
    };
    auto stop = make_stop_command_tool("d", bj::object(), over(legacy));
    // The first answer is an error from the runner: its message arrives behind "command error: ",
    // without the name PathNotFoundError. The second is a result whose status "finished" is not a
    // known one.
    for (auto& f : failures) {
        legacy->answer = f.answer;
        auto failed = call(stop, bj::parse(R"({"command_id":"c9"})"));
        ASSERT_TRUE(failed);
        ASSERT_TRUE(std::holds_alternative<FailResponse>(*failed));
        if (!f.text.empty()) EXPECT_EQ(std::get<FailResponse>(*failed).error_message, f.text);
        else EXPECT_NE(std::get<FailResponse>(*failed).error_message.find("finished"), std::string::npos)
                 << std::get<FailResponse>(*failed).error_message;
    }
    // The stop tool has a single parameter, so nothing is filled in with null here.
    EXPECT_EQ(bj::serialize(legacy->given.back()), R"({"command_id":"c9"})");
    // The stop tool has no text of its own: the model sees the result's status, message and data.
    auto typed = StopCommandTool("d", bj::object(), over(std::make_shared<toolcall::StopCommandTool>(
                                                         toolcall::build_tool_definition(toolcall::ToolName::stop_command).value())));
    // Goes past call() and asks the front itself for the text, with the real legacy stop tool
    // behind it instead of the scripted one.
    auto shown = toolcall::test::run(typed.format_result(ToolContext{}, toolcall::StopCommandParams{"c9"},
                                                         toolcall::make_toolcall_result(toolcall::ToolcallStatus::success, "")));
    ASSERT_TRUE(shown);
    // The value is a string that holds JSON, not a JSON object. Data that was not set appears as
    // null and is not left out.
    EXPECT_EQ(*shown, bj::value(R"({"status":"success","error_message":"","data":null})"));
    // Without arguments nothing is run.
    auto none = call(stop, std::nullopt);
    // The scripted tool still holds the unreadable "finished" answer from the loop, so this other
    // message shows that the call ended before reaching it.
    ASSERT_TRUE(none);
    EXPECT_EQ(std::get<FailResponse>(*none).error_message, "params is None");
}

TEST(V3CommandTools, CheckCommandStatusKeepsTheLinesTheFilterSelects) {
    // The selected lines are joined by line feeds with none at the end. In the last case the caret
    // works as an anchor: the line "^start" begins with a caret character and is dropped, while
    // "start" is kept.
    struct Case {
        std::string output, filter, expected;
    } cases[] = {
        {"ok 1\nerror: x\nok 2\nERROR y", "error|ERROR", "error: x\nERROR y"},
        {"call a(b\nplain\nx a(b y", "a(b", "call a(b\nx a(b y"},  // not an expression: taken literally
        {"one\ntwo", "zzz", ""},
        {"^start\nstart", "^start", "start"},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_output_lines(c.output, c.filter), c.expected) << c.filter;

    auto legacy = std::make_shared<ScriptedLegacyTool>();
    // A result with status failed that is otherwise well formed, to show that the filter works on
    // stdout whatever the status says.
    legacy->answer = bj::parse(R"({"status":"failed","error_message":"gone","data":{"stdout":"a\nb1\nc","command_id":"x"}})");
    auto check = make_check_command_status_tool("d", bj::object(), over(legacy));
    // The doubled backslash is JSON escaping, so the filter that arrives is b\d. Of the lines a,
    // b1 and c it keeps b1.
    auto out = call(check, bj::parse(R"({"command_id":"x","filter":"b\\d"})"));
    ASSERT_TRUE(out);
    // std::get throws if the front had answered with a failure. A legacy result that says failed
    // still counts as an answer of the tool.
    const auto& shown = std::get<SuccessResponse>(*out).original_result.as_object();
    EXPECT_EQ(shown.at("status"), "failed");  // the reply's status is kept
    EXPECT_EQ(shown.at("data").at("stdout"), "b1");
    // The IDE is asked with the defaults of absent counts.
    EXPECT_EQ(legacy->given.at(0).at("output_character_count"), 2000);
    EXPECT_EQ(legacy->given.at(0).at("output_priority"), "bottom");
}

TEST(V3CommandTools, AResultReadsByTheStrictRulesOfToolResults) {
    auto legacy = std::make_shared<ScriptedLegacyTool>();
    auto stop = make_stop_command_tool("d", bj::object(), over(legacy));
    // Here the data key is absent altogether, which is not the same as data that is null or empty.
    legacy->answer = bj::parse(R"({"status":"success","error_message":""})");
    auto no_data = call(stop, bj::parse(R"({"command_id":"c1"})"));
    ASSERT_TRUE(no_data);
    ASSERT_TRUE(std::holds_alternative<FailResponse>(*no_data));
    EXPECT_EQ(std::get<FailResponse>(*no_data).error_message, "missing field `data`");
    // The seven values in order read as well.
    legacy->answer = bj::parse(R"(["failed","gone",{"stdout":"x"},null,false,null,null])");
    // The list gives the fields by position: the status first, then the message, then the data.
    auto listed = call(stop, bj::parse(R"({"command_id":"c1"})"));
    ASSERT_TRUE(listed);
    // The legacy tool's own status is failed, yet the front answers with success, because the
    // result could be read. The status and the message travel inside it.
    ASSERT_TRUE(std::holds_alternative<SuccessResponse>(*listed)) << std::get<FailResponse>(*listed).error_message;
    EXPECT_EQ(std::get<SuccessResponse>(*listed).original_result.at("error_message"), "gone");
}

// Every front fails with the builder's reason when no legacy context can be made, and runs nothing.
TEST(V3LegacyFronts, ALegacyContextThatCannotBeMadeFailsTheCallWithItsReason) {
    auto legacy = std::make_shared<ScriptedLegacyTool>();
    const std::string reason = "no tool-call record for call c7";
    // Returns an error in place of a context. All the fronts below share this builder, so they all
    // have to report the same reason.
    LegacyContextBuilder none = [reason](const ToolContext&) -> std::expected<toolcall::SharedToolcallContext, std::string> {
        return std::unexpected(reason);
    };
    const LegacyToolRun run(legacy, none);
    // Each front gets arguments of its own shape, so that the builder's reason is expected and not
    // a complaint about the parameters. The patch tool takes the builder through its environments,
    // not through the legacy run.
    const struct {
        std::shared_ptr<framework::tool::Tool> tool;
        const char* args;
    } cases[] = {
        {make_run_command_tool("d", bj::object(), run), R"({"command":"ls","command_type":"short"})"},
        {make_stop_command_tool("d", bj::object(), run), R"({"command_id":"c"})"},
        {make_check_command_status_tool("d", bj::object(), run), R"({"command_id":"c"})"},
        {make_complete_tool("d", bj::object(), run), R"({"conclusion":"x"})"},
        {create_search_codebase_tool(run, {}), R"({"query":"q"})"},
        {create_todo_write_tool(run, {}), R"({"todos":[]})"},
        {create_open_preview_tool(run, {}), R"({"preview_url":"u"})"},
        {make_apply_patch_tool("d", bj::object(), apply_patch_environments(none)),
         R"({"input":"*** Begin Patch\n*** Add File: a.txt\n+a\n*** End Patch"})"},
    };
    for (const auto& c : cases) {
        auto out = call(c.tool, bj::parse(c.args));
        // The name of the front is added to each check, since otherwise a failure in the loop
        // would not say which one it was.
        ASSERT_TRUE(out) << c.tool->name();
        ASSERT_TRUE(std::holds_alternative<FailResponse>(*out)) << c.tool->name();
        EXPECT_EQ(std::get<FailResponse>(*out).error_message, reason) << c.tool->name();
    }
    // The fronts made from run share this one tool, so a single look at it covers them all.
    EXPECT_TRUE(legacy->given.empty());
    // Nor can the legacy tool write its text.
    auto shown = toolcall::test::run(StopCommandTool("d", bj::object(), run)
                                         .format_result(ToolContext{}, toolcall::StopCommandParams{"c"},
                                                        toolcall::make_toolcall_result(toolcall::ToolcallStatus::success, "")));
    // format_result reports the reason as an error, whereas call() turned the same reason into a
    // failure response.
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), reason);
}

// The legacy run_command over the library's IPC road; the test answers the IDE's commands.
TEST(V3CommandTools, RunCommandEchoReachesTheIdeThroughTheSnakeCaseRunner) {
    using namespace ide_test;
    // The number is used again below to receive and answer the commands, and "s871" is the session
    // the agent context is built for. The three places have to agree.
    connect_session(871, "s871");
    auto service = toolcall::test::make_service();
    auto entity = std::make_shared<const toolcall::ToolcallEntity>(toolcall::new_toolcall_entity(
        std::string("tc-echo"), "run_command", toolcall::ToolcallStatus::running, "{}", "{}", "", ""));
    // Built once and captured by the builders of both fronts in this test, so they work on the
    // same tool-call record.
    auto legacy_context = toolcall::build_toolcall_context(entity, std::make_shared<chat::AgentContext>(context_of("s871")),
                                                           service, nullptr, nullptr, nullptr, nullptr, 0);
    // The real snake_case runner this time, so the IDE commands checked below come from the code
    // that is used in earnest.
    auto runner = std::make_shared<toolcall::RunCommandTool>(
        toolcall::build_tool_definition(toolcall::ToolName::run_command).value());
    auto tool = make_run_command_tool("d", bj::object(), LegacyToolRun(runner, [legacy_context](const ToolContext&) {
                                          return toolcall::SharedToolcallContext(legacy_context);
                                      }));
    // Started without waiting, unlike call(), because this thread has to play the IDE. Waiting for
    // the tool here would block the test on replies that only it can send.
    auto fut = start(tool->call(ToolContext{}, bj::parse(R"({"command":"echo hi","command_type":"short_running_process"})")));
    // Given out in this order: the command is first reported as running, without output, and the
    // next question finds it exited with "hi" as its output.
    const std::string replies[] = {
        R"({"code":0,"data":{"commandId":"cmd-e","terminalId":1,"pid":7,"status":"Running"}})",
        R"({"code":0,"data":{"commandId":"cmd-e","status":"Exited","exitCode":0,"stdout":"hi\n"}})",
    };
    std::vector<std::string> commands;
    for (const auto& reply : replies) {
        // The time limit makes the test fail instead of hanging if the tool does not send the
        // command that is expected next.
        auto asked = next_call(871, 10s);
        ASSERT_TRUE(asked);
        commands.emplace_back(asked->request.at("command_id").as_string());
        if (commands.size() == 1) {
            // The first argument is a string that itself holds JSON, so it has to be parsed again.
            // Only the first request is looked at, as it is the one that carries the command line.
            auto sent = bj::parse(std::string(asked->request.at("args").at(0).as_string())).as_object();
            EXPECT_EQ(sent.at("command"), "echo hi");
        }
        // The reply carries the id of the request it belongs to, so that the waiting side can
        // match the two.
        answer(871, asked->id, command_reply(reply));
    }
    // Waited for only after both replies are out, since the tool needs the second one to see that
    // the command has ended.
    auto out = fut.get();
    ASSERT_TRUE(out);
    ASSERT_TRUE(std::holds_alternative<SuccessResponse>(*out)) << std::get<FailResponse>(*out).error_message;
    // Exactly two commands, in this order: one to start the command and one to ask for its status.
    // An extra or swapped question would show here.
    EXPECT_EQ(commands, (std::vector<std::string>{"kesto.common.commands.tooling.runCommandInTerminal",
                                                  "kesto.common.commands.tooling.checkRunCommandStatus"}));
    const auto& success = std::get<SuccessResponse>(*out);
    EXPECT_EQ(success.original_result.at("status"), "success");
    EXPECT_EQ(success.original_result.at("data").at("stdout"), "hi\n");
    // Only looks for the output inside the text, as the wording around it belongs to the runner.
    EXPECT_NE(std::string(success.toolmessage_result.as_string()).find("hi"), std::string::npos);

    // A skipped run is shown as the runner's skip note, not as terminal output.
    auto typed = std::make_shared<RunCommandTool>("d", bj::object(), LegacyToolRun(runner, [legacy_context](const ToolContext&) {
                                                      return toolcall::SharedToolcallContext(legacy_context);
                                                  }));
    auto skipped = toolcall::make_toolcall_result(toolcall::ToolcallStatus::skipped);
    // No parameters are passed, so the note has to come from the skipped status alone.
    auto text = toolcall::test::run(typed->format_result(ToolContext{}, std::nullopt, skipped));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, bj::value(std::string(toolcall::run_command_skipped_note)));
}

}  // namespace
}  // namespace corvo::agent_v3::tools
