// The tools the IDE carries out, over the library's real IPC road to an IDE the test plays:
// typing into a running command, opening a preview, installing a runtime. Waits run on a fake
// clock; only the cancellation case uses the real timer.
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/agent_finish.hpp"
#include "domain/toolcall/tools/ide_tool_error.hpp"
#include "infrastructure/adapter/ide_command/integration_records.hpp"
#include "domain/toolcall/tools/init_env.hpp"
#include "domain/toolcall/tools/open_preview.hpp"
#include "domain/toolcall/tools/send_to_command.hpp"

#include "ide_command/ide_host.hpp"
#include "toolcall_test_support.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/json_text.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using namespace ide_test;

// Stands in for the tools' clock: a requested sleep finishes at once, so a test can cover a wait
// of 60000 ms without spending it. The request is recorded and the time shown by now() moves on,
// so both the pauses and any elapsed time measured through this clock stay exact.
class FakeClock final : public RunCommandClock {
public:
    std::chrono::milliseconds now() override { return now_; }
    // Moving now_ by the full duration matters to a loop that compares now() with a bound: with a
    // clock that stood still, such a loop would never reach its end.
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        sleeps.push_back(d.count());
        now_ += d;
        co_return;
    }
    // Milliseconds in the order they were requested. Entries pile up over the calls that share one
    // clock, so a second call is checked against the whole list, such as 2500 then 1000.
    std::vector<std::int64_t> sleeps;

private:
    std::chrono::milliseconds now_{0};
};

// The first element of "args" is a string that itself holds JSON, so the tests compare raw text:
// key order and explicit nulls count, not just the values.
std::string args_of(const HostCall& call) { return std::string(call.request.at("args").at(0).as_string()); }

// The session name must be one the test has registered with connect_session, since that is how the
// tool's calls reach the IDE the test plays. The default service is an argument evaluated at each
// call; a test that wants to look into the service afterwards builds its own and passes it.
std::shared_ptr<ToolcallContext> context_for(const std::string& session,
                                             std::shared_ptr<ToolcallServiceImpl> service = test::make_service()) {
    auto entity = std::make_shared<const ToolcallEntity>(
        new_toolcall_entity("t1", "tool", ToolcallStatus::running, "{}", "{}", "", ""));
    return build_toolcall_context(entity, std::make_shared<chat::AgentContext>(context_of(session)), std::move(service),
                                  nullptr, nullptr, nullptr, nullptr, 0);
}

ToolDefinition definition(ToolName name) { return build_tool_definition(name).value(); }

// Two mappings are pinned. An error of kind IDECommandError becomes UnexpectError, keeps its own
// message and drops the context. An error made from a reply code becomes CommandError, with the
// message built as context, then ", the err is: ", then the text for that code.
TEST(IdeErrorToToolcallError, ExchangeFailuresKeepTheirOwnTextReplyCodesTakeTheContext) {
    using ide_command::IdeCommandError;
    // The name is what is expected in the error's code field, and shown is what display() gives:
    // the kind's prefix followed by the message.
    struct Case {
        std::string context;
        IdeCommandError error;
        ToolcallError::Kind kind;
        std::string name;
        std::string message;
        std::string shown;
    };
    // The rows for 4004 show that a known code brings its fixed text and the reply's "gone" is
    // lost, while 400123 keeps both the reply's text and the number. The context is joined as it
    // stands: its full stop stays before the comma, and an empty one leaves the message starting
    // with the comma. The results of ide_command_error_from_code are dereferenced unchecked, so a
    // code added here must be one that yields an error.
    const std::vector<Case> cases{
        {"Doing x failed.", IdeCommandError{IdeCommandError::Kind::IDECommandError, 0, "Timeout", "no reply within 60000 ms"},
         ToolcallError::Kind::UnexpectError, "Timeout", "no reply within 60000 ms",
         "unexpect error: no reply within 60000 ms"},
        {"Doing x failed.", ide_command::from_invoke_error(ide_command::IdeCommandInvokeError::no_payload()),
         ToolcallError::Kind::UnexpectError, "NoPayload", "no payload", "unexpect error: no payload"},
        {"Doing x failed.", *ide_command::ide_command_error_from_code(4004, "gone"), ToolcallError::Kind::CommandError,
         "PathNotFoundError", "Doing x failed., the err is: File does not exist.",
         "command error: Doing x failed., the err is: File does not exist."},
        {"Unable to get browser logs.", *ide_command::ide_command_error_from_code(400123, "no preview"),
         ToolcallError::Kind::CommandError, "IntegrationError",
         "Unable to get browser logs., the err is: Integration error: no preview, code: 400123",
         "command error: Unable to get browser logs., the err is: Integration error: no preview, code: 400123"},
        {"", *ide_command::ide_command_error_from_code(4004, "gone"), ToolcallError::Kind::CommandError,
         "PathNotFoundError", ", the err is: File does not exist.", "command error: , the err is: File does not exist."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        auto e = ide_error_to_toolcall_error(c.context, c.error);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.code, c.name);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.display(), c.shown);
    }
}

