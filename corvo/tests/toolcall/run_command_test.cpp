// The run_command tool over the library's real IPC road to an IDE the test plays, with a clock that
// moves only when the tool sleeps: what reaches the IDE, the waiting modes, the failures, the sandbox
// outcome, and a command left running that the status check then finds finished.
#include "domain/toolcall/tool_registry.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/check_command_status.hpp"
#include "domain/toolcall/tools/run_command.hpp"

#include "ide_command/ide_host.hpp"
#include "telemetry_events/support.hpp"
#include "toolcall_test_support.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using namespace ide_test;

// Runs the command tools against scripted IDE replies and checks what they ask, how long they
// pause and what they return. play() and check() start a call, answer the commands arriving on a
// connection, and hand back the outcome with the calls and pauses. The clock records each pause
// and moves on at once, so a wait of minutes costs no real time and the pauses can be compared
// exactly. A case connects its session before it plays on it, under a connection number of its
// own. State kept between tools is read from the key-value store of the request.
class FakeClock final : public RunCommandClock {
public:
    // Time is the sum of the pauses so far. The work between two pauses takes none, which makes
    // each limit below a matter of adding up.
    std::chrono::milliseconds now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Finishes without suspending. The lock is released before the coroutine returns, so it is not
    // held while the tool goes on.
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(d.count());
            now_ += d;
        }
        co_return;
    }
    // A copy made under the lock, because the tool may be pausing on another thread than the one
    // that reads.
    std::vector<std::int64_t> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    std::vector<std::int64_t> sleeps_;
};

