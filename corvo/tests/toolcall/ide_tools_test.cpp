// What reaches the IDE: the command status check, stopping a command, and listing MCP tools, over
// the library's real IPC road to an IDE the test plays. Also the MCP filtering, cap and clipping,
// the diagnostics tool and the file edit tools over fakes.
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/toolcall/mcp_service.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/file_change_lock.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"

#include "ide_command/ide_host.hpp"
#include "toolcall_test_support.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using namespace ide_test;

// The arguments are one JSON text inside the args array, returned here without parsing. The
// comparisons below therefore fix the order of the fields as well as their values.
std::string args_of(const HostCall& call) { return std::string(call.request.at("args").at(0).as_string()); }

// Drives the service directly, without a tool: the lookup of a remembered command, the question
// sent to the IDE, and the mapping of its answer to a tool-call status.
TEST(CheckResult, RememberedCommandsAreAskedForTheirStatus) {
    connect_session(701, "s701");
    auto context = context_of("s701");
    // The service shares this memory, so what the test remembers here is what check_result finds.
    // The entry is looked up by chat session and tool-call id and leads to the IDE's command id:
    // chat-1 and tc1 give cmd-7.
    auto memory = std::make_shared<RememberedCommands>();
    memory->remember("chat-1", "tc1", "cmd-7");
    auto service = test::make_service(std::make_shared<UnavailableApplyOperations>(),
                                      std::make_shared<snapshot::UnavailableAgentSnapshotService>(), memory);

    // tc0 was not remembered, so there is no command to ask about: the status stays running, there
    // is no result, and nothing is sent.
    auto none = ide_test::run(service->check_result(context, "tc0"));
    EXPECT_FALSE(none.result);
    EXPECT_EQ(none.status, ToolcallStatus::running);
    EXPECT_TRUE(nothing_written(701, 200ms));

    // An empty text marks a row whose result is an object; otherwise the result is that plain
    // text. A code from the IDE, as in the last row, ends as the status failed, not as an
    // exception.
    struct Case {
        bj::value reply;
        ToolcallStatus status;
        std::string text;
    } cases[] = {
        {command_reply(R"({"code":0,"data":{"status":"Running","commandId":"cmd-7","stdout":"a"}})"),
         ToolcallStatus::running, ""},
        {command_reply(R"({"code":0,"data":{"status":"Exited","exitCode":0,"terminalId":2}})"), ToolcallStatus::success, ""},
        {command_reply(R"({"code":4009,"errorMessage":"gone"})"), ToolcallStatus::failed,
         "Check command status failed with unexpected error: Command is not found."},
    };
    for (const auto& c : cases) {
        auto fut = start(service->check_result(context, "tc1"));
        auto call = next_call(701);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->request.at("command_id"), "kesto.common.commands.tooling.checkRunCommandStatus");
        // The check asks for a limited piece of the output, 1000 characters with priority on the
        // bottom, and waits at most 5 seconds for the reply.
        EXPECT_EQ(args_of(*call),
                  R"({"commandId":"cmd-7","outputCharacterCount":1000,"outputPriority":"bottom","chatSessionId":"chat-1"})");
        EXPECT_EQ(call->request.at("timeout_ms"), 5000);
        answer(701, call->id, c.reply);
        auto out = fut.get();
        EXPECT_EQ(out.status, c.status);
        // Unlike the tc0 case, a command that is still running does have a result, so the caller
        // can show its state so far.
        ASSERT_TRUE(out.result);
        if (!c.text.empty()) {
            EXPECT_EQ(*out.result, bj::value(c.text));
        } else {
            // This status tells that the check itself worked, not how the command is doing: it is
            // success even in the Running row, whose tool-call status is running.
            EXPECT_EQ(out.result->at("status"), "success");
            // The key is there even when the reply has no terminalId, as in the Running row.
            EXPECT_TRUE(out.result->at("data").as_object().contains("terminal_id"));
        }
    }
}

// Takes the service from the test, so that the fakes given to make_service are the ones the tool
// reaches through the context.
std::shared_ptr<ToolcallContext> context_for(const std::string& session, std::shared_ptr<ToolcallServiceImpl> service) {
    auto entity = std::make_shared<const ToolcallEntity>(
        new_toolcall_entity("t1", "stop_command", ToolcallStatus::running, "{}", "{}", "", ""));
    return build_toolcall_context(entity, std::make_shared<chat::AgentContext>(context_of(session)), std::move(service),
                                  nullptr, nullptr, nullptr, nullptr, 0);
}