// Both arguments are optional: without a message the text is empty rather than null, and without a
// record a default one is used.
TEST(ToolcallResultSuccess, AnEmptyMessageAndTheRecordsDefaultWhenNoneIsGiven) {
    auto bare = toolcall_result_success<ide_command::SupabaseResponse>(std::nullopt, std::nullopt);
    // The written form is checked beside the fields because it tells an empty string from null:
    // error_message is written as "" and is_truncated as null.
    const std::string written = framework::tool::toolcall_result_text(bare);
    EXPECT_EQ(bare.status, framework::tool::ToolcallStatus::success);
    EXPECT_EQ(bare.error_message, "");
    EXPECT_FALSE(bare.data.payload || bare.data.error_message);
    EXPECT_EQ(bare.data.code, 0);
    EXPECT_FALSE(bare.is_truncated.has_value());
    EXPECT_FALSE(bare.render || bare.interrupt || bare.images);
    EXPECT_NE(written.find(R"("status":"success","error_message":"")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("is_truncated":null)"), std::string::npos) << written;

    // The code is set to -1 because the default is 0; a value equal to the default could not show
    // that the given record was carried through.
    ide_command::StripeResponse data;
    data.code = -1;
    auto given = toolcall_result_success<ide_command::StripeResponse>(std::string("note"), data);
    EXPECT_EQ(given.error_message, "note");
    EXPECT_EQ(given.data.code, -1);
}

// ---- send_to_command ----

TEST(SendToCommand, SendsWithTheStoredCursorWaitsChecksAndKeepsTheNewCursor) {
    // The number addresses the IDE end in next_call and answer, the string is the session the
    // context carries. Each test that plays an IDE takes its own pair, so a call left over from
    // one cannot be picked up by another.
    connect_session(801, "s801");
    auto clock = std::make_shared<FakeClock>();
    SendToCommandTool tool(definition(ToolName::send_to_command), clock);
    auto ctx = context_for("s801");

    // The call has to run while this thread plays the IDE, hence the future. Taking its result
    // before both replies are sent would block the very thread that must send them.
    auto fut = start(tool.call(ctx, "", bj::parse(R"({"command_id":"c1","text":"q\n","wait_ms_after_send":2500})")));
    auto send = next_call(801);
    ASSERT_TRUE(send);
    EXPECT_EQ(send->request.at("command_id"), "kesto.common.commands.tooling.sendToCommand");
    // Nothing has been stored for c1 yet, so the cursor goes out as an explicit null instead of
    // being left out.
    EXPECT_EQ(args_of(*send), R"({"commandId":"c1","text":"q\n","lastTerminalCursor":null,"chatSessionId":"chat-1"})");
    EXPECT_EQ(send->request.at("timeout_ms"), 60000);
    answer(801, send->id, command_reply(R"({"code":0,"data":{"status":"sent"}})"));
    // The check comes only after the send has been answered and the pause taken, so the send's
    // reply must be given before this call can be awaited.
    auto check = next_call(801);
    ASSERT_TRUE(check);
    EXPECT_EQ(args_of(*check),
              R"({"commandId":"c1","outputCharacterCount":2000,"outputPriority":"bottom","chatSessionId":"chat-1"})");
    EXPECT_EQ(check->request.at("timeout_ms"), 5000);
    // The terminalCursor in this reply is what the tool stores for c1; the next send in this test
    // depends on it.
    answer(801, check->id,
           command_reply(R"({"code":0,"data":{"status":"Running","commandId":"c1","stdout":"ok","terminalCursor":"k7"}})"));
    auto out = fut.get();
    ASSERT_TRUE(out) << out.error().display();
    // Exactly one pause, as long as wait_ms_after_send asked for.
    EXPECT_EQ(clock->sleeps, std::vector<std::int64_t>{2500});
    EXPECT_EQ(out->at("status"), "success");
    // The result joins the two replies: the status of the send appears as send_to_command_status,
    // and the output comes from the check.
    EXPECT_EQ(out->at("data").at("send_to_command_status"), "sent");
    EXPECT_EQ(out->at("data").at("stdout"), "ok");

    // The next send hands the cursor back; a reply without data gives an empty status, and a check
    // without output keeps the cursor.
    fut = start(tool.call(ctx, "", bj::parse(R"({"command_id":"c1","text":"y"})")));
    // This works only because the same ctx is used again: the cursor lives in the key-value store
    // of its request context, not in the tool.
    send = next_call(801);
    EXPECT_EQ(args_of(*send), R"({"commandId":"c1","text":"y","lastTerminalCursor":"k7","chatSessionId":"chat-1"})");
    answer(801, send->id, command_reply(R"({"code":0})"));
    check = next_call(801);
    answer(801, check->id, command_reply(R"({"code":0,"data":{"status":"Exited","exitCode":0}})"));
    out = fut.get();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at("data").at("send_to_command_status"), "");
    // With wait_ms_after_send left out the pause is 1000 ms, added behind the 2500 of the first
    // call.
    EXPECT_EQ(clock->sleeps, (std::vector<std::int64_t>{2500, 1000}));
    // The key ends in the command id, so the cursors of different commands do not overwrite each
    // other.
    EXPECT_EQ(std::string(ctx->request_context().kv_store->values.at("command_terminal_cursor:c1").as_string()), "k7");
}