// The telemetry records sent while it lives, by event name.
class CapturedEvents {
public:
    CapturedEvents() {
        // Set before the sink, so a record is judged by a fixed privacy mode from the start and
        // not by whatever source was there.
        telemetry::set_privacy_mode_source(std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
        // The sink is shared by the whole process and holds a pointer to this object. Only one
        // capture can therefore be in use at a time, and a second would take over the records of
        // the first.
        telemetry::set_drelm_event_sink([this](telemetry::DrelmRoute, bj::object record) {
            std::lock_guard lock(mutex_);
            sent_.push_back(std::move(record));
        });
    }
    // The sink goes first, since it points into this object. The privacy source is put back to
    // none and not to an earlier one.
    ~CapturedEvents() {
        telemetry::set_drelm_event_sink({});
        telemetry::set_privacy_mode_source(nullptr);
    }
    // Gives copies of the payloads alone, in the order sent, so a caller reads "categories"
    // straight from an entry.
    std::vector<bj::object> named(std::string_view name) {
        std::lock_guard lock(mutex_);
        std::vector<bj::object> out;
        for (const auto& r : sent_)
            if (r.at("payload").at("name") == bj::value(bj::string_view(name.data(), name.size()))) out.push_back(r.at("payload").as_object());
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<bj::object> sent_;
};

// The first argument is itself a JSON text inside the request, so callers parse it again or
// compare it as a string.
std::string args_of(const HostCall& call) { return std::string(call.request.at("args").at(0).as_string()); }
std::string command_of(const HostCall& call) { return std::string(call.request.at("command_id").as_string()); }

// One call of the tool; the IDE answers each command with the next scripted reply.
struct Played {
    std::expected<bj::value, ToolcallError> outcome;
    std::vector<HostCall> calls;  // what reached the IDE, in order
    std::vector<std::int64_t> sleeps;
};

// Starts the tool and acts as the IDE until the call is done. The script has to match exactly: a
// command beyond it fails the test, and so does a reply left over, which makes the number of
// replies a check on the number of polls.
Played play(std::int64_t conn, std::shared_ptr<ToolcallContext> ctx, bj::value params,
            std::vector<std::string> replies, std::shared_ptr<ModelConfigReader> reader = nullptr) {
    // A new clock for each call, so times start at 0 and pauses do not add up over calls.
    auto clock = std::make_shared<FakeClock>();
    auto tool = std::make_shared<RunCommandTool>(build_tool_definition(ToolName::run_command).value(), clock, reader);
    auto fut = start(tool->call(ctx, "", std::move(params)));
    // A placeholder that the real outcome replaces below.
    Played out{std::unexpected(ToolcallError::system("not run")), {}, {}};
    std::size_t next = 0;
    // Measured in real time, because the fake clock stands still when the tool does not pause.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fut.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
        // A short wait, so that the loop soon looks again whether the tool has ended. A refused
        // command sends nothing and would otherwise hold the loop up.
        auto call = next_call(conn, 20ms);
        if (!call) continue;
        out.calls.push_back(*call);
        // The extra command is still answered, with an error, so that the tool is not left waiting
        // for a reply.
        if (next >= replies.size()) {
            ADD_FAILURE() << "unscripted command: " << args_of(*call);
            answer(conn, call->id, command_reply(R"({"code":4011,"errorMessage":"unscripted"})"));
            continue;
        }
        answer(conn, call->id, command_reply(replies[next++]));
    }
    out.outcome = fut.get();
    out.sleeps = clock->sleeps();
    EXPECT_EQ(next, replies.size()) << "replies left over";
    return out;
}

// Builds a fresh context with its own request. The tool call id matters: it is sent to the IDE as
// toolCallId and ends the names of the store keys that belong to this call, such as those ending
// in _tc-run.
std::shared_ptr<ToolcallContext> command_context(const std::string& session, std::shared_ptr<ToolcallServiceImpl> service,
                                                 std::shared_ptr<const model::CustomModel> model = nullptr,
                                                 std::string toolcall_id = "tc-run") {
    auto entity = std::make_shared<const ToolcallEntity>(
        new_toolcall_entity(toolcall_id, "run_command", ToolcallStatus::running, "{}", "{}", "", ""));
    return build_toolcall_context(entity, std::make_shared<chat::AgentContext>(context_of(session)), std::move(service),
                                  std::move(model), nullptr, nullptr, nullptr, 0);
}

std::shared_ptr<const model::CustomModel> model_with(auto set) {
    auto m = std::make_shared<model::CustomModel>();
    // Has to come before set(), which is handed the contents of the optional.
    m->extra_config.emplace();
    set(*m->extra_config);
    return m;
}

// Only this reply carries the process and terminal ids. The status replies below leave them out,
// so a result that shows 42 and 3 has kept them from the start.
const std::string started = R"({"code":0,"data":{"commandId":"cmd-1","terminalId":3,"pid":42,"status":"Running"}})";
const std::string exited = R"({"code":0,"data":{"commandId":"cmd-1","status":"Exited","exitCode":0,"stdout":"ok\n"}})";
const std::string running = R"({"code":0,"data":{"commandId":"cmd-1","status":"Running","stdout":"so far",)"
                            R"("terminalCursor":"c9"}})";

// The start reply, then the same status reply `polls` times.
std::vector<std::string> started_then(const std::string& status, int polls) {
    // The replies cover one more request than there are pauses between the polls, as the first
    // status request follows the start at once.
    std::vector<std::string> replies{started};
    replies.insert(replies.end(), polls, status);
    return replies;
}

// The pauses of a blocking call's first 1320 ms of status requests, then `later`.
std::vector<std::int64_t> quick_pauses_then(std::vector<std::int64_t> later) {
    // Ten pauses of 5 ms make 50, and the doubling ones from 10 to 640 add 1270. That is 17
    // pauses, after which the tool asks once a second.
    std::vector<std::int64_t> pauses(10, 5);
    pauses.insert(pauses.end(), {10, 20, 40, 80, 160, 320, 640});
    pauses.insert(pauses.end(), later.begin(), later.end());
    return pauses;
}

TEST(RunCommand, WhatTheIdeIsAskedAndHowLongTheToolWaits) {
    connect_session(801, "s801");
    auto service = test::make_service();
    // With this setting a call cannot block, whatever its parameters ask for.
    auto removed = model_with([](model::ModelExtraConfig& c) { c.run_command_remove_blocking = true; });
    // The cases differ in how the wait is chosen. A call that does not block pauses once, for its
    // wait held between 2000 and 10000 ms: 500 becomes 2000 and 60000 becomes 10000. When the
    // model removes blocking, a time-out of 900000 is held to 600000, and the command is handed
    // over with the reason "timeout".
    struct Case {
        std::string name;
        bj::object params;
        std::shared_ptr<const model::CustomModel> model;
        std::vector<std::string> polls;
        // A command with arguments is sent with isShell false, and one without as a shell line.
        // The blocking key appears only when the call gave it or the model overrides it;
        // is_blocking alone does not add it.
        std::string start_args;                // the IDE's arguments, without the sandbox folder keys
        std::vector<std::int64_t> sleeps;
        std::string status;                    // of the tool result
        std::string bg_reason;                 // "" for null
    } cases[] = {
        {"shell line, blocking by default",
         {{"command", "make test"}},
         nullptr,
         {exited},
         R"({"toolCallId":"tc-run","command":"make test","args":[],"isShell":true,"targetTerminal":null,"execEnv":"host",)"
         R"("sandboxConfigName":"","chatSessionId":"chat-1"})",
         {},
         "success",
         ""},
        {"blocking wins over is_blocking; a short wait is raised to 2000 ms",
         {{"command", "ls"}, {"args", bj::array{"-la"}}, {"cwd", "/w"}, {"blocking", false}, {"is_blocking", true},
          {"wait_ms_before_async", 500}},
         nullptr,
         {running},
         R"({"toolCallId":"tc-run","command":"ls","args":["-la"],"cwd":"/w","isShell":false,"targetTerminal":null,"execEnv":"host",)"
         R"("sandboxConfigName":"","blocking":false,"chatSessionId":"chat-1"})",
         {2000},
         "running",
         ""},
        {"a long wait is cut to 10000 ms",
         {{"command", "npm start"}, {"is_blocking", false}, {"wait_ms_before_async", 60000}},
         nullptr,
         {running},
         R"({"toolCallId":"tc-run","command":"npm start","args":[],"isShell":true,"targetTerminal":null,"execEnv":"host",)"
         R"("sandboxConfigName":"","chatSessionId":"chat-1"})",
         {10000},
         "running",
         ""},
        {"blocking removed by the model: false is sent and the time-out is capped",
         {{"command", "serve"}, {"blocking", true}, {"timeout", 900000}},
         removed,
         {running},
         R"({"toolCallId":"tc-run","command":"serve","args":[],"isShell":true,"targetTerminal":null,"execEnv":"host",)"
         R"("sandboxConfigName":"","blocking":false,"chatSessionId":"chat-1"})",
         {600000},
         "running",
         "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each case, since the terminal list checked below must hold this
        // command alone.
        auto ctx = command_context("s801", service, c.model);
        std::vector<std::string> replies{started};
        replies.insert(replies.end(), c.polls.begin(), c.polls.end());
        auto played = play(801, ctx, c.params, replies);
        ASSERT_TRUE(played.outcome) << played.outcome.error().display();
        ASSERT_EQ(played.calls.size(), 1 + c.polls.size());
        EXPECT_EQ(command_of(played.calls[0]), "kesto.common.commands.tooling.runCommandInTerminal");
        auto sent = bj::parse(args_of(played.calls[0])).as_object();
        // erase() may move another key into the gap, so the wanted text has the key order after
        // both removals, which need not be the order sent.
        sent.erase("sandboxStoragePath");
        sent.erase("sandboxLogDir");
        EXPECT_EQ(bj::serialize(sent), c.start_args);
        EXPECT_EQ(command_of(played.calls[1]), "kesto.common.commands.tooling.checkRunCommandStatus");
        EXPECT_EQ(args_of(played.calls[1]),
                  R"({"commandId":"cmd-1","outputCharacterCount":1000,"outputPriority":"bottom","chatSessionId":"chat-1"})");
        EXPECT_EQ(played.sleeps, c.sleeps);
        const auto& result = played.outcome->as_object();
        EXPECT_EQ(result.at("status"), bj::value(c.status));
        const auto& data = result.at("data").as_object();
        EXPECT_EQ(data.at("command_id"), "cmd-1");
        EXPECT_EQ(data.at("terminal_id"), 3);
        EXPECT_EQ(data.at("pid"), 42);
        // The mode when the store holds no key for it; a later case sets one.
        EXPECT_EQ(data.at("history_run_mode"), "manual");
        EXPECT_EQ(data.at("run_command_to_bg_reason"), c.bg_reason.empty() ? bj::value(nullptr) : bj::value(c.bg_reason));
        {
            // the terminal is listed for the prompt with the command's state
            std::lock_guard lock(ctx->request->kv_store->m);
            const auto& listed = ctx->request->kv_store->values.at("latest_available_terminals").as_array();
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].at("terminalId"), 3);
            // The terminal list has its own word for an ended command, "Exit", where the status
            // reply says "Exited".
            EXPECT_EQ(listed[0].at("status"), c.status == "running" ? "Running" : "Exit");
            EXPECT_EQ(listed[0].at("commandId"), "cmd-1");
        }
        if (c.status == "running") {
            EXPECT_EQ(data.at("stdout"), "so far");
            // the cursor is kept for the tools that type into the command
            std::lock_guard lock(ctx->request->kv_store->m);
            EXPECT_EQ(ctx->request->kv_store->values.at("command_terminal_cursor:cmd-1"), "c9");
        } else {
            EXPECT_EQ(data.at("exit_code"), 0);
            EXPECT_EQ(data.at("stdout"), "ok\n");
        }
    }
}

