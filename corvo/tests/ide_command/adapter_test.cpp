// IDE commands through the real IPC road to an IDE played by the test: the request the IDE
// receives, each way its reply can fail, time-outs, replies out of order, and what reaches the
// log and the telemetry.

#include "../telemetry_bridge/log_capture.hpp"
#include "ide_host.hpp"

#include "domain/ide_command/ide_command_adapter.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/web_search/content_fetch.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace bj = boost::json;
namespace ic = corvo::ide_command;
using namespace ide_test;

namespace {

std::vector<corvo::telemetry::ReportedDrelmEvent> command_events(std::string_view command) {
    std::vector<corvo::telemetry::ReportedDrelmEvent> out;
    for (auto& e : corvo::telemetry::recorded_drelm_events())
        if (e.name == "kesto_ai_command_execute" && e.payload.at("command").as_string() == command) out.push_back(e);
    return out;
}

// Everything the library logs while a test runs, at debug level.
class LogCapture : public corvo::bridge_test::LogCapture {
public:
    LogCapture() : corvo::bridge_test::LogCapture("%+", spdlog::level::debug) {}
};

class IdeCommand : public ::testing::Test {
protected:
    // each test sees only its own events
    void SetUp() override {
        corvo::telemetry::set_drelm_recording(false);
        corvo::telemetry::set_drelm_recording(true);
    }
    void TearDown() override { corvo::telemetry::set_drelm_recording(false); }
};

}  // namespace

TEST_F(IdeCommand, ATypedCommandSendsItsExactRequestAndReadsItsReply) {
    connect_session(101, "s101");
    auto context = context_of("s101");
    ic::CheckCommandStatusParams params{"cmd-7", 300, "tail"};
    auto fut = start(ic::invoke_check_run_command_status_command(context, params));

    auto call = next_call(101);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->packet.at("packet_type").as_string(), "request");
    EXPECT_EQ(call->packet.at("session_id").as_string(), "s101");
    EXPECT_TRUE(std::regex_match(std::string(call->packet.at("channel_id").as_string()),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(corvo::json::to_text(call->request),
              R"({"session_id":"s101","command_id":"kesto.common.commands.tooling.checkRunCommandStatus",)"
              R"("args":["{\"commandId\":\"cmd-7\",\"outputCharacterCount\":300,\"outputPriority\":\"tail\",)"
              R"(\"chatSessionId\":\"chat-1\"}"],"timeout_ms":5000,"extra":null})");

    answer(101, call->id,
           command_reply(R"({"code":0,"data":{"status":"Exited","exitCode":0,"stdout":"hi\n","pid":42}})"));
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->data.status, ic::TerminalCommandStatus::Exited);
    EXPECT_EQ(r->data.stdout_text, "hi\n");
    EXPECT_EQ(r->data.pid, 42u);

    auto events = command_events("kesto.common.commands.tooling.checkRunCommandStatus");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(corvo::json::to_text(events[0].payload),
              R"({"error_msg":null,"status":"Success","command":"kesto.common.commands.tooling.checkRunCommandStatus",)"
              R"("execution_type":"corvo_server"})");
    EXPECT_TRUE(events[0].metrics.as_object().contains("cost_time"));
}

// A call keeps what it was handed: the caller's context and arguments may end before the call
// first runs, and another object may take their place.
TEST_F(IdeCommand, ACallOutlivesTheContextAndArgumentsItWasGiven) {
    connect_session(150, "s150");
    std::optional<corvo::chat::AgentContext> context(context_of("s150"));
    std::optional<ic::CheckCommandStatusParams> params(ic::CheckCommandStatusParams{"cmd-150", 10, "tail"});
    auto work = ic::invoke_check_run_command_status_command(*context, *params);
    auto privacy = ic::fetch_app_privacy_mode(context_of("s150"));  // a temporary, gone at the semicolon
    // the caller's objects end; others take their storage before the calls start
    context.reset();
    params.reset();
    context.emplace(context_of("not-connected"));
    params.emplace(ic::CheckCommandStatusParams{"elsewhere", 1, "head"});

    auto fut = start(std::move(work));
    auto call = next_call(150);
    ASSERT_TRUE(call) << "the call went out on another session than the one it was given";
    EXPECT_EQ(call->packet.at("session_id").as_string(), "s150");
    EXPECT_NE(call->request.at("args").at(0).as_string().find("cmd-150"), std::string::npos);
    answer(150, call->id, command_reply(R"({"code":0,"data":{"status":"Exited","exitCode":0,"stdout":"","pid":1}})"));
    ASSERT_TRUE(fut.get());

    auto mode = start(std::move(privacy));
    auto asked = next_call(150);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->request.at("session_id").as_string(), "s150");
    answer(150, asked->id, command_reply(std::string(R"("off")")));
    auto got = mode.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ic::AppPrivacyMode::off);
}