// Follows the call through its three points of failure: reading the parameters, the send, and the
// check. Each ends the call there, with a text that tells which step failed.
TEST(SendToCommand, FailuresOfTheSendAndOfTheCheck) {
    connect_session(802, "s802");
    auto clock = std::make_shared<FakeClock>();
    SendToCommandTool tool(definition(ToolName::send_to_command), clock);
    auto ctx = context_for("s802");

    // Missing parameters are refused before anything goes to the IDE, so this call can be run to
    // its end without a reply being played.
    auto bad = ide_test::run(tool.call(ctx, "", bj::parse(R"({"command_id":"c1"})")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid params: deserialize params error: missing field `text`");

    auto fut = start(tool.call(ctx, "", bj::parse(R"({"command_id":"c2","text":"x"})")));
    auto send = next_call(802);
    answer(802, send->id, command_reply(R"({"code":5006,"errorMessage":"gone"})"));
    auto refused = fut.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ToolcallError::Kind::CommandError);
    // The text comes from code 5006; the reply's own errorMessage, "gone", does not show.
    EXPECT_EQ(refused.error().message,
              "Send text to running command(command_id=c2) failed., the err is: The command is not found.");
    EXPECT_TRUE(clock->sleeps.empty());  // neither waits nor checks
    // Silence can only be judged over a stretch of real time, so this line waits even though the
    // clock is fake.
    EXPECT_TRUE(nothing_written(802, 200ms));

    // The command id may be left out and then stands empty in the later message. A wait of 0 skips
    // the clock altogether: no entry of 0 is recorded, which the check for empty sleeps at the end
    // relies on.
    fut = start(tool.call(ctx, "", bj::parse(R"({"text":"x","wait_ms_after_send":0})")));
    send = next_call(802);
    answer(802, send->id, command_reply(R"({"code":0,"data":{"status":"sent"}})"));
    auto check = next_call(802);
    // The text was already sent by now, yet a refused check still makes the whole call an error,
    // so an error does not mean the command received nothing.
    answer(802, check->id, command_reply(R"({"code":4009})"));
    auto unchecked = fut.get();
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error().message, "Check command(command_id=) failed., the err is: Command is not found.");
    EXPECT_TRUE(clock->sleeps.empty());
}