TEST(StopCommand, KillsThroughTheIdeAndMapsItsFailures) {
    connect_session(702, "s702");
    StopCommandTool tool(build_tool_definition(ToolName::stop_command).value());
    auto ctx = context_for("s702", test::make_service());

    // command_id is required; without it the call fails before any command goes out.
    auto bad = ide_test::run(tool.call(ctx, "", bj::object{}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ToolcallError::Kind::InvalidParams);
    EXPECT_TRUE(nothing_written(702, 200ms));

    auto fut = start(tool.call(ctx, "", bj::object{{"command_id", "c1"}}));
    auto call = next_call(702);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.at("command_id"), "kesto.common.commands.tooling.killTerminalRunningCommand");
    EXPECT_EQ(args_of(*call), R"({"commandId":"c1","chatSessionId":"chat-1"})");
    // Killing gets 10 seconds, twice the time allowed for a status check.
    EXPECT_EQ(call->request.at("timeout_ms"), 10000);
    // A reply with code 0 and no data is enough for success.
    answer(702, call->id, command_reply(R"({"code":0})"));
    auto ok = fut.get();
    ASSERT_TRUE(ok);
    // The whole encoded result is pinned: absent parts are written as null and the fields keep
    // this order.
    EXPECT_EQ(json::to_text(*ok), R"({"status":"success","error_message":"","data":null,"render":null,)"
                                  R"("is_truncated":null,"interrupt":null,"images":null})");

    // When the IDE answers with a code, the call completes with a failed result. The message is
    // the standard text for 4009, and the IDE's own text, no, is not passed on.
    fut = start(tool.call(ctx, "", bj::object{{"command_id", "c2"}}));
    call = next_call(702);
    answer(702, call->id, command_reply(R"({"code":4009,"errorMessage":"no"})"));
    auto refused = fut.get();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at("status"), "failed");
    EXPECT_EQ(refused->at("error_message"), "Command is not found.");

    // An error at the protocol level is different from a coded reply: no command result came back,
    // so the call itself fails with a CommandError.
    fut = start(tool.call(ctx, "", bj::object{{"command_id", "c3"}}));
    call = next_call(702);
    answer_error(702, call->id, -32000, "boom");
    auto failed = fut.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ToolcallError::Kind::CommandError);
    // Only the beginnings of the telemetry code and the message are checked. The command id in the
    // message tells which stop request failed.
    EXPECT_TRUE(failed.error().telemetry_code().starts_with("CommandError_IDECommandError_"));
    EXPECT_TRUE(failed.error().display().starts_with("command error: Stop command(command_id=c3) failed., the err is: "))
        << failed.error().display();
}

// ---- MCP ----

class TestTurn final : public McpTurn {
public:
    // The public members below are the test's controls: the overrides read them when called, so
    // they have to be set before the listing or clipping starts. The session matters only to tests
    // that reach an IDE; others pass a name that was not connected.
    explicit TestTurn(std::string session) : context_(context_of(session)) {}
    chat::AgentContext context_;
    std::shared_ptr<const model::CustomModel> model = std::make_shared<model::CustomModel>();
    // Setting this leaves the cap as the only limit, since a decoupled model's tools are not
    // clipped.
    bool decoupled = false;
    AgentMcpConfig config;
    // While this is empty, dynamic_config below fails, which is how a test gets the limits that
    // hold without a configuration.
    std::optional<dynamic_config::DynamicConfigAiFeatures> features;

    const chat::AgentContext& agent_context() const override { return context_; }
    std::shared_ptr<const model::CustomModel> model_info() const override { return model; }
    bool is_model_decoupled() const override { return decoupled; }
    McpSelectionMode agent_mcp_selection_mode() const override { return config.mode; }
    // Gives the configuration only in listed_only mode, while agent_mcp_config gives it in both
    // modes.
    std::optional<AgentMcpConfig> listed_agent_mcp_config() const override {
        if (config.mode == McpSelectionMode::listed_only) return config;
        return std::nullopt;
    }
    AgentMcpConfig agent_mcp_config() const override { return config; }
    // Reports a missing configuration as an RPC failure, the kind of error an unreachable IDE
    // would give, and otherwise wraps the chosen features in otherwise default data.
    boost::asio::awaitable<std::expected<dynamic_config::DynamicConfigData, ide_command::IdeCommandInvokeError>>
    dynamic_config() const override {
        if (!features) co_return std::unexpected(ide_command::IdeCommandInvokeError::rpc("no config"));
        dynamic_config::DynamicConfigData d;
        d.kesto_app.ai_features = features;
        co_return d;
    }
};

// Makes a server without a manifest whose tools are named t0, t1 and so on; server("a", 3) has t0
// to t2. description is the length of each tool's description, which makes a tool heavy for the
// token budget tests.
AgentExtension server(std::string id, int tools, std::size_t description = 0) {
    AgentExtension s{id, "L" + id, std::nullopt, {}};
    for (int i = 0; i < tools; ++i)
        s.tools.push_back({"t" + std::to_string(i), std::string(description, 'd'), bj::object{}});
    return s;
}

// Adds up the tools over the servers, because the limits apply to the whole list and not to one
// server.
std::size_t tool_count(const std::vector<AgentExtension>& servers) {
    std::size_t n = 0;
    for (const auto& s : servers) n += s.tools.size();
    return n;
}

TEST(McpListing, TheRequestFollowsTheAgentAndTheAnswerIsFiltered) {
    connect_session(703, "s703");
    McpServiceImpl mcp;
    TestTurn turn("s703");
    // Each entry is a server id, the tools to leave out, and whether the whole server is excluded.
    // Here a loses t1, b goes entirely and c loses t0.
    turn.config = {McpSelectionMode::listed_only, {{"a", {"t1"}, false}, {"b", {}, true}, {"c", {"t0"}, false}}};
    auto fut = start(mcp.list_mcp_tools(turn));
    auto call = next_call(703);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.at("command_id"), "kesto.common.commands.tooling.getAllAgentExtensions");
    // b is excluded as a whole and is not asked for. Excluded tools do not appear in the request;
    // they are filtered out of the answer.
    EXPECT_EQ(args_of(*call), R"({"whiteList":["a","c"],"timeout":3000,"chatSessionId":"chat-1"})");
    // The reply also has d, which was not asked for and has no tools, to show that the answer is
    // filtered and not taken as it comes.
    bj::array reply{json::encode(server("a", 3)), json::encode(server("c", 1)), json::encode(server("d", 0))};
    answer(703, call->id, command_reply(R"({"code":0,"data":)" + json::to_text(reply) + "}"));
    auto listed = fut.get();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);  // c lost its only tool, d had none
    EXPECT_EQ(listed->at(0).id, "a");
    // a came with t0, t1 and t2. Without t1 the rest move up and keep their order, so t2 is at
    // index 1.
    EXPECT_EQ(listed->at(0).tools.size(), 2u);
    EXPECT_EQ(listed->at(0).tools[1].name, "t2");

    turn.config = {McpSelectionMode::all_but_excluded, {}};
    fut = start(mcp.list_mcp_tools(turn));
    call = next_call(703);
    // In the other mode the request names what to leave out, and the list is sent even when it is
    // empty.
    EXPECT_EQ(args_of(*call), R"({"blackList":[],"timeout":3000,"chatSessionId":"chat-1"})");
    answer_error(703, call->id, -32000, "down");
    // A failed request gives no list at all, so the caller can tell it from an IDE that has no
    // servers.
    EXPECT_FALSE(fut.get());
}