// What the request carries as "args" and "timeout_ms" for each form of arguments.
TEST_F(IdeCommand, ArgumentFormsAndTimeOuts) {
    connect_session(102, "s102");
    auto plain = context_of("s102");
    auto worktree = plain;
    worktree.is_worktree = true;
    worktree.workspace_folders = std::vector<std::string>{"/w/one", "/w/two"};
    auto no_chat = plain;
    no_chat.chat_session_id.reset();

    struct Case {
        const char* name;
        std::function<std::future<bool>()> call;
        const char* args;
        std::int64_t timeout;
    };
    auto ok = [](auto fut) { return std::async(std::launch::deferred, [f = std::move(fut)]() mutable { return bool(f.get()); }); };
    const Case cases[] = {
        {"no arguments", [&] { return ok(start(ic::invoke_command<bj::value>(plain, "x.none"))); }, "null", 10000},
        {"field-less marker",
         [&] { return ok(start(ic::invoke_command<bj::value, ic::NoData>(plain, "x.unit", ic::NoData{}, 1500))); },
         R"(["null"])", 1500},
        {"object through the wrapper in a worktree",
         [&] { return ok(start(ic::invoke_tool_command<bj::value>(worktree, "x.tool", bj::object{{"chatSessionId", "old"}}))); },
         R"(["{\"chatSessionId\":\"chat-1\",\"targetFolderPath\":\"/w/one\"}"])", 60000},
        {"null through the wrapper without a chat session",
         [&] { return ok(start(ic::invoke_tool_command<bj::value>(no_chat, "x.null", nullptr, 700))); },
         R"(["{\"chatSessionId\":\"\"}"])", 700},
        {"file list gets no keys",
         [&] { return ok(start(ic::batch_read_files_command(worktree, {"file:///a", "file:///b"}))); },
         R"(["[{\"filePath\":\"file:///a\"},{\"filePath\":\"file:///b\"}]"])", 60000},
        {"auto-run configuration",
         [&] { return ok(start(ic::invoke_get_auto_run_config_command(worktree))); },
         R"(["{\"chatSessionId\":\"chat-1\",\"targetFolderPath\":\"/w/one\"}"])", 60000},
        {"auto-run configuration without a chat session",
         [&] { return ok(start(ic::invoke_get_auto_run_config_command(no_chat))); }, R"(["{\"chatSessionId\":\"\"}"])",
         60000},
        {"workspace search",
         [&] { return ok(start(ic::search_global(plain, ic::SearchGlobalParams{.query = "fo+", .workspace_path = "/w"}))); },
         R"(["{\"query\":\"fo+\",\"searchType\":\"regex\",\"workspacePath\":\"/w\",\"timeout\":60000,\"chatSessionId\":\"chat-1\"}"])",
         60000},
        {"folder listing without a pattern",
         [&] { return ok(start(ic::invoke_list_folder_command(plain, "/w", 0, 0, true, std::nullopt))); },
         R"(["{\"path\":\"/w\",\"maxDepth\":0,\"maxResults\":0,\"useCache\":true,\"chatSessionId\":\"chat-1\"}"])",
         60000},
        {"folder listing with an empty pattern second",
         [&] { return ok(start(ic::invoke_list_folder_command(plain, "/w", 3, 200, false, ""))); },
         R"(["{\"path\":\"/w\",\"excludePattern\":\"\",\"maxDepth\":3,\"maxResults\":200,\"useCache\":false,\"chatSessionId\":\"chat-1\"}"])",
         60000},
    };
    for (const auto& c : cases) {
        auto fut = c.call();
        auto call = next_call(102);
        ASSERT_TRUE(call) << c.name;
        EXPECT_EQ(corvo::json::to_text(call->request.at("args")), c.args) << c.name;
        EXPECT_EQ(call->request.at("timeout_ms").as_int64(), c.timeout) << c.name;
        EXPECT_TRUE(call->request.at("extra").is_null()) << c.name;
        answer(102, call->id, command_reply(R"({"code":0})"));
        EXPECT_TRUE(fut.get()) << c.name;
    }
}