// The wait is the smaller of the request and the bound, 1000 ms when none is requested. The
// variable is read at each call, so changes made here act at once; being process-wide, it has to
// be removed again before the tool itself runs below.
TEST(SendToCommand, TheWaitIsHeldToItsBound) {
    EXPECT_EQ(send_to_command_wait(std::nullopt).count(), 1000);
    EXPECT_EQ(send_to_command_wait(0).count(), 0);
    EXPECT_EQ(send_to_command_wait(60000).count(), 60000);
    // One past the bound is cut to it: 60001 gives 60000, while 60000 itself passes unchanged.
    EXPECT_EQ(send_to_command_wait(60001).count(), 60000);
    EXPECT_EQ(send_to_command_wait(std::numeric_limits<std::uint64_t>::max()).count(), 60000);
    ::setenv("CORVO_SEND_TO_COMMAND_MAX_WAIT_MS", "500", 1);
    // A smaller bound from the environment wins over the request: the lesser of 2500 and 500 is
    // 500.
    EXPECT_EQ(send_to_command_wait(2500).count(), 500);
    // A bound beyond what the clock counts lets a huge wait through as the longest one, never as a
    // negative wait that skips the pause.
    ::setenv("CORVO_SEND_TO_COMMAND_MAX_WAIT_MS", "18446744073709551615", 1);
    // 2^63 is the first value that no longer fits a signed 64-bit count, whose largest is 2^63 -
    // 1; converted without a check it would turn negative.
    EXPECT_EQ(send_to_command_wait(std::uint64_t{1} << 63), corvo::base::longest_wait);
    EXPECT_EQ(send_to_command_wait(std::numeric_limits<std::uint64_t>::max()), corvo::base::longest_wait);
    // A huge bound leaves ordinary requests as they are.
    EXPECT_EQ(send_to_command_wait(2500).count(), 2500);
    ::unsetenv("CORVO_SEND_TO_COMMAND_MAX_WAIT_MS");

    // The same bound is now checked through a real call, with the default limit back in force: a
    // request for 86400000 ms must reach the clock as 60000.
    connect_session(803, "s803");
    auto clock = std::make_shared<FakeClock>();
    SendToCommandTool tool(definition(ToolName::send_to_command), clock);
    auto ctx = context_for("s803");
    auto fut = start(tool.call(ctx, "", bj::parse(R"({"command_id":"c","text":"x","wait_ms_after_send":86400000})")));
    answer(803, next_call(803)->id, command_reply(R"({"code":0,"data":{"status":"sent"}})"));
    answer(803, next_call(803)->id, command_reply(R"({"code":0,"data":{"status":"Running"}})"));
    ASSERT_TRUE(fut.get());
    EXPECT_EQ(clock->sleeps, std::vector<std::int64_t>{60000});
}

// No clock is passed, so the tool waits on a real timer that the cancellation can interrupt.
// FakeClock would not do here, as its sleep returns at once and leaves nothing to cancel.
TEST(SendToCommand, CancellingTheCallEndsTheWait) {
    connect_session(804, "s804");
    SendToCommandTool tool(definition(ToolName::send_to_command));
    auto ctx = context_for("s804");
    boost::asio::cancellation_signal signal;
    // The completion handler holds this promise by reference, so the test must not leave before
    // the call has ended; the waits on done below see to that.
    std::promise<bool> ended;
    auto done = ended.get_future();
    // The call and the signal share one strand: a cancellation signal is not to be emitted from
    // another thread than the one its operation runs on.
    auto strand = base::own_strand(base::task_runtime().io().get_executor());
    // The signal reaches the coroutine through the slot bound to its completion handler. A
    // cancelled wait surfaces as an exception, so the promise is set to true for an end by
    // exception and to false for an ordinary result.
    boost::asio::co_spawn(
        strand, tool.call(ctx, "", bj::parse(R"({"command_id":"c","text":"x","wait_ms_after_send":60000})")),
        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) { ended.set_value(e != nullptr); }));
    // Answering the send moves the call on into its 60000 ms pause; cancelling earlier would test
    // the exchange with the IDE instead.
    answer(804, next_call(804)->id, command_reply(R"({"code":0,"data":{"status":"sent"}})"));
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);  // waiting
    // The emit is posted to the strand rather than made from this thread. The type is terminal
    // because a coroutine started with co_spawn reacts by default to that type only.
    boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    // The 20 s limit is well under the 60 s pause, so an end within it cannot be the timer simply
    // running out.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(done.get());                    // ended by the cancellation
    EXPECT_TRUE(nothing_written(804, 200ms));  // and no check followed
}

// ---- open_preview ----