TEST(RunCommand, PollsUntilTheCommandEndsOrTheLimitsRunOut) {
    connect_session(802, "s802");
    auto service = test::make_service();
    const std::string not_found_status = R"({"code":0,"data":{"commandId":"cmd-1","status":"CommandIdNotFound"}})";
    const std::string unknown_id = R"({"code":4009,"errorMessage":"no such command"})";

    // A command that ends at once is seen ended within a few tens of milliseconds.
    auto quick = play(802, command_context("s802", service), bj::object{{"command", "true"}},
                      {started, running, running, exited});
    ASSERT_TRUE(quick.outcome);
    EXPECT_EQ(quick.sleeps, (std::vector<std::int64_t>{5, 5}));
    EXPECT_EQ(quick.outcome->at("data").at("status"), "Exited");

    // An unknown command id keeps the blocking call polling, soon at first and then every second, up
    // to the longest blocking time.
    auto short_block = model_with([](model::ModelExtraConfig& c) { c.run_command_max_blocking_ms = model::Uint128{3000}; });
    // The limit is looked at after a pause: 1320 and 1000 make 2320, still under 3000, and one
    // more pause makes 3320. That is 19 pauses and 20 status requests.
    auto limited = play(802, command_context("s802", service, short_block), bj::object{{"command", "x"}},
                        started_then(not_found_status, 20));
    ASSERT_TRUE(limited.outcome);
    EXPECT_EQ(limited.sleeps, quick_pauses_then({1000, 1000}));
    // The unknown id is passed on as the command's status, and the tool result still counts as a
    // success.
    EXPECT_EQ(limited.outcome->at("data").at("status"), "CommandIdNotFound");
    EXPECT_EQ(limited.outcome->at("status"), "success");

    // The IDE not knowing the command for more than 10 s fails the call.
    auto waited = play(802, command_context("s802", service), bj::object{{"command", "x"}}, started_then(unknown_id, 27));
    ASSERT_FALSE(waited.outcome);
    EXPECT_EQ(waited.outcome.error().display(), "invalid command: command x  wait too long, cost: 10320ms");

    // While the IDE installs PowerShell the call keeps polling, with no time limit.
    std::vector<std::string> installing{started};
    // Fourteen install replies lead to fourteen pauses, and then the command is found ended.
    for (int i = 0; i < 14; ++i) installing.push_back(R"({"code":5008,"errorMessage":"x"})");
    installing.push_back(exited);
    // Created only now, so that no record of the earlier calls is counted.
    CapturedEvents events;
    auto listed = command_context("s802", service);
    // The list is given as JSON text here, while the tool leaves an array behind, so both forms
    // have to be readable. Terminal 3 is already in it: its entry must be replaced and not
    // doubled, and terminal 7 must stay as it is but for the added null fields.
    listed->request->kv_store->values["latest_available_terminals"] =
        R"([{"terminalId":7,"status":"Running","cwd":"/a","shellType":"zsh"},)"
        R"({"terminalId":3,"status":"Running","cwd":"/old","shellType":"zsh"}])";
    auto patient = play(802, listed, bj::object{{"command", "x"}}, installing);
    EXPECT_EQ(json::to_text(listed->request->kv_store->values.at("latest_available_terminals")),
              R"([{"terminalId":7,"status":"Running","command":null,"commandId":null,"cwd":"/a","shellType":"zsh"},)"
              R"({"terminalId":3,"status":"Exit","command":null,"commandId":"cmd-1","cwd":"","shellType":""}])");
    auto custom = events.named("kesto_corvo_toolcall_custom_event");
    // One event for the whole installation, not one for each of the fourteen replies.
    ASSERT_EQ(custom.size(), 1u);
    EXPECT_EQ(custom[0].at("categories").at("name"), "runcommandinstallpowershell");
    ASSERT_TRUE(patient.outcome) << patient.outcome.error().display();
    EXPECT_EQ(patient.sleeps.size(), 14u);
    EXPECT_EQ(patient.outcome->at("data").at("status"), "Exited");

    // A non-blocking call whose status request fails keeps what the start reply said.
    auto lost = play(802, command_context("s802", service), bj::object{{"command", "x"}, {"blocking", false}},
                     {started, R"({"code":4011,"errorMessage":"oops"})"});
    ASSERT_TRUE(lost.outcome);
    const auto& data = lost.outcome->at("data").as_object();
    // The status is not taken over from the start reply, which said Running, and the output is
    // null because none was ever read.
    EXPECT_EQ(data.at("status"), "Init");
    EXPECT_EQ(data.at("stdout"), nullptr);
    EXPECT_EQ(data.at("command_id"), "cmd-1");
    EXPECT_EQ(data.at("pid"), 42);
    EXPECT_EQ(data.at("terminal_id"), 3);
}