TEST(McpListing, CapAndClipping) {
    McpServiceImpl mcp;
    TestTurn turn("none");
    turn.decoupled = true;  // no clipping: the cap alone
    turn.config = {McpSelectionMode::all_but_excluded, {}};
    // The first two servers fill the cap of 1000 exactly, so nothing remains for c and it is
    // dropped instead of staying without tools.
    auto capped = ide_test::run(mcp.cap_mcp_tools(std::vector{server("a", 500), server("b", 500), server("c", 200)}, turn, turn.config));
    ASSERT_EQ(capped->size(), 2u);
    EXPECT_EQ(tool_count(*capped), 1000u);
    // The cap can fall inside a server: 900 tools of a leave room for 100 of b's 300.
    capped = ide_test::run(mcp.cap_mcp_tools(std::vector{server("a", 900), server("b", 300)}, turn, turn.config));
    EXPECT_EQ(capped->at(1).tools.size(), 100u);
    // No list stays no list and does not turn into an empty one.
    EXPECT_FALSE(ide_test::run(mcp.cap_mcp_tools(std::nullopt, turn, turn.config)));
    AgentMcpConfig all_excluded{McpSelectionMode::listed_only, {{"a", {}, true}}};
    // Here the list exists but is empty, as its only server is excluded: a different answer from
    // the missing list above.
    EXPECT_TRUE(ide_test::run(mcp.cap_mcp_tools(std::vector{server("a", 1)}, turn, all_excluded))->empty());
    // Both kinds of exclusion in all_but_excluded mode: b disappears as a whole, and a keeps only
    // t1 of its two tools.
    AgentMcpConfig deny_b{McpSelectionMode::all_but_excluded, {{"b", {}, true}, {"a", {"t0"}, false}}};
    auto denied = ide_test::run(mcp.cap_mcp_tools(std::vector{server("a", 2), server("b", 1)}, turn, deny_b));
    ASSERT_EQ(denied->size(), 1u);
    EXPECT_EQ(denied->at(0).tools.at(0).name, "t1");

    // the number limit: tools past 40 are clipped, the servers stay
    turn.decoupled = false;
    // The features are still empty, so the configuration cannot be read and the limit of 40
    // applies without it: 60 tools go in and 40 come out.
    auto clipped = ide_test::run(clip_mcp_tools({server("a", 30), server("b", 30)}, turn));
    EXPECT_EQ(tool_count(clipped), 40u);
    EXPECT_EQ(clipped.size(), 2u);
    // a token budget from the configuration; a server whose base cost does not fit is dropped whole
    turn.features = dynamic_config::DynamicConfigAiFeatures{};
    // The tool limit is set well above the few tools used here, so that the token limit alone
    // decides what is dropped.
    turn.features->mcp_tool_limit = 100;
    turn.features->mcp_token_limit = 110;
    // The first tool's 400-character description is too much for the budget of 110. The walk does
    // not stop there: it goes on to the tools of the next server.
    auto budget = ide_test::run(clip_mcp_tools({server("a", 1, 400), server("b", 2)}, turn));
    ASSERT_EQ(budget.size(), 2u);
    // Clipping keeps a server that has lost its tools, whereas the filtering of the listing
    // removes one.
    EXPECT_TRUE(budget[0].tools.empty());  // its tool is too big, the smaller ones of b still fit
    EXPECT_EQ(budget[1].tools.size(), 2u);
    auto wordy = server("w", 1);
    // The manifest's description counts towards the server itself and not towards a tool. Its 400
    // characters use up the budget before any tool is looked at.
    wordy.manifest = AgentExtensionManifest{"w", std::string(400, 'm')};
    auto dropped = ide_test::run(clip_mcp_tools({wordy, server("b", 1)}, turn));
    ASSERT_EQ(dropped.size(), 1u);  // the first server's base cost alone is over the budget
    EXPECT_EQ(dropped[0].id, "b");
    EXPECT_EQ(dropped[0].tools.size(), 1u);

    // The name is matched in the middle of a longer one, and with no prompt size set that is
    // enough to count as small.
    model::CustomModel m8;
    m8.model_name = "x-tarnel_m8-y";
    EXPECT_TRUE(is_small_model(&m8));
    // A known prompt size can overrule the name, and the limit is sharp: 30000 is no longer small,
    // 29999 still is.
    m8.prompt_max_tokens = 30000;
    EXPECT_FALSE(is_small_model(&m8));
    m8.prompt_max_tokens = 29999;
    EXPECT_TRUE(is_small_model(&m8));
    // No model is not a small model; a null pointer is accepted and not followed.
    EXPECT_FALSE(is_small_model(nullptr));

    // With no first argument and a short text, the output comes back unchanged.
    EXPECT_EQ(ide_test::run(mcp_process_output(std::nullopt, "short")), "short");
}

// ---- diagnostics after finish and the file edit tools, over fakes ----