TEST(OpenPreview, SendsTheFixedArgumentsAndRecordsThePageOfItsCommand) {
    connect_session(805, "s805");
    // The command dev-1 is remembered for chat-1 beforehand, so that the preview has an entry to
    // attach its address to. The test keeps its own pointer to the memory to read it back.
    auto memory = std::make_shared<RememberedCommands>();
    memory->remember("chat-1", "tc0", "dev-1");
    auto service = test::make_service(std::make_shared<UnavailableApplyOperations>(),
                                      std::make_shared<snapshot::UnavailableAgentSnapshotService>(), memory);
    OpenPreviewTool tool(definition(ToolName::open_preview));
    auto ctx = context_for("s805", service);

    auto fut = start(tool.call(ctx, "", bj::parse(R"({"preview_url":"http://localhost:5173","command_id":"dev-1"})")));
    auto call = next_call(805);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.at("command_id"), "kesto.common.commands.tooling.openPreview");
    // Only the url comes from the parameters; waitForLoad, timeout and errorLimit are constants
    // the tool adds.
    EXPECT_EQ(args_of(*call), R"({"url":"http://localhost:5173","waitForLoad":true,"timeout":30000,"errorLimit":50,)"
                              R"("chatSessionId":"chat-1"})");
    EXPECT_EQ(call->request.at("timeout_ms"), 60000);
    // Checked before the reply is given: the address is recorded as the call goes out and does not
    // wait for the IDE to report success.
    EXPECT_EQ(memory->preview_url_of(ctx->request_context(), "dev-1"), "http://localhost:5173");
    answer(805, call->id, command_reply(R"({"code":0,"data":{"success":true,"serverNotRunning":false}})"));
    auto out = fut.get();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at("data").at("success"), true);

    // Without a command_id the preview is still requested.
    fut = start(tool.call(ctx, "", bj::parse(R"({"preview_url":"http://x"})")));
    call = next_call(805);
    answer(805, call->id, command_reply(R"({"code":4001})"));
    auto refused = fut.get();
    ASSERT_FALSE(refused);
    // The context itself tells the model to carry on, so a refused preview should not stop its
    // work.
    EXPECT_EQ(refused.error().message,
              "Unable to get browser logs. You can just skip it and treat it as succeeded., the err is: Missing params.");
}

// The rows pin which condition wins. A failed status gives no text at all; missing data counts as
// no errors; success being false outranks serverNotRunning; a stopped server is reported next, and
// the log is looked at last.
TEST(OpenPreview, ResultTextsAndTheKeptJson) {
    OpenPreviewTool tool(definition(ToolName::open_preview));
    const std::string no_errors(preview_no_errors_text);
    const std::string errors_head =
        "The browser reported the following errors. You need to carefully review them and determine which ones meet "
        "the expectations and which ones need to be fixed (errors that don't affect page functionality do not need "
        "to be fixed):\n";
    // Left open on purpose: each row that uses it adds its messages and then closes the array and
    // both objects with "]}}".
    const std::string log = R"("log":{"type":"t","source":"s","title":"p","messages":[)";
    struct Case {
        ToolcallStatus status;
        std::string data;
        std::string text;
    } cases[] = {
        {ToolcallStatus::failed, "null", ""},
        {ToolcallStatus::success, "null", no_errors},
        {ToolcallStatus::skipped, "null", no_errors},
        {ToolcallStatus::success, R"({"success":false,"serverNotRunning":true})",
         "The browser is not fully loaded. You can just skip it and treat it as succeeded."},
        {ToolcallStatus::success, R"({"success":true,"serverNotRunning":true})",
         "The development server appears to be stopped. Please check if the server is running (e.g., `npm run dev` "
         "or `vite`). This is not a JavaScript error in your code."},
        {ToolcallStatus::success, R"({"success":true})", no_errors},
        {ToolcallStatus::success, R"({"success":true,)" + log + R"({"logLevel":"warn","message":"w"},{"logLevel":"error","message":"e1"},{"logLevel":"error"},{"logLevel":"error","message":"e2"}]}})",
         errors_head + "e1\ne2"},
        {ToolcallStatus::success, R"({"success":true,)" + log + R"({"logLevel":"error"}]}})", no_errors},
    };
    // Only log entries of level error that carry a message are shown, one per line. Of the four
    // entries in the longer log, the warning and the error without text drop out, leaving
    // "e1\ne2"; when just an error without text remains, the answer is the no-errors text, not a
    // heading with nothing under it.
    for (const auto& c : cases) {
        auto result = make_toolcall_result(c.status, std::nullopt, bj::parse(c.data));
        EXPECT_EQ(ide_test::run(tool.format_result(nullptr, bj::object{}, result)), c.text) << c.data;
    }
    // The kept JSON is cut down to serverNotRunning. The key is there even when the data was null,
    // then with the value null.
    auto kept = ide_test::run(tool.result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, bj::parse("null"))));
    EXPECT_EQ(kept.at("data"), bj::parse(R"({"serverNotRunning":null})"));
    // The success and log members are dropped here, so they cannot be read back from the kept
    // form.
    kept = ide_test::run(tool.result_json(make_toolcall_result(
        ToolcallStatus::success, std::nullopt, bj::parse(R"({"success":true,"serverNotRunning":true,"log":null})"))));
    EXPECT_EQ(kept.at("data"), bj::parse(R"({"serverNotRunning":true})"));
}

// ---- init_env ----

TEST(InitEnv, PollsOncePerSecondUntilTheIdeReportsTheEnd) {
    connect_session(806, "s806");
    auto clock = std::make_shared<FakeClock>();
    InitEnvTool tool(definition(ToolName::init_env), clock);
    auto ctx = context_for("s806");

    // No version is given, and the request then leaves the key out rather than sending a default.
    auto fut = start(tool.call(ctx, "", bj::parse(R"({"name":"node"})")));
    auto call = next_call(806);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.at("command_id"), "kesto.common.commands.tooling.initializeRuntimeEnvironment");
    EXPECT_EQ(args_of(*call), R"({"name":"node","chatSessionId":"chat-1"})");
    // The id in this reply is the only link to the installation; each status request below must
    // carry it.
    answer(806, call->id, command_reply(R"({"code":0,"data":{"initializationId":"i9"}})"));
    // Three unfinished replies make the tool ask again; any one of them left unanswered would
    // stall the call.
    for (int i = 0; i < 3; ++i) {
        call = next_call(806);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->request.at("command_id"), "kesto.common.commands.tooling.checkRuntimeEnvInitializeStatus");
        EXPECT_EQ(args_of(*call), R"({"initializationId":"i9","chatSessionId":"chat-1"})");
        answer(806, call->id, command_reply(R"({"code":0,"data":{"status":"Initializing"}})"));
    }
    call = next_call(806);
    answer(806, call->id,
           command_reply(R"({"code":0,"data":{"status":"Success","environment":{"name":"node","version":"22.1",)"
                         R"("binaries":[{"name":"node","version":"22.1"},{"name":"npm","version":"10"}]}}})"));
    auto out = fut.get();
    ASSERT_TRUE(out) << out.error().display();
    // Four polls but three pauses: the first poll follows the start at once, and none is followed
    // by a pause once Success has come.
    EXPECT_EQ(clock->sleeps, (std::vector<std::int64_t>{1000, 1000, 1000}));
    // The result goes through its text form and back, so the formatter is tested on what can be
    // read from the written JSON, not on the tool's own object.
    auto result = format_toolcall_result(json::to_text(*out));
    // The heading takes the environment's name and version, while the binaries give only their
    // names: npm's version 10 does not appear.
    EXPECT_EQ(ide_test::run(tool.format_result(nullptr, bj::object{}, result)),
              "The env node@22.1 is activated, available commands: node, npm");
    EXPECT_EQ(ide_test::run(tool.format_result(nullptr, bj::object{}, make_toolcall_result(ToolcallStatus::failed))),
              "The tool run failed. You can try to use run_command to install the environment");
}