TEST_F(IdeCommand, TheWorkspaceSearchReadsItsMatchesOrFailsOnAnyBadOne) {
    connect_session(107, "s107");
    auto context = context_of("s107");
    auto found = start(ic::search_global(context, ic::SearchGlobalParams{.query = "x", .workspace_path = "/w"}));
    auto call = next_call(107);
    ASSERT_TRUE(call);
    answer(107, call->id,
           command_reply(R"({"code":0,"data":[{"filePath":"/w/a","lines":[{"lineNumber":3,"content":"x"}],"more":1}]})"));
    auto matches = found.get();
    ASSERT_TRUE(matches) << matches.error().display();
    ASSERT_EQ(matches->size(), 1u);
    EXPECT_EQ(matches->at(0).file_path, "/w/a");
    EXPECT_EQ(matches->at(0).lines.at(0).line_number, 3u);

    auto refused = start(ic::search_global(context, ic::SearchGlobalParams{.query = "x", .workspace_path = "/w"}));
    call = next_call(107);
    ASSERT_TRUE(call);
    answer(107, call->id, command_reply(R"({"code":0,"data":[{"filePath":"/w/a","lines":[{"lineNumber":-1,"content":"x"}]}]})"));
    auto bad = refused.get();
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().display().find("invalid value: integer `-1`, expected u64"), std::string::npos)
        << bad.error().display();
}

// The crawled pages are read as references: every key may be missing, but a key of the wrong kind
// makes the reply unreadable and the fetch fails.
TEST_F(IdeCommand, CrawledPagesAreReadAsReferences) {
    namespace ws = corvo::web_search;
    connect_session(108, "s108");
    auto context = context_of("s108");
    std::vector<ws::SearchReference> asked(2);
    asked[0].link = "https://a.test";
    asked[1].link = "https://b.test";

    auto fetched = start(ws::batch_fetch_content(asked, ws::ReferenceLinkType::fetch, std::nullopt, context));
    auto call = next_call(108);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.at("command_id"), "kesto.common.commands.tooling.batchFetchCrawlerContent");
    answer(108, call->id,
           command_reply(R"({"code":0,"data":[{"link":"https://b.test","title":"B","content":"text b"},{},)"
                         R"({"link":"https://a.test","content":"","favicon":"f"}]})"));
    auto pages = fetched.get();
    ASSERT_TRUE(pages) << pages.error().display();
    ASSERT_EQ(pages->size(), 1u);  // a page without snippets or content is dropped
    EXPECT_EQ(pages->at(0).link, "https://b.test");
    EXPECT_EQ(pages->at(0).title, "B");
    EXPECT_EQ(pages->at(0).content, "text b");

    auto refused = start(ws::batch_fetch_content(asked, ws::ReferenceLinkType::fetch, std::nullopt, context));
    call = next_call(108);
    ASSERT_TRUE(call);
    answer(108, call->id, command_reply(R"({"code":0,"data":[{"link":"https://b.test","title":5,"content":"text b"}]})"));
    auto failed = refused.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to fetch content");
}

// Each way a reply can fail, with the error the caller gets and the text the telemetry reports.
TEST_F(IdeCommand, EachKindOfFailedReply) {
    connect_session(103, "s103");
    auto context = context_of("s103");
    struct Case {
        const char* name;
        bj::value reply;         // the JSON-RPC result; null: answer with a JSON-RPC error instead
        const char* display;     // the error's display text, or its start when `prefix`
        bool prefix = false;
    };
    const Case cases[] = {
        {"no results", bj::parse(R"({"base_resp":{}})"), "no payload"},
        {"results without payload", bj::parse(R"({"base_resp":{},"results":{"payload":null}})"), "no payload"},
        {"error wins over payload", command_reply("{\"a\":1}", "disk on fire"), "payload error: disk on fire"},
        {"no base_resp", bj::parse(R"({"results":{"payload":"1"}})"),
         "parse error: parse ExecuteCommandResponse failed. missing field `base_resp`, response: "
         R"({"results":{"payload":"1"}})"},
        {"payload of the wrong shape", command_reply(R"({"a":1})"), "parse error: invalid type: map, expected a sequence",
         true},
        {"payload not JSON", command_reply("nope"), "parse error: ", true},
        {"delivery failed", nullptr,
         R"(rpc failed: zuka_ipc_send error: client.request error: Call(ErrorObject { code: -5, message: "gone", data: None }))"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string command = "x.fail." + std::to_string(n++);
        auto fut = start(ic::invoke_command<std::vector<int>>(context, command));
        auto call = next_call(103);
        ASSERT_TRUE(call) << c.name;
        if (c.reply.is_null())
            answer_error(103, call->id, -5, "gone");
        else
            answer(103, call->id, c.reply);
        auto r = fut.get();
        ASSERT_FALSE(r) << c.name;
        std::string shown = r.error().display();
        if (c.prefix)
            EXPECT_EQ(shown.rfind(c.display, 0), 0u) << c.name << ": " << shown;
        else
            EXPECT_EQ(shown, c.display) << c.name;
        auto events = command_events(command);
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].payload.at("status").as_string(), "Failed") << c.name;
        EXPECT_EQ(events[0].payload.at("error_msg").as_string(), shown) << c.name;
    }

    // a failure status without results fails, one with a payload is read: base_resp is not looked at
    auto fut = start(ic::invoke_command<std::vector<int>>(context, "x.status"));
    auto call = next_call(103);
    ASSERT_TRUE(call);
    answer(103, call->id, bj::parse(R"({"base_resp":{"status_code":9,"status_message":"bad"},"results":{"payload":" [1,2] "}})"));
    auto r = fut.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<int>{1, 2}));
}