class FakeDiagnostics final : public DiagnosticService {
public:
    // One entry is added per request, so back() is always the latest one and an empty entry means
    // the tool asked without naming files.
    std::vector<std::vector<DiagnosticsLocation>> asked;
    bool fail = false;
    // Records the request before it looks at fail, so a failing request can be inspected too. The
    // answer is one fixed entry under k, whatever files were named, and the check of count makes
    // sure that each request asks for 8.
    boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, GetDiagnosticsRightResult>>, std::string>>
    diagnostics_of_files(chat::AgentContext, std::vector<DiagnosticsLocation> files, std::uint16_t count) override {
        asked.push_back(files);
        EXPECT_EQ(count, 8);
        if (fail) co_return std::unexpected(std::string("Failed to get diagnostics: x"));
        GetDiagnosticsRightResult d;
        d.message = "bad";
        co_return std::vector<std::pair<std::string, GetDiagnosticsRightResult>>{{"k", d}};
    }
};

TEST(DiagnosticsAfterFinish, ReadsLocationsAndNeverFails) {
    auto diagnostics = std::make_shared<FakeDiagnostics>();
    auto service = test::make_service(std::make_shared<UnavailableApplyOperations>(),
                                      std::make_shared<snapshot::UnavailableAgentSnapshotService>(),
                                      std::make_shared<RememberedCommands>(), diagnostics);
    DiagnosticsAfterFinishTool tool(build_tool_definition(ToolName::special_get_diagnostics_after_finish).value());
    // The session is not connected: the diagnostics come from the fake, and no IDE takes part.
    auto ctx = context_for("none", service);
    // Three accepted spellings of a location: an object with a named range, a pair with a null
    // range, and a pair whose range is four numbers in the order start line, start column, end
    // line, end column. In the last, [1,2,3,4] has start column 2.
    auto params = bj::parse(R"([{"uri":"a","range":{"startLineNumber":1,"startColumn":2,"endLineNumber":3,"endColumn":4}},["b",null],["c",[1,2,3,4]]])");
    auto out = ide_test::run(tool.call(ctx, "", params)).value();
    EXPECT_EQ(out.at("status"), "success");
    EXPECT_EQ(out.at("data").at(0).at("message"), "bad");
    // The three locations reach the service in the order given, which the index checks below rely
    // on.
    ASSERT_EQ(diagnostics->asked.back().size(), 3u);
    EXPECT_EQ(diagnostics->asked.back()[0].range->end_column, 4u);
    EXPECT_FALSE(diagnostics->asked.back()[1].range);
    EXPECT_EQ(diagnostics->asked.back()[2].range->start_column, 2u);

    // One unreadable part empties the whole list: in the second text the location a is readable,
    // but the column -2 of b drops both. The call goes on and succeeds, now without naming files.
    for (auto bad : {R"({"uri":"a"})", R"([{"uri":"a"},{"uri":"b","range":{"startLineNumber":1,"startColumn":-2,"endLineNumber":3,"endColumn":4}}])"}) {
        ide_test::run(tool.call(ctx, "", bj::parse(bad))).value();
        EXPECT_TRUE(diagnostics->asked.back().empty()) << bad;
    }
    // A failure of the service is hidden from the model: the result is still a success, with an
    // empty list as its data.
    diagnostics->fail = true;
    auto empty = ide_test::run(tool.call(ctx, "", bj::array{})).value();
    EXPECT_EQ(empty.at("status"), "success");
    EXPECT_EQ(empty.at("data"), bj::value(bj::array{}));
}

class FakeFiles final : public FileEditEnvironment {
public:
    // Keyed by the path after resolving, so a file the model names as virtual:a.rs has to be
    // stored under /real/a.rs.
    std::map<std::string, FileContentWithReal> files;
    // One text per successful write, the path and the new content joined by an equals sign.
    std::vector<std::string> written;
    bool resolve_fails = false;
    bool write_fails = false;
    // Reads hand the thread over before they answer, as the IDE's do, and writes change the file.
    bool as_the_ide = false;
    // Stands for a path that differs from the one the model gave: virtual:a.rs becomes /real/a.rs,
    // and other paths come back unchanged.
    boost::asio::awaitable<std::expected<std::string, std::string>> resolve_cfs_path(chat::AgentContext,
                                                                                    std::string path) override {
        if (resolve_fails) co_return std::unexpected(std::string("cannot resolve ") + path);
        if (path.starts_with("virtual:")) co_return "/real/" + path.substr(8);
        co_return path;
    }
    boost::asio::awaitable<std::expected<FileContentWithReal, ide_command::IdeCommandError>> read_file_text(
        chat::AgentContext, std::string path) override {
        // Posting suspends the read and lets other calls run in between, which gives simultaneous
        // edits the chance to mix. The mutex is taken only afterwards, because a coroutine may
        // resume on another thread and a std::mutex must be released by the thread that locked it.
        if (as_the_ide) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        std::lock_guard lock(m);
        auto it = files.find(path);
        if (it == files.end()) co_return std::unexpected(ide_command::IdeCommandError::of(ide_command::IdeCommandError::Kind::PathNotFoundError));
        co_return it->second;
    }
    // This is the step in which a change gets written. A failure returns before anything is
    // recorded, so written lists only writes that succeeded.
    boost::asio::awaitable<std::expected<FileToolcallDataChange, ToolcallError>> collect_edit_file_linter_errors(
        ToolcallContext, FileToolcallDataChange change) override {
        if (write_fails) co_return std::unexpected(ToolcallError::system("Patch file " + change.file_path + " failed"));
        if (as_the_ide) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        std::lock_guard lock(m);
        written.push_back(change.file_path + "=" + change.new_content);
        // In the plain mode the stored text is left alone, so later calls in a test start from the
        // original: /real/a.rs still reads fn a() {} after it was renamed.
        if (as_the_ide) files[change.file_path].content = change.new_content;
        co_return change;
    }
    // Guards files and written, which calls running at once touch from the threads of the task
    // runtime.
    std::mutex m;
};