// Covers a refused start, an installation that reports Failed, a Success without environment data,
// a refused status request and an empty id. A version left out is named "lts" in these messages,
// though the caller never gave it.
TEST(InitEnv, FailureTextsNameTheEnvironment) {
    connect_session(807, "s807");
    auto clock = std::make_shared<FakeClock>();
    InitEnvTool tool(definition(ToolName::init_env), clock);
    auto ctx = context_for("s807");
    // The code is the error's name as text, not the number in the reply; for the System kind it is
    // expected to be empty.
    struct Case {
        std::string params;
        std::string start_reply;
        std::string status_reply;  // empty: none is asked
        ToolcallError::Kind kind;
        std::string code;
        std::string message;
    } cases[] = {
        {R"({"name":"py"})", R"({"code":4001})", "", ToolcallError::Kind::CommandError, "ParamsMissingError",
         "Init env failed. env_name: py, env_version: lts, the err is: Missing params."},
        {R"({"name":"py","version":"3.12"})", R"({"code":0,"data":{"initializationId":"a"}})",
         R"({"code":0,"data":{"status":"Failed"}})", ToolcallError::Kind::UnexpectError, "InitEnvFailed",
         "Init env failed. env_name: py, env_version: 3.12"},
        {R"({"name":"py"})", R"({"code":0,"data":{"initializationId":"a"}})", R"({"code":0,"data":{"status":"Success"}})",
         ToolcallError::Kind::System, "",
         "Init env failed, response environment info is null, env_name: py, env_version: lts"},
        {R"({"name":"py"})", R"({"code":0,"data":{"initializationId":"a"}})", R"({"code":5001})",
         ToolcallError::Kind::CommandError, "ForceSaveFailedError",
         "Call check init env status failed. env_name: py, env_version: lts, the err is: Save file failed."},
        // An installation without an id cannot be followed: it fails at once.
        {R"({"name":"py"})", R"({"code":0,"data":{"initializationId":""}})", "", ToolcallError::Kind::UnexpectError,
         "InitEnvFailed", "Init env failed, no initialization id was given. env_name: py, env_version: lts"},
    };
    for (const auto& c : cases) {
        // The rows share one tool, context and session, so each must end with its calls fully
        // answered.
        auto fut = start(tool.call(ctx, "", bj::parse(c.params)));
        answer(807, next_call(807)->id, command_reply(c.start_reply));
        if (!c.status_reply.empty()) answer(807, next_call(807)->id, command_reply(c.status_reply));
        auto out = fut.get();
        ASSERT_FALSE(out) << c.message;
        EXPECT_EQ(out.error().kind, c.kind) << c.message;
        EXPECT_EQ(out.error().code, c.code) << c.message;
        EXPECT_EQ(out.error().message, c.message);
        // Also guards the next row: a stray poll left here would be taken for that row's first
        // call.
        EXPECT_TRUE(nothing_written(807, 100ms)) << c.message;
    }
    // Holds for the rows together: each ends at the start reply or at the first poll, before a
    // pause is due.
    EXPECT_TRUE(clock->sleeps.empty());
    auto bad = ide_test::run(tool.call(ctx, "", bj::parse(R"({"version":"1"})")));
    ASSERT_FALSE(bad);
    // This is the bare message; the "invalid params: " prefix seen in the send_to_command test is
    // added by display().
    EXPECT_EQ(bad.error().message, "deserialize params error: missing field `name`");
}