TEST_F(IdeCommand, AFailedToolCommandCarriesTheErrorOfItsCode) {
    connect_session(104, "s104");
    auto context = context_of("s104");
    auto fut = start(ic::invoke_read_file_command(context, "/a.txt"));
    auto call = next_call(104);
    ASSERT_TRUE(call);
    answer(104, call->id, command_reply(R"({"code":4004,"errorMessage":"no such file"})"));
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "File does not exist.");

    auto fut2 = start(ic::invoke_read_file_command(context, "/a.txt"));
    auto call2 = next_call(104);
    ASSERT_TRUE(call2);
    answer(104, call2->id, bj::parse(R"({"base_resp":{}})"));
    auto r2 = fut2.get();
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().debug(), R"(IDECommandError { name: "NoPayload", message: "no payload" })");
    EXPECT_EQ(r2.error().display(), "command error: no payload");
}

// A failure reply's null data is read as no data: the code still chooses the error, whatever the
// payload type would make of null.
TEST_F(IdeCommand, AFailedToolCommandWithNullDataCarriesTheErrorOfItsCode) {
    connect_session(105, "s105");
    auto context = context_of("s105");
    struct Case {
        const char* reply;
        const char* display;
    };
    const Case cases[] = {
        {R"({"code":4004,"errorMessage":"m","data":null})", "File does not exist."},
        {R"({"data":null,"code":4004,"errorMessage":"m"})", "File does not exist."},
        {R"([4004,"m",null])", "File does not exist."},
        {R"({"code":450000,"errorMessage":"m","data":null})", "Integration error: m, code: 450000"},
    };
    for (const auto& c : cases) {
        auto fut = start(ic::invoke_read_file_command(context, "/a.txt"));
        auto call = next_call(105);
        ASSERT_TRUE(call);
        answer(105, call->id, command_reply(c.reply));
        auto r = fut.get();
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error().display(), c.display) << c.reply;
    }
    // a success reply still needs its data
    auto fut = start(ic::invoke_read_file_command(context, "/a.txt"));
    auto call = next_call(105);
    ASSERT_TRUE(call);
    answer(105, call->id, command_reply(R"({"code":0,"errorMessage":null,"data":null})"));
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("command error: data did not match any variant of untagged enum ViewFileResult", 0), 0u)
        << r.error().display();
}

TEST_F(IdeCommand, AStalledCommandEndsAtItsTimeOutAndTheLateReplyHarmsNothing) {
    connect_session(105, "s105");
    auto context = context_of("s105");
    auto started = std::chrono::steady_clock::now();
    auto fut = start(ic::invoke_command<bool>(context, "x.stall", std::nullopt, 300));
    auto call = next_call(105);
    ASSERT_TRUE(call);
    auto r = fut.get();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ic::IdeCommandInvokeError::Kind::rpc_error);
    EXPECT_EQ(r.error().display(), "rpc failed: IDE Command timeout: Elapsed(())");
    EXPECT_EQ(command_events("x.stall").at(0).payload.at("status").as_string(), "Failed");

    // the reply comes after all: dropped; the next command is served as usual
    answer(105, call->id, command_reply("true"));
    auto fut2 = start(ic::invoke_command<bool>(context, "x.after"));
    auto call2 = next_call(105);
    ASSERT_TRUE(call2);
    answer(105, call2->id, command_reply("false"));
    auto r2 = fut2.get();
    ASSERT_TRUE(r2);
    EXPECT_FALSE(*r2);
}