class FakeApply final : public ApplyOperations {
public:
    // One scene per structure apply, added before the match is tried, so a failed match is
    // recorded too.
    std::vector<std::uint8_t> scenes;
    // Puts the edit and the instruction into the merged text, which lets a test see from the new
    // content which instruction the tool passed.
    boost::asio::awaitable<std::expected<std::string, std::string>> fast_apply(chat::AgentContext, FastApplyRequest r,
                                                                               model::CustomModel) override {
        co_return "merged:" + r.edit + ":" + r.instruction;
    }
    // Uses only the first block and replaces the first place where its old text occurs. It returns
    // the updated text first and the text before the change second, and needs at least one block,
    // as at(0) throws on an empty list.
    boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> search_replace_structure_blocks(
        chat::AgentContext, StructureApplyRequest r, model::CustomModel, std::uint8_t scene,
        std::uint8_t) override {
        scenes.push_back(scene);
        auto at = r.file_content.content.find(r.blocks.at(0).old_str);
        if (at == std::string::npos) co_return std::unexpected(std::string("no match"));
        std::string updated = r.file_content.content;
        updated.replace(at, r.blocks[0].old_str.size(), r.blocks[0].new_str);
        co_return std::pair{updated, r.file_content.content};
    }
    // Returns the blocks without checking them against the file, so a block that does not match is
    // left for the tool to deal with. An empty list gives two messages, which shows how the tool
    // joins them.
    boost::asio::awaitable<std::expected<std::vector<EditBlock>, std::vector<std::string>>> find_replaceable_blocks(
        chat::AgentContext, FindBlocksRequest r, model::CustomModel) override {
        if (r.blocks.empty()) co_return std::unexpected(std::vector<std::string>{"none", "at all"});
        co_return r.blocks;
    }
    // The tests expect no tool to come here; an error would make such a call visible.
    boost::asio::awaitable<std::expected<std::string, std::string>> search_replace(chat::AgentContext, SearchReplaceRequest,
                                                                                   model::CustomModel, std::uint8_t,
                                                                                   std::uint8_t) override {
        co_return std::unexpected(std::string("unused"));
    }
};

// Accepts updates and rollbacks and counts them, so a test can check when a snapshot is taken and
// undone without storing one. What is not overridden stays with the unavailable base.
class CountingSnapshots final : public snapshot::UnavailableAgentSnapshotService {
public:
    int updates = 0, rollbacks = 0;
    snapshot::AgentSnapshotResult<void> update_snapshot(chat::AgentContext, snapshot::UpdateSnapshotRequest) override {
        ++updates;
        co_return std::expected<void, snapshot::AgentSnapshotError>{};
    }
    boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext, std::string, std::string, std::string,
                                                      std::string) override {
        ++rollbacks;
        co_return;
    }
};

// A running call of tool-call id `id` whose snapshots go to `snapshots`, over the fake apply.
SharedToolcallContext edit_context(const char* id, std::shared_ptr<CountingSnapshots> snapshots) {
    auto service = test::make_service(std::make_shared<FakeApply>(), std::move(snapshots));
    auto entity = std::make_shared<const ToolcallEntity>(new_toolcall_entity(id, "x", ToolcallStatus::running, "", "", "", ""));
    return build_toolcall_context(entity, std::make_shared<chat::AgentContext>(), service, nullptr,
                                  std::make_shared<AgentInfo>(), nullptr, nullptr, 0);
}