TEST(RunCommand, RefusedCommandsAndIdeFailures) {
    connect_session(803, "s803");
    auto service = test::make_service();
    // compared with `command` alone, arguments or not
    auto refused = play(803, command_context("s803", service),
                        bj::object{{"command", "rm -rf /"}, {"args", bj::array{"--no-preserve-root"}}}, {});
    ASSERT_FALSE(refused.outcome);
    EXPECT_EQ(refused.outcome.error().display(),
              "invalid command: The `rm -rf /` command may cause harmful effects. You are not allowed to execute it; "
              "please choose a safer command.");
    EXPECT_TRUE(refused.calls.empty());

    // Without "command" the parameters are refused, and again nothing is sent.
    auto bad = play(803, command_context("s803", service), bj::object{{"args", bj::array{}}}, {});
    ASSERT_FALSE(bad.outcome);
    EXPECT_EQ(bad.outcome.error().kind, ToolcallError::Kind::InvalidParams);

    // The error names the command with its arguments joined on. Only the head of the text is
    // compared, and the cause behind it is left open.
    auto failed = play(803, command_context("s803", service), bj::object{{"command", "ls"}, {"args", bj::array{"-a"}}},
                       {R"({"code":4007,"errorMessage":"x"})"});
    ASSERT_FALSE(failed.outcome);
    EXPECT_EQ(failed.outcome.error().kind, ToolcallError::Kind::CommandError);
    EXPECT_TRUE(failed.outcome.error().display().starts_with("command error: Execute command `ls -a` failed, the err is: "))
        << failed.outcome.error().display();
}