TEST_F(IdeCommand, RepliesOutOfOrderReachTheirOwnCalls) {
    connect_session(106, "s106");
    auto context = context_of("s106");
    auto first = start(ic::invoke_command<std::string>(context, "x.first"));
    auto call1 = next_call(106);
    auto second = start(ic::invoke_command<std::string>(context, "x.second"));
    auto call2 = next_call(106);
    ASSERT_TRUE(call1 && call2);
    EXPECT_NE(call1->packet.at("channel_id"), call2->packet.at("channel_id"));
    answer(106, call2->id, command_reply(R"("two")"));
    auto r2 = second.get();
    answer(106, call1->id, command_reply(R"("one")"));
    auto r1 = first.get();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(*r1, "one");
    EXPECT_EQ(*r2, "two");
}

TEST_F(IdeCommand, ASessionWithoutConnectionFailsAsADeliveryFailure) {
    auto context = context_of("nobody-here");
    auto r = run(ic::invoke_command<bool>(context, "x.nowhere"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ic::IdeCommandInvokeError::Kind::rpc_error);
    EXPECT_EQ(r.error().display(), "rpc failed: zuka_ipc_send error: no cached client for session_id");
}

// The user's keys come back to the caller, and no log line shows them: not the request with its
// arguments, not the packet's byte dump, not the reply, not the "finished" line.
TEST_F(IdeCommand, SecretsReachTheCallerButNoLogLine) {
    connect_session(107, "s107");
    auto context = context_of("s107");
    LogCapture log;

    auto fut = start(ic::supabase_get_project_command(context, bj::object{{"apiKey", "ARG-SECRET-1"}}));
    auto call = next_call(107);
    ASSERT_TRUE(call);
    answer(107, call->id,
           command_reply(R"({"code":0,"data":{"anon_key":"anon","project_url":"https://p",)"
                         R"("service_role_key":"SERVICE-SECRET-2"}})"));
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->service_role_key, "SERVICE-SECRET-2");

    auto fut2 = start(ic::get_stripe_config_command(context, bj::object{}));
    auto call2 = next_call(107);
    ASSERT_TRUE(call2);
    answer(107, call2->id,
           command_reply(R"({"code":0,"data":{"stripePk":"pk","stripeSk":"STRIPE-SECRET-3","selectedProducts":[]}})"));
    ASSERT_TRUE(fut2.get());

    auto fut3 = start(ic::llm_get_config_command(context));
    auto call3 = next_call(107);
    ASSERT_TRUE(call3);
    answer(107, call3->id, command_reply(R"({"code":0,"data":[{"provider":"p","apiKey":"LLM-SECRET-4"}]})"));
    auto r3 = fut3.get();
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->at(0).api_key, "LLM-SECRET-4");

    // a reply that fails to read puts the received value into the error text: masked there too
    auto fut4 = start(ic::invoke_command<bool>(context, "x.leak"));
    auto call4 = next_call(107);
    ASSERT_TRUE(call4);
    answer(107, call4->id, bj::parse(R"({"results":{"payload":"{\"service_role_key\":\"ERR-SECRET-5\"}"}})"));
    auto r4 = fut4.get();
    ASSERT_FALSE(r4);
    EXPECT_EQ(r4.error().text.find("ERR-SECRET-5"), std::string::npos) << r4.error().text;

    std::string text = log.text();
    EXPECT_NE(text.find("[IDECommandAdapter] IDE Command Request ExecuteCommandRequest { session_id: \"s107\""),
              std::string::npos);
    EXPECT_NE(text.find("[IDECommandAdapter] IDE Command kesto.extended.integrations.supabase.getProject finished: "),
              std::string::npos);
    for (const char* secret : {"ARG-SECRET-1", "SERVICE-SECRET-2", "STRIPE-SECRET-3", "LLM-SECRET-4", "ERR-SECRET-5"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the log";
}

TEST_F(IdeCommand, TheCompletionLineFollowsDisableLogAndLongPayloadsAreCut) {
    connect_session(108, "s108");
    auto context = context_of("s108");
    LogCapture log;
    for (std::optional<bool> disable : {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
        std::string command = "x.log." + std::string(disable ? (*disable ? "true" : "false") : "absent");
        auto fut = start(ic::invoke_command<std::string>(context, command, std::nullopt, std::nullopt, disable));
        auto call = next_call(108);
        ASSERT_TRUE(call);
        answer(108, call->id, command_reply(corvo::json::to_text(bj::value(std::string(100000, 'z')))));
        ASSERT_TRUE(fut.get());
    }
    std::string text = log.text();
    auto completion = [&](const std::string& command) {
        return text.find("[IDECommandAdapter] Command ID: " + command + ", Execution Time: ") != std::string::npos;
    };
    EXPECT_TRUE(completion("x.log.absent"));
    EXPECT_TRUE(completion("x.log.false"));
    EXPECT_FALSE(completion("x.log.true"));
    EXPECT_NE(text.find(", session_id: s108, channel_id: Some(\""), std::string::npos);
    EXPECT_NE(text.find("\"), error: None"), std::string::npos);
    // the debug lines and the event are kept without the completion line
    EXPECT_NE(text.find("IDE Command x.log.true finished: "), std::string::npos);
    EXPECT_EQ(command_events("x.log.true").size(), 1u);
    // a 100000-character payload is not logged whole
    EXPECT_EQ(text.find(std::string(10000, 'z')), std::string::npos);
}

// The sensitivity flag is asked until one reply succeeds; that reply then answers every later
// call without a command.
TEST(FilePathSensitivity, AskedUntilOneReplySucceedsThenKeptForTheProcess) {
    connect_session(192, "s192");
    auto context = context_of("s192");
    auto ask = [&](const char* reply) {
        auto fut = start(ic::invoke_file_path_sensitive_command(context));
        auto call = next_call(192);
        EXPECT_TRUE(call);
        if (call) {
            EXPECT_EQ(corvo::json::to_text(call->request.at("args")), R"(["{\"chatSessionId\":\"chat-1\"}"])");
            answer(192, call->id, command_reply(reply));
        }
        return fut.get();
    };
    auto failed = ask(R"({"code":4001,"errorMessage":"busy"})");
    ASSERT_FALSE(failed);
    auto undecodable = ask(R"({"code":0,"data":{"sensitive":"yes"}})");
    ASSERT_FALSE(undecodable);
    auto first = ask(R"({"code":0,"data":{"sensitive":true}})");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->data.sensitive);
    auto later = start(ic::invoke_file_path_sensitive_command(context_of("another-session"))).get();
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->data.sensitive);
    EXPECT_TRUE(nothing_written(192, 200ms));
}