TEST(FileEditTools, ApplyWriteSnapshotAndShow) {
    auto files = std::make_shared<FakeFiles>();
    files->files["/real/a.rs"] = {"fn a() {}\n", std::nullopt};
    // The second member is the file's real content where it differs from the text that was read.
    // REAL is unlike the text on purpose, to show which of the two a tool reports as old.
    files->files["/w/b.rs"] = {"one two\n", std::string("REAL")};
    // The environment is set globally and not passed through the context, so it must be in place
    // before the first call and taken back at the end.
    set_file_edit_environment(files);
    auto apply = std::make_shared<FakeApply>();
    auto snapshots = std::make_shared<CountingSnapshots>();
    auto service = test::make_service(apply, snapshots);
    auto agent = std::make_shared<AgentInfo>();
    // The agent type chooses the scene of the apply request: 20 is recorded below as scene 2.
    agent->agent_type = 20;  // vond_builder_project_preparation
    auto entity = std::make_shared<const ToolcallEntity>(new_toolcall_entity("t9", "x", ToolcallStatus::running, "", "", "", ""));
    auto ctx = build_toolcall_context(entity, std::make_shared<chat::AgentContext>(), service, nullptr, agent, nullptr,
                                      nullptr, 0);

    EditFileUpdateFcTool update(build_tool_definition(ToolName::edit_file_update_fc).value());
    // The raw string has a delimiter of its own because the text a()" in the parameters would end
    // a plain one.
    auto out = ide_test::run(update.call(ctx, "rename a", bj::parse(R"~({"file_path":"virtual:a.rs","old_str":"a()","new_str":"b()"})~"))).value();
    const auto& change = out.at("data").at("changes").at(0);
    // The change reports the model's path while the write recorded below went to the resolved one,
    // so the model sees the name it used.
    EXPECT_EQ(change.at("file_path"), "virtual:a.rs");  // the path as the model gave it
    EXPECT_EQ(change.at("new_content"), "fn b() {}\n");
    EXPECT_EQ(change.at("old_content"), "fn a() {}\n");
    EXPECT_TRUE(change.at("apply_model_name").is_null());
    EXPECT_EQ(out.at("data").at("can_show_diff"), false);
    EXPECT_TRUE(out.at("data").at("change_time").is_int64());
    EXPECT_EQ(files->written, (std::vector<std::string>{"/real/a.rs=fn b() {}\n"}));
    EXPECT_EQ(snapshots->updates, 1);
    EXPECT_EQ(apply->scenes, (std::vector<std::uint8_t>{2}));  // builder
    EXPECT_EQ(apply_scene_of(21), 7);                          // vond_builder_dev
    EXPECT_EQ(apply_scene_of(31), 2);

    // The old text is not in the file. The call fails before a snapshot or a write, and the
    // message tells the model to read the file again.
    auto misfit = ide_test::run(update.call(ctx, "", bj::parse(R"({"file_path":"/real/a.rs","old_str":"zzz","new_str":"b"})")));
    ASSERT_FALSE(misfit);
    EXPECT_EQ(misfit.error().display(),
              "apply file failed: system error: no match, Your version of the file(`/real/a.rs`) may be outdated. "
              "Please use the 'Read' tool to retrieve the latest file content.");
    // The snapshot is taken before the write, so a write that fails must undo it: hence one
    // rollback, and none for the mismatch before it.
    files->write_fails = true;
    auto unwritten = ide_test::run(update.call(ctx, "", bj::parse(R"({"file_path":"/real/a.rs","old_str":"a","new_str":"b"})")));
    EXPECT_EQ(unwritten.error().display(), "system error: Patch file /real/a.rs failed");
    EXPECT_EQ(snapshots->rollbacks, 1);
    files->write_fails = false;
    // A path that cannot be resolved is held against the model's parameters, not against the IDE.
    files->resolve_fails = true;
    EXPECT_EQ(ide_test::run(update.call(ctx, "", bj::parse(R"({"file_path":"x","old_str":"a","new_str":"b"})"))).error().kind,
              ToolcallError::Kind::InvalidParams);
    files->resolve_fails = false;
    // A failed read stays a command error, and the kind the IDE side reported becomes part of the
    // telemetry code.
    auto unread = ide_test::run(update.call(ctx, "", bj::parse(R"({"file_path":"/nope","old_str":"a","new_str":"b"})")));
    EXPECT_EQ(unread.error().display(),
              "command error: Read file /nope failed, the err is: File does not exist.");
    EXPECT_EQ(unread.error().telemetry_code(), "CommandError_PathNotFoundError");

    EditFileFastApplyTool fast(build_tool_definition(ToolName::edit_file_fast_apply).value());
    // The parameter instruction is empty, so the tool uses the text given beside the parameters,
    // here fallback.
    auto merged = ide_test::run(fast.call(ctx, "fallback", bj::parse(R"({"file_path":"/w/b.rs","content":"NEW","instruction":""})"))).value();
    EXPECT_EQ(merged.at("data").at("changes").at(0).at("new_content"), "merged:NEW:fallback");
    // The real content is reported as the old text, not the one two text that was read.
    EXPECT_EQ(merged.at("data").at("changes").at(0).at("old_content"), "REAL");
    EXPECT_EQ(merged.at("data").at("changes").at(0).at("apply_model_name"), "fast_apply");

    ShowDiffTool show(build_tool_definition(ToolName::show_diff).value());
    // zz is not in the file and is passed over, while the second block still turns one two into
    // one 2. The edit works on the text that was read, though the old content reported is REAL.
    auto shown = ide_test::run(show.call(ctx, "", bj::parse(R"({"file_path":"/w/b.rs","replace_blocks":[{"old_str":"zz","new_str":"q"},{"old_str":"two","new_str":"2"}],"instruction":"i"})"))).value();
    EXPECT_EQ(shown.at("data").at("changes").at(0).at("new_content"), "one 2\n");
    EXPECT_EQ(shown.at("data").at("changes").at(0).at("old_content"), "REAL");
    EXPECT_FALSE(shown.at("data").at("can_show_diff").is_null());
    ShowDiffFcTool show_fc(build_tool_definition(ToolName::show_diff_fc).value());
    // An empty old text means the whole file: the new text replaces all of it, and no block is
    // searched for.
    auto whole = ide_test::run(show_fc.call(ctx, "", bj::parse(R"({"file_path":"/w/b.rs","old_str":"","new_str":"ALL","instruction":"i"})"))).value();
    EXPECT_EQ(whole.at("data").at("changes").at(0).at("new_content"), "ALL");
    // Here the two preview tools differ: show_diff gives can_show_diff a value, and show_diff_fc
    // leaves it null.
    EXPECT_TRUE(whole.at("data").at("can_show_diff").is_null());
    EXPECT_TRUE(whole.at("data").at("change_time").is_null());
    // With no blocks to find, the messages of the search are joined by commas into one error. The
    // advice here names the View tool, where the update tool names Read.
    auto unfound = ide_test::run(show.call(ctx, "", bj::parse(R"({"file_path":"/w/b.rs","replace_blocks":[],"instruction":"i"})")));
    EXPECT_EQ(unfound.error().display(),
              "apply file failed: system error: Failed to find replaceable blocks: none, at all, Your version of the "
              "file(`/w/b.rs`) may be outdated. Please use the 'View' tool to retrieve the latest file content.");
    EXPECT_EQ(files->written.size(), 2u);  // the show tools write nothing
    // Three updates: the first edit, the edit whose write failed, and the fast apply. The
    // mismatch, the unresolved path, the unread file and the previews took none.
    EXPECT_EQ(snapshots->updates, 3);
    // Left in place, the fakes of this test would serve whichever test runs next.
    set_file_edit_environment(nullptr);
}