TEST(RunCommand, SandboxMarkersAskForARetryAndLeaveTheRestrictionForTheNextCall) {
    // The restricted type is read from the "Not allow" phrases: a network one gives "network", a
    // file and a network one together give "file_and_network", and none gives "unknown". When an
    // init failure is reported too, it wins over the hit, and the type is "none".
    struct Case {
        std::string output;
        SandboxErrorType type;
        std::string restricted;
    } cases[] = {
        {"x\nNot allow udp network access: 1.2.3.4\nVEMO Sandbox Error: hit restricted\n", SandboxErrorType::HitRestricted,
         "network"},
        {"VEMO Sandbox Error: hit restricted Not allow operate files: /a Not allow tcp network access: h",
         SandboxErrorType::HitRestricted, "file_and_network"},
        {"VEMO Sandbox Error: hit restricted", SandboxErrorType::HitRestricted, "unknown"},
        {"VEMO Sandbox Error: hit restricted\nVEMO Sandbox Error: init failed", SandboxErrorType::InitFailed, "none"},
        {"all fine", SandboxErrorType::None, "none"},
    };
    for (const auto& c : cases) {
        auto o = analyse_sandbox_output(c.output);
        EXPECT_EQ(o.type, c.type) << c.output;
        EXPECT_EQ(o.restricted_type, c.restricted) << c.output;
    }
    // The log is bounded: from a text of more than 1000 characters with the marker in the middle,
    // 200 are kept.
    std::string long_tail = std::string(500, 'a') + "VEMO Sandbox Error: process crashed" + std::string(500, 'b');
    EXPECT_EQ(analyse_sandbox_output(long_tail).internal_error_log->size(), 200u);
    // The log starts at the marker, so the 50 characters before it are left out.
    EXPECT_EQ(analyse_sandbox_output(std::string(50, 'a') + "VEMO Sandbox Error: sdk crash with code")
                  .internal_error_log,
              "VEMO Sandbox Error: sdk crash with code");

    connect_session(804, "s804");
    auto service = test::make_service();
    CapturedEvents events;
    // The same reply serves both runs below, so a difference between them comes from the sandbox
    // key alone.
    const std::string denied =
        R"({"code":0,"data":{"commandId":"cmd-1","status":"Exited","exitCode":1,)"
        R"("stdout":"VEMO Sandbox Error: hit restricted\nNot allow udp network access: 8.8.8.8"}})";
    // The second run gets the marker in its output without having been in the sandbox. It must
    // neither ask for a retry nor leave a restriction behind.
    for (bool sandboxed : {true, false}) {
        auto ctx = command_context("s804", service);
        {
            std::lock_guard lock(ctx->request->kv_store->m);
            if (sandboxed) ctx->request->kv_store->values["toolcall_run_command_in_sandbox_tc-run"] = "1";
            // the policy's key of this call, else its bare key
            ctx->request->kv_store->values[sandboxed ? "toolcall_history_run_mode_tc-run" : "toolcall_history_run_mode_"] =
                "auto";
        }
        auto played = play(804, ctx, bj::object{{"command", "curl"}}, {started, denied});
        ASSERT_TRUE(played.outcome);
        EXPECT_EQ(bj::parse(args_of(played.calls[0])).at("execEnv"), sandboxed ? "sandbox" : "host");
        EXPECT_EQ(played.outcome->at("data").at("history_run_mode"), "auto");
        std::lock_guard lock(ctx->request->kv_store->m);
        const auto& kv = ctx->request->kv_store->values;
        // The keys are used up by the call, so a later one cannot pick up this call's sandbox
        // choice or run mode.
        EXPECT_FALSE(kv.contains("toolcall_run_command_in_sandbox_tc-run"));
        EXPECT_FALSE(kv.contains("toolcall_history_run_mode_tc-run"));
        EXPECT_FALSE(kv.contains("toolcall_history_run_mode_"));
        if (sandboxed) {
            // The command did run and exited with 1; the interrupt is added to that result and
            // does not turn it into an error.
            EXPECT_EQ(played.outcome->at("interrupt"), (bj::object{{"RetryManualConfirm", bj::object{}}}));
            // Stored under the call's id, as a retry of the same call would look for it.
            EXPECT_EQ(kv.at("last_hit_restricted_type_tc-run"), "network");
        } else {
            EXPECT_EQ(played.outcome->at("interrupt"), nullptr);
            EXPECT_FALSE(kv.contains("last_hit_restricted_type_tc-run"));
        }
    }
    // Flags and the exit code are sent as strings in the event, so they can be joined as they are:
    // status, hit, restricted type, run mode, exit code. The host run reports no hit although its
    // output holds the marker.
    std::vector<std::string> reported;
    for (const auto& payload : events.named("kesto_corvo_tool_run_command_result")) {
        const auto& c = payload.at("categories").as_object();
        reported.push_back(std::string(c.at("status").as_string()) + " " + std::string(c.at("hit_restricted_sandbox").as_string()) +
                           " " + std::string(c.at("hit_restricted_type").as_string()) + " " +
                           std::string(c.at("now_run_mode").as_string()) + " " + std::string(c.at("exit_code").as_string()));
    }
    EXPECT_EQ(reported, (std::vector<std::string>{"Exited true network auto 1", "Exited false none auto 1"}));
}