// A batch the IDE answers with another number of files falls back to single reads, at most six
// in flight, whatever order they end in the entries keep the paths' order.
TEST_F(IdeCommand, ABatchFallbackReadsAtMostSixFilesAtATimeInPathOrder) {
    connect_session(160, "s160");
    auto context = context_of("s160");
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) paths.push_back("/w/f" + std::to_string(i));
    auto fut = start(ic::batch_invoke_view_file_command(context, paths, 6));
    auto batch = next_call(160);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->request.at("command_id").as_string(), "kesto.common.commands.tooling.batchReadFiles");
    answer(160, batch->id, command_reply(R"({"code":0,"data":[]})"));
    std::size_t answered = 0;
    std::size_t most = 0;
    while (answered < paths.size()) {
        std::vector<HostCall> in_flight;
        while (auto call = next_call(160, in_flight.empty() ? 5000ms : 300ms)) in_flight.push_back(std::move(*call));
        ASSERT_FALSE(in_flight.empty()) << answered;
        EXPECT_LE(in_flight.size(), 6u);
        most = std::max(most, in_flight.size());
        for (auto it = in_flight.rbegin(); it != in_flight.rend(); ++it) {
            EXPECT_EQ(it->request.at("command_id").as_string(), "kesto.common.commands.tooling.readFile");
            auto args = bj::parse(it->request.at("args").at(0).as_string());
            const std::string path(args.at("filePath").as_string());
            answer(160, it->id, command_reply(R"({"code":0,"data":"text of )" + path + R"("})"));
        }
        answered += in_flight.size();
    }
    EXPECT_GT(most, 1u) << "the single reads ran one after another";
    auto entries = fut.get();
    ASSERT_EQ(entries.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(entries[i] && *entries[i]) << i;
        EXPECT_EQ(**entries[i], "text of " + paths[i]);
    }
}