// A file that did not decode in the encoding the IDE named is read as its lossy text: a change
// written from that text would replace the bytes that did not decode, so the editing tools leave
// the file as it is; showing a change still works.
TEST(FileEditTools, AFileThatDidNotDecodeIsNotEdited) {
    auto files = std::make_shared<FakeFiles>();
    // The three bytes after caf are the UTF-8 form of the replacement character, as a lossy
    // reading leaves it. The third member names the encoding that did not fit, and it is what
    // marks the file as not decoded.
    files->files["/w/latin.txt"] = {"caf\xEF\xBF\xBD one\n", std::nullopt, std::string("utf-8")};
    set_file_edit_environment(files);
    auto snapshots = std::make_shared<CountingSnapshots>();
    auto ctx = edit_context("t9", snapshots);
    const std::string refused =
        "apply file failed: /w/latin.txt is not utf-8 text (a binary file, or one in another encoding): a change "
        "written from its reading would replace the bytes that do not decode, so the file was left as it is";
    EditFileUpdateFcTool update(build_tool_definition(ToolName::edit_file_update_fc).value());
    // The word one is in the text and would match, so the refusal comes from the encoding and not
    // from a missing old text.
    auto updated = ide_test::run(update.call(ctx, "", bj::parse(R"({"file_path":"/w/latin.txt","old_str":"one","new_str":"two"})")));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().display(), refused);
    EditFileFastApplyTool fast(build_tool_definition(ToolName::edit_file_fast_apply).value());
    auto merged = ide_test::run(fast.call(ctx, "", bj::parse(R"({"file_path":"/w/latin.txt","content":"x","instruction":"i"})")));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().display(), refused);
    EXPECT_TRUE(files->written.empty());
    // The refusal comes before the snapshot, so there is nothing to roll back.
    EXPECT_EQ(snapshots->updates, 0);
    ShowDiffFcTool show_fc(build_tool_definition(ToolName::show_diff_fc).value());
    // The preview tool gets the same file and succeeds, as it writes nothing.
    EXPECT_TRUE(ide_test::run(show_fc.call(ctx, "", bj::parse(R"({"file_path":"/w/latin.txt","old_str":"one","new_str":"2","instruction":"i"})"))));
    set_file_edit_environment(nullptr);
}