// The model's background switch, on for every model.
class SwitchOn final : public ModelConfigView {
public:
    // No prompt of the model's own, so the tool's built-in one is not replaced.
    std::optional<ToolPrompt> tool_prompt(const model::CustomModel&, const ToolPromptSelection&, ToolName) const override {
        return std::nullopt;
    }
    // Answers true whatever flag is asked for and ignores the given default, so the cases using it
    // have the model's switches all on.
    std::optional<bool> model_flag(const chat::AgentContext&, std::string_view, bool) const override { return true; }
};
class SwitchOnReader final : public ModelConfigReader {
public:
    boost::asio::awaitable<std::shared_ptr<const ModelConfigView>> read() override {
        co_return std::make_shared<SwitchOn>();
    }
};

TEST(RunCommand, AnInteractiveCommandIsLeftRunningWhenTheModelCanTypeIntoIt) {
    connect_session(807, "s807");
    auto service = test::make_service();
    // Sets nothing, so the usual limits hold and a call that ends early does so because of the
    // prompt.
    auto plain_model = model_with([](model::ModelExtraConfig&) {});
    // A short limit keeps the run without send_to_command to a few replies.
    auto short_block = model_with([](model::ModelExtraConfig& c) { c.run_command_max_blocking_ms = model::Uint128{2000}; });
    const std::string prompt = R"({"code":0,"data":{"commandId":"cmd-1","status":"Running","stdout":"Ok to proceed? (y) "}})";
    const std::string alternate =
        R"({"code":0,"data":{"commandId":"cmd-1","status":"Running","stdout":"","terminalMode":"alternate"}})";
    // The tool names in the state decide whether the model could type into the command. Without
    // them the reader's switch alone must not be enough.
    auto with_send = [&](bool offered) {
        auto ctx = command_context("s807", service, offered ? plain_model : short_block);
        if (offered) ctx->state->tool_names = {ToolName::run_command, ToolName::send_to_command};
        return ctx;
    };
    auto reader = std::make_shared<SwitchOnReader>();

    // the same prompt for more than 3 s
    auto asked = play(807, with_send(true), bj::object{{"command", "npx create-app"}}, started_then(prompt, 20), reader);
    ASSERT_TRUE(asked.outcome);
    EXPECT_EQ(asked.sleeps, quick_pauses_then({1000, 1000}));
    EXPECT_EQ(asked.outcome->at("status"), "running");
    EXPECT_EQ(asked.outcome->at("data").at("run_command_to_bg_reason"), "interactive_command");

    // a full-screen program is seen at once
    auto screen = play(807, with_send(true), bj::object{{"command", "vim"}}, {started, alternate}, reader);
    ASSERT_TRUE(screen.outcome);
    EXPECT_TRUE(screen.sleeps.empty());
    EXPECT_EQ(screen.outcome->at("data").at("run_command_to_bg_reason"), "interactive_command");

    // without send_to_command the call waits up to the longest blocking time
    auto waited = play(807, with_send(false), bj::object{{"command", "npx create-app"}}, started_then(prompt, 19), reader);
    ASSERT_TRUE(waited.outcome);
    EXPECT_EQ(waited.sleeps, quick_pauses_then({1000}));
    EXPECT_EQ(waited.outcome->at("data").at("run_command_to_bg_reason"), nullptr);
    EXPECT_EQ(waited.outcome->at("status"), "running");
}