// The bound is measured on the fake clock, so 5000 ms pass in five pretended pauses. The variable
// is set before the tool is built and called.
TEST(InitEnv, PollingEndsAtItsBound) {
    ::setenv("CORVO_INIT_ENV_MAX_WAIT_MS", "5000", 1);
    connect_session(808, "s808");
    auto clock = std::make_shared<FakeClock>();
    InitEnvTool tool(definition(ToolName::init_env), clock);
    auto ctx = context_for("s808");
    auto fut = start(tool.call(ctx, "", bj::parse(R"({"name":"go","version":"1.22"})")));
    answer(808, next_call(808)->id, command_reply(R"({"code":0,"data":{"initializationId":"g"}})"));
    int polls = 0;
    // The number of polls is not assumed: the loop ends once no call has arrived for 500 ms of
    // real time. As the pauses cost nothing, such a silence means the tool has given up.
    while (auto call = next_call(808, 500ms)) {
        ++polls;
        answer(808, call->id, command_reply(R"({"code":0,"data":{"status":"Initializing"}})"));
    }
    auto out = fut.get();
    ::unsetenv("CORVO_INIT_ENV_MAX_WAIT_MS");
    // The variable is removed before this line because a failing ASSERT leaves the test at once,
    // and the short bound would then stay in force for the tests after it.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ToolcallError::Kind::UnexpectError);
    EXPECT_EQ(out.error().code, "InitEnvTimeout");
    EXPECT_EQ(out.error().message, "Init env timed out after 5000 ms. env_name: go, env_version: 1.22");
    EXPECT_EQ(polls, 6);  // at 0, 1000, ..., 5000 ms
    // The poll at exactly 5000 ms is still made and the call ends after it without another pause,
    // hence one pause fewer than polls.
    EXPECT_EQ(clock->sleeps.size(), 5u);
    // With the variable gone the default is back: 600000 ms, ten minutes.
    EXPECT_EQ(init_env_max_wait().count(), 600000);
}