TEST(FileChangeLock, OnePathWaitsOtherPathsDoNot) {
    // The lock is the returned object: the path stays held for as long as the object lives or
    // until another is assigned to it.
    auto first = test::run(FileChangeLock::hold("/w/a.txt"));
    // Another file, and the same file spelt otherwise, while the first is held.
    auto other = test::run(FileChangeLock::hold("/w/b.txt"));
    // Started as a future because it cannot finish yet; running it to its end here would block the
    // test. The path comes down to /w/a.txt once its dot steps are taken out.
    auto same = boost::asio::co_spawn(base::task_runtime().executor(), FileChangeLock::hold("/w/./x/../a.txt"),
                                      boost::asio::use_future);
    EXPECT_EQ(same.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Assigning an empty lock gives up the held one, which lets the waiting call go on.
    first = FileChangeLock();
    // Stops the test if the lock was not handed over, since get() would otherwise wait without
    // end.
    ASSERT_EQ(same.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto second = same.get();
    // The two are a.txt, now held by second, and b.txt. The two spellings of a.txt count as one
    // path.
    EXPECT_EQ(FileChangeLock::paths_in_use(), 2u);
    second = FileChangeLock();
    // Nothing is left held: the path is free again.
    auto again = boost::asio::co_spawn(base::task_runtime().executor(), FileChangeLock::hold("/w/a.txt"),
                                       boost::asio::use_future);
    EXPECT_EQ(again.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The returned lock is not kept, so it is released at once.
    again.get();
    other = FileChangeLock();
    // With the last lock gone, no entry remains for either path, so the table does not grow with
    // the files that were edited.
    EXPECT_EQ(FileChangeLock::paths_in_use(), 0u);
}

// The calls of one turn may run at once: edits of one file are made one after the other, each
// reading what the one before wrote, and none is lost.
TEST(FileEditTools, EditsOfOneFileAtOnceAreAllMade) {
    auto files = std::make_shared<FakeFiles>();
    // Needed for both halves of the test: reads that suspend give the calls a chance to overlap,
    // and writes that stick let a later call see the earlier change.
    files->as_the_ide = true;
    // Each of the eight edits has a line of its own that occurs once, so all of them match in
    // whatever order they run.
    files->files["/w/base.txt"] = {"line0\nline1\nline2\nline3\nline4\nline5\nline6\nline7\n", std::nullopt};
    set_file_edit_environment(files);
    auto ctx = edit_context("t9", std::make_shared<CountingSnapshots>());
    // One tool object serves all eight calls, so the tool must not keep the state of a call in its
    // members.
    auto update = std::make_shared<EditFileUpdateFcTool>(build_tool_definition(ToolName::edit_file_update_fc).value());
    std::vector<std::future<std::expected<bj::value, ToolcallError>>> calls;
    for (int i = 0; i < 8; ++i) {
        auto params = bj::value{{"file_path", "/w/base.txt"}, {"old_str", "line" + std::to_string(i)},
                                {"new_str", "LINE" + std::to_string(i)}};
        // The calls are started without waiting for one another. If read and write were not held
        // together per file, two calls could start from the same text and the later write would
        // drop the earlier change.
        calls.push_back(boost::asio::co_spawn(base::task_runtime().executor(), update->call(ctx, "", std::move(params)),
                                              boost::asio::use_future));
    }
    for (auto& call : calls) {
        // The limit of 20 seconds turns a call that never gets its turn into a failure instead of
        // a test that hangs.
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(call.get());
    }
    // All eight changes are in the final text; a lost one would show as a line still in lower
    // case.
    EXPECT_EQ(files->files["/w/base.txt"].content, "LINE0\nLINE1\nLINE2\nLINE3\nLINE4\nLINE5\nLINE6\nLINE7\n");
    set_file_edit_environment(nullptr);
}

// What the model reads after each edit and preview tool, and what the tool-call record keeps of it.
TEST(FileEditTools, EveryEditToolTellsTheModelWhatChangedAndKeepsNoTextsInItsRecord) {
    auto files = std::make_shared<FakeFiles>();
    files->files["/w/a.rs"] = {"fn a() {}\nfn b() {}\n", std::nullopt};
    set_file_edit_environment(files);
    auto ctx = edit_context("t1", std::make_shared<CountingSnapshots>());
    // Decodes a call's JSON into the typed result that format_result and result_json take.
    auto result_of = [](const bj::value& out) { return json::from_value<ToolcallResult>(out).value(); };
    // The diff covers both lines of the file: the first as removed and added, the second as
    // unchanged context, hence the counts of 2 on each side of the header.
    const std::string diff = "<file_changes>\nThe toolcall made the following changes to the file `/w/a.rs`:\n```\n"
                             "@@ -1,2 +1,2 @@\n- fn a() {}\n+ fn x() {}\n  fn b() {}\n\n```\n\n</file_changes>";

    EditFileUpdateFcTool update(build_tool_definition(ToolName::edit_file_update_fc).value());
    const bj::value params = bj::parse(R"({"file_path":"/w/a.rs","old_str":"fn a","new_str":"fn x"})");
    auto updated = result_of(ide_test::run(update.call(ctx, "", params)).value());
    EXPECT_EQ(ide_test::run(update.format_result(ctx, params, updated)), diff);
    // The record keeps the entry for the change and blanks its two texts, so it still tells which
    // file was changed.
    auto stored = ide_test::run(update.result_json(updated));
    EXPECT_EQ(stored.at("data").at("changes").at(0).at("old_content"), "");
    EXPECT_EQ(stored.at("data").at("changes").at(0).at("new_content"), "");
    // The parameters are treated alike: the path stays and the texts are emptied.
    EXPECT_EQ(ide_test::run(update.params_json(params)), bj::parse(R"({"file_path":"/w/a.rs","old_str":"","new_str":""})"));
    // Parameters that cannot be read, such as a bare number, are recorded with all fields empty
    // and do not raise an error.
    EXPECT_EQ(ide_test::run(update.params_json(bj::parse("7"))), bj::parse(R"({"file_path":"","old_str":"","new_str":""})"));
    // A failed edit gives the model no diff from here, even though the parameters are readable.
    EXPECT_EQ(ide_test::run(update.format_result(ctx, params, make_toolcall_result(ToolcallStatus::failed, "no"))), "");

    files->files["/w/a.rs"] = {"fn a() {}\nfn b() {}\n", std::nullopt};
    EditFileFastApplyTool fast(build_tool_definition(ToolName::edit_file_fast_apply).value());
    const bj::value sketch = bj::parse(R"({"file_path":"/w/a.rs","content":"SKETCH","instruction":"i","code_language":"rust"})");
    auto merged = result_of(ide_test::run(fast.call(ctx, "", sketch)).value());
    // Only the opening is checked, because the fake's merged text makes the diff itself of no
    // interest.
    EXPECT_NE(ide_test::run(fast.format_result(ctx, sketch, merged)).find("<file_changes>\nThe toolcall made the following"),
              std::string::npos);
    EXPECT_EQ(ide_test::run(fast.result_json(merged)).at("data").at("changes").at(0).at("new_content"), "");
    // code_language is kept in the record; only the content and the instruction are emptied.
    EXPECT_EQ(ide_test::run(fast.params_json(sketch)),
              bj::parse(R"({"file_path":"/w/a.rs","content":"","instruction":"","code_language":"rust"})"));

    // The previews change nothing: the model is told so, and their records keep the texts.
    const std::string preview =
        "Diff generated successfully and displayed as a preview; the actual file remains unchanged. If the user "
        "accepts, the above diff will be applied to the file; if you\xE2\x80\x99re unsure whether acceptance "
        "occurred, you can use other available tools to check the latest file content.";
    ShowDiffTool show(build_tool_definition(ToolName::show_diff).value());
    ShowDiffFcTool show_fc(build_tool_definition(ToolName::show_diff_fc).value());
    // A result without data and empty parameters are enough: the preview text is fixed and does
    // not depend on what was shown.
    auto ok = make_toolcall_result(ToolcallStatus::success);
    EXPECT_EQ(ide_test::run(show.format_result(ctx, bj::object(), ok)), preview);
    EXPECT_EQ(ide_test::run(show_fc.format_result(ctx, bj::object(), ok)), preview);
    // The fixed text is for successful previews only; after a failure it would wrongly tell the
    // model that a diff was displayed.
    EXPECT_EQ(ide_test::run(show_fc.format_result(ctx, bj::object(), make_toolcall_result(ToolcallStatus::failed, "x"))), "");
    set_file_edit_environment(nullptr);
}

}  // namespace
}  // namespace corvo::toolcall