TEST(RunCommand, InteractivePrompts) {
    // Blanks and breaks after a closing colon do not matter, but text after it does: "done: ok" is
    // no prompt. A known phrase, such as the question to proceed or the hint on how to quit, is
    // enough without one. The diamond sign counts only with two blanks behind it.
    struct Case {
        std::string output;
        bool prompt;
    } cases[] = {
        {"Project name:  \n", true},
        {"Need to install the following packages:\nOk to proceed? (y) ", true},
        {"Press ^C at any time to quit.\npackage name: (app) x", true},
        {"  press h to show help, press q to quit\n", true},
        {"\xE2\x97\x86  Which template?:\n  > react\n", true},
        {"\xE2\x97\x86 one blank only:\n  > react\n", false},
        {"compiling 3/10\n", false},
        {"done: ok", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_interactive_prompt(c.output), c.prompt) << c.output;
}

TEST(RunCommand, SafeDeleteRefusalsAreRead) {
    // The refusal is spread over three lines: the command and shell, then the path and kind of
    // list, then the list itself. The list stays one string with its colons and is not split.
    const std::string denied = "Execute 'rm -rf build' via zsh: operation not permitted\n"
                               "Refuse to delete or operate '/etc': path in denylist\n"
                               "Not allowed to delete or operate files under these paths and their subdirectories: '/etc:/usr'\n";
    auto d = find_safe_delete_refusal(denied);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->command, "rm -rf build");
    EXPECT_EQ(d->shell, "zsh");
    EXPECT_EQ(d->path, "/etc");
    EXPECT_EQ(d->list_mode, "denylist");
    EXPECT_EQ(d->list, "/etc:/usr");

    // An allowlist is worded differently on both later lines, so each wording has to be recognised
    // by itself.
    auto a = find_safe_delete_refusal("Execute 'rm x' via bash: operation not permitted\n"
                                      "Refuse to delete or operate '/x': path not in allowlist\n"
                                      "Only allowed to delete or operate files under these paths and their "
                                      "subdirectories: '/w'\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->list_mode, "allowlist");
    EXPECT_EQ(a->list, "/w");

    // The first line alone makes a refusal and leaves the path and list mode empty. Without it, as
    // in the last check, the path line does not count.
    auto bare = find_safe_delete_refusal("Execute 'rm x' via bash: operation not permitted");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->path);
    EXPECT_FALSE(bare->list_mode);
    EXPECT_FALSE(find_safe_delete_refusal("Refuse to delete or operate '/x': path in denylist"));
}

TEST(RunCommand, ASkippedCallShowsTheSkipNote) {
    RunCommandTool tool(build_tool_definition(ToolName::run_command).value());
    // The session is not connected, because wording a skipped result sends nothing to the IDE.
    auto ctx = command_context("s805", test::make_service());
    auto text = test::run(tool.format_result(ctx, bj::object{}, make_toolcall_result(ToolcallStatus::skipped)));
    EXPECT_EQ(text, run_command_skipped_note);
    EXPECT_EQ(tool_registry().value()->find("RunCommand"), tool_registry().value()->find("run_command"));
    // Needed beside the comparison above, which would also hold if neither name were found.
    EXPECT_TRUE(tool_registry().value()->find("RunCommand"));
}

// A turn runs a command that goes on in its terminal; the status check later finds it by the tool
// call's id and answers the finished command's result.
TEST(RunCommand, ACommandLeftRunningIsFoundFinishedByTheStatusCheck) {
    connect_session(806, "s806");
    // The link between the two halves: the run writes the command's id here and the status check
    // reads it. Both get it through the same service.
    auto memory = std::make_shared<RememberedCommands>();
    auto service = test::make_service(std::make_shared<UnavailableApplyOperations>(),
                                      std::make_shared<snapshot::UnavailableAgentSnapshotService>(), memory);
    auto clock = std::make_shared<FakeClock>();
    auto tool = std::make_shared<RunCommandTool>(build_tool_definition(ToolName::run_command).value(), clock);
    // Built from this very tool, so the turn runs the one that has the fake clock.
    auto collect = service->get_tool_collect_by_tools({tool}).value();

    RunToolInput input;
    input.collect = collect;
    input.request = std::make_shared<const chat::AgentContext>(context_of("s806"));
    input.tool_name = "run_command";
    input.toolcall_id = "tc-bg";
    input.params = bj::object{{"command", "npm run build"}, {"blocking", false}};
    input.map = std::make_shared<ToolcallMap>();
    auto fut = start(run_tool(std::move(input)));
    // The start, then the single status request of a call that does not block. The replies are
    // given by hand because the turn is started through run_tool() and not through play().
    for (const auto& reply : {started, running}) {
        auto call = next_call(806);
        ASSERT_TRUE(call);
        answer(806, call->id, command_reply(reply));
    }
    auto entity = fut.get();
    EXPECT_EQ(entity.status, ToolcallStatus::running);
    // Remembered by the chat and the tool call id. The entity's result is printed on failure, as
    // it shows whether an id came back at all.
    EXPECT_EQ(memory->command_id_of(context_of("s806"), "tc-bg"), "cmd-1") << entity.result;

    const auto asking = context_of("s806");  // outlives the call, which holds it by reference
    // Only the tool call id is given, so the command id in the request below must come from the
    // memory.
    auto check = start(service->check_result(asking, "tc-bg"));
    auto call = next_call(806);
    ASSERT_TRUE(call);
    // The same window that the tool itself asks for when it polls.
    EXPECT_EQ(args_of(*call),
              R"({"commandId":"cmd-1","outputCharacterCount":1000,"outputPriority":"bottom","chatSessionId":"chat-1"})");
    answer(806, call->id, command_reply(exited));
    auto outcome = check.get();
    EXPECT_EQ(outcome.status, ToolcallStatus::success);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->at("data").at("status"), "Exited");
    EXPECT_EQ(outcome.result->at("data").at("exit_code"), 0);

    // another chat does not see the command
    auto elsewhere = context_of("s806");
    elsewhere.chat_session_id = "chat-2";
    // No IDE reply is lined up for this call. It must end by itself, as still running and without
    // a result, and not as an error.
    auto other = test::run(service->check_result(elsewhere, "tc-bg"));
    EXPECT_EQ(other.status, ToolcallStatus::running);
    EXPECT_FALSE(other.result);
}