// A bound beyond what the clock counts is the longest wait: it used to wrap round to a negative one,
// and the first poll ended in "Init env timed out after -9223372036854775808 ms".
TEST(InitEnv, AHugeBoundIsTheLongestWait) {
    // The values cross different limits. 10^16 ms fits a signed 64-bit count, but the same span in
    // nanoseconds, 10^22, does not; 2^63 is just too large for the signed count itself; 2^64 - 1
    // is the largest unsigned value.
    for (const char* ms : {"10000000000000000", "9223372036854775808", "18446744073709551615"}) {
        ::setenv("CORVO_INIT_ENV_MAX_WAIT_MS", ms, 1);
        EXPECT_EQ(init_env_max_wait(), corvo::base::longest_wait) << ms;
    }
    ::unsetenv("CORVO_INIT_ENV_MAX_WAIT_MS");
}

// ---- agent_finish ----

TEST(AgentFinish, ARequirementAgentReportsTheDocumentsItWrote) {
    connect_session(809, "s809");
    AgentFinishTool tool(definition(ToolName::agent_finish));
    auto ctx = context_for("s809");

    // The 3 among the paths is not a string and is passed over without an error. It takes no
    // number either: /w/b.md becomes path_1, not path_2.
    auto fut = start(tool.call(ctx, "", bj::parse(R"({"summary":"Done.","agent_id":"vond_document",)"
                                                  R"("agent_toolcall_histories":[],"document_paths":["/w/a.md",3,"/w/b.md"]})")));
    auto call = next_call(809);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.at("command_id"), "kesto.common.commands.tooling.readFile");
    // The documents are read through the IDE, so each path needs its own reply, in the order of
    // the list.
    answer(809, call->id, command_reply(R"({"code":0,"data":{"content":"one\ntwo\n","fromEditor":true,"encoding":"utf8","dirty":false,"exist":true}})"));
    call = next_call(809);
    answer(809, call->id, command_reply(R"({"code":0,"data":{"content":"b","fromEditor":true,"encoding":"utf8","dirty":false,"exist":true}})"));
    auto out = fut.get();
    ASSERT_TRUE(out) << out.error().display();
    // The number in brackets is the line count of the content: "one\ntwo\n" has 2 lines and "b"
    // has 1. The content is inserted unchanged, which is why the first one's final newline leaves
    // a blank line before its marker.
    EXPECT_EQ(std::string(out->at("data").at("summary").as_string()),
              "Done.\nBelow are the details for the generated / updated docuemnts: "
              "<path_0>/w/a.md(2)<path_0>\n<content_0>\none\ntwo\n\n<content_0>\n"
              "<path_1>/w/b.md(1)<path_1>\n<content_1>\nb\n<content_1>");

    // Another agent, or none: the summary alone, and nothing is read.
    for (const char* id : {"builder", "no-such-agent"}) {
        auto plain = ide_test::run(tool.call(ctx, "", bj::parse(std::string(R"({"summary":"S","agent_id":")") + id +
                                                                R"(","agent_toolcall_histories":[],"document_paths":["/x"]})")));
        // These calls run to their end with no reply played, which already shows that the path /x
        // was not asked for; the silence check after the loop confirms it.
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->at("data"), bj::parse(R"({"summary":"S"})"));
    }
    EXPECT_TRUE(nothing_written(809, 200ms));

    // Without paths the heading stands alone.
    auto bare = ide_test::run(tool.call(ctx, "", bj::parse(R"(["S","vond_document",[]])")));
    // The parameters come as an array here and are taken by position: summary, agent id,
    // histories. The missing fourth element counts as no document paths.
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->at("data").at("summary"), "S\nBelow are the details for the generated / updated docuemnts: ");

    // The formatted text is a fixed word; the summary itself is found only in the result's data.
    EXPECT_EQ(ide_test::run(tool.format_result(nullptr, bj::object{}, make_toolcall_result(ToolcallStatus::success))),
              "finished");
    // A line break ends a line and does not open another: "a\n\n" holds "a" and one empty line, so
    // 2. A "\r\n" pair counts as one break, text after the last break counts as a line, and empty
    // text has none.
    EXPECT_EQ(count_text_lines(""), 0u);
    EXPECT_EQ(count_text_lines("a\r\nb"), 2u);
    EXPECT_EQ(count_text_lines("a\n\n"), 2u);
}

}  // namespace
}  // namespace corvo::toolcall