// One status check; the IDE answers with the scripted reply.
Played check(std::int64_t conn, std::shared_ptr<ToolcallContext> ctx, bj::value params, std::string reply) {
    // Differs from play() in that a status check sends a single command, so one reply is enough
    // and no loop is needed.
    auto clock = std::make_shared<FakeClock>();
    auto tool = std::make_shared<CheckCommandStatusTool>(build_tool_definition(ToolName::check_command_status).value(), clock);
    auto fut = start(tool->call(ctx, "", std::move(params)));
    Played out{std::unexpected(ToolcallError::system("not run")), {}, {}};
    // If nothing arrives, the call is recorded as having sent nothing and its outcome is still
    // collected.
    auto call = next_call(conn, 10s);
    if (call) {
        out.calls.push_back(*call);
        answer(conn, call->id, command_reply(reply));
    }
    out.outcome = fut.get();
    out.sleeps = clock->sleeps();
    return out;
}

TEST(CheckCommandStatus, TheWaitIsBoundedAndTheOutputWindowedAndKeptOutOfTheRecord) {
    connect_session(811, "s811");
    auto service = test::make_service();
    // 3008 characters with a different start and end, so it can be seen which end a window was
    // taken from.
    std::string long_output(3000, 'x');
    long_output = "head" + long_output + "tail";
    const std::string reply = R"({"code":0,"data":{"commandId":"cmd-1","terminalId":3,"status":"Running","stdout":")" +
                              long_output + R"(","terminalCursor":"c5"}})";
    const std::string cut = "(some characters truncated)...\n";
    // The last case takes from the top: skipping 2 of "head" leaves "ad", and four of the x's fill
    // the window of 6. Both markers are added outside that count. The other cases name no priority
    // and get the end of the output.
    struct Case {
        std::string params;
        std::vector<std::int64_t> sleeps;
        std::string output;
    } cases[] = {
        // A wait past the bound is held to 60 s; none asked, none slept.
        {R"({"command_id":"cmd-1","wait_ms_before_check":900000})", {60000}, cut + long_output.substr(long_output.size() - 2000)},
        // The model's window is held to the model's output limit (2000 by default).
        {R"({"command_id":"cmd-1","wait_ms_before_check":1500,"output_character_count":5000})", {1500},
         cut + long_output.substr(long_output.size() - 2000)},
        {R"({"command_id":"cmd-1","output_character_count":500})", {}, cut + long_output.substr(long_output.size() - 500)},
        {R"({"command_id":"cmd-1","output_character_count":6,"output_priority":"top","skip_character_count":2})", {},
         "(some characters skipped)...\nadxxxx\n...(some characters truncated)"},
    };
    for (const auto& c : cases) {
        // A new context each time, so the cursor found below was stored by this check and not by
        // the one before.
        auto ctx = command_context("s811", service);
        auto out = check(811, ctx, bj::parse(c.params), reply);
        ASSERT_TRUE(out.outcome) << c.params << " " << out.outcome.error().display();
        EXPECT_EQ(out.sleeps, c.sleeps) << c.params;
        ASSERT_EQ(out.calls.size(), 1u);
        // The window is applied to the reply on this side: the IDE sends all 3008 characters in
        // each case.
        auto asked = bj::parse(args_of(out.calls[0]));
        EXPECT_EQ(asked.at("commandId"), "cmd-1");
        EXPECT_EQ(out.outcome->at("data").at("stdout"), bj::value(c.output)) << c.params;
        std::lock_guard lock(ctx->request->kv_store->m);
        EXPECT_EQ(ctx->request->kv_store->values.at("command_terminal_cursor:cmd-1"), "c5");
    }
    auto tool = std::make_shared<CheckCommandStatusTool>(build_tool_definition(ToolName::check_command_status).value());
    // The output goes to the model through the result, but the form that is stored keeps only an
    // empty object as its data.
    auto stored = test::run(tool->result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt,
                                                                   bj::parse(R"({"stdout":"secret output"})"))));
    EXPECT_EQ(stored.at("data"), bj::object());

    // A single check reports an unknown command at once, unlike the blocking call, which goes on
    // asking for over 10 s on the same reply.
    auto failed = check(811, command_context("s811", service), bj::parse(R"({"command_id":"cmd-9"})"),
                        R"({"code":4009,"errorMessage":"gone"})");
    ASSERT_FALSE(failed.outcome);
    EXPECT_EQ(failed.outcome.error().display(),
              "command error: Check command(command_id=cmd-9) failed., the err is: Command is not found.");
}

}  // namespace
}  // namespace corvo::toolcall
