// Tool runs and what they record, skipped and streamed calls, rendered results, summaries of
// finished calls, and the context's snapshot and apply operations.
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"

#include "toolcall_test_support.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using test::run;

// A tool whose run answers what the test sets, and whose other operations are visible.
class ScriptedTool final : public BaseTool {
public:
    // The name is handed over separately from the enum value, so a test can offer the Read tool
    // under another wire name and see whether a lookup by that name ends at "Read".
    ScriptedTool(ToolName t, std::string name) : BaseTool(definition_of(t, std::move(name))) {}
    // Holds a success payload until a test replaces it. Because the member is returned by copy,
    // the same outcome answers repeated calls.
    std::expected<bj::value, ToolcallError> outcome = bj::value(bj::object{{"status", "success"}});
    std::string text = "formatted";
    // Gets one entry per process_output call, so an empty list proves that the output step did not
    // run, while an entry without a value would mean that it ran with no threshold.
    std::vector<std::optional<std::uint64_t>> thresholds;
    std::string seen_argument;
    std::optional<std::string> seen_tool_name;

    boost::asio::awaitable<std::expected<bj::value, ToolcallError>> call(SharedToolcallContext context, std::string arg,
                                                                         bj::value) override {
        seen_argument = arg;
        // The tool name belongs to the context's shared state and is read under that state's
        // mutex. The guard lives until the coroutine returns, and there is no co_await in between,
        // so the lock is not held across a suspension.
        std::lock_guard lock(context->state->mutex);
        seen_tool_name = context->state->tool_name;
        co_return outcome;
    }
    // Wraps the parameters under "shown", which lets a test tell the display form from the raw
    // parameters: {"a":1} comes back as {"shown":{"a":1}}.
    boost::asio::awaitable<bj::value> params_json(bj::value params) override {
        co_return bj::object{{"shown", params}};
    }
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext, bj::value, ToolcallResult) override {
        co_return text;
    }
    // The prefix marks text that passed through here, so "processed formatted" shows that
    // format_result ran first and its text was then handed on.
    boost::asio::awaitable<std::string> process_output(std::optional<std::uint64_t> threshold, std::string t) override {
        thresholds.push_back(threshold);
        co_return "processed " + t;
    }
    // What one hook call saw. The record's id and result are copied out of the context at that
    // moment, so the expectations do not depend on the context still being alive or unchanged.
    struct Hooked {
        ToolHookEvent event;
        std::string record_id, record_result;
    };
    std::vector<Hooked> hooked;
    boost::asio::awaitable<void> hook(SharedToolcallContext context, ToolHookEvent event) override {
        hooked.push_back({std::move(event), context->entity().id, context->entity().result});
        co_return;
    }

private:
    // Static because it runs to build the argument of the base constructor, before the object
    // exists. The definition is created for the enum value and renamed afterwards, so it stays the
    // definition of that tool while carrying the alias; value() throws if no definition could be
    // made.
    static ToolDefinition definition_of(ToolName t, std::string name) {
        auto d = new_tool_definition(t, "", true, 0).value();
        d.name = std::move(name);
        return d;
    }
};

// Default member initialisers run in declaration order, and collect is built from service and
// tool, so those two have to stay declared above it.
struct Fixture {
    std::shared_ptr<ToolcallServiceImpl> service = test::make_service();
    std::shared_ptr<ScriptedTool> tool = std::make_shared<ScriptedTool>(ToolName::Read, "read_alias");
    ToolCollect collect = service->get_tool_collect_by_tools({tool}).value();
    SharedToolcallMap map = std::make_shared<ToolcallMap>();
    std::shared_ptr<const chat::AgentContext> request = [] {
        auto c = std::make_shared<chat::AgentContext>();
        c->user_info.name = "alice";
        return c;
    }();

    // Fills a complete run request. The map is shared with the fixture, so what a run records can
    // be read back afterwards, and the existing entity is left unset, so the record takes the
    // fixed id "tc1" unless the test supplies an entity.
    RunToolInput input(std::string name, bj::value params = bj::object{{"file_path", "a"}}) {
        RunToolInput in;
        in.collect = collect;
        in.request = request;
        in.tool_name = std::move(name);
        in.toolcall_id = "tc1";
        in.caller_text = "caller";
        in.run_argument = "do it";
        in.params = std::move(params);
        in.map = map;
        return in;
    }
};

TEST(RunTool, OutcomesBecomeStatusesAndBothRecordsLand) {
    // A payload's own "status" decides the recorded status, and one without that key, such as
    // {"data":1}, is recorded as running. keep_running turns a success into running but leaves a
    // failure failed. An error outcome is recorded as failed, with the error's display text as its
    // message.
    struct Case {
        std::expected<bj::value, ToolcallError> outcome;
        bool keep_running;
        ToolcallStatus status;
        std::string error_message;
    } cases[] = {
        {bj::value(bj::object{{"status", "partial_success"}}), false, ToolcallStatus::partial_success, ""},
        {bj::value(bj::object{{"data", 1}}), false, ToolcallStatus::running, ""},
        {bj::value(bj::object{{"status", "success"}}), true, ToolcallStatus::running, ""},
        {bj::value(bj::object{{"status", "failed"}}), true, ToolcallStatus::failed, ""},
        {std::unexpected(ToolcallError::command("X", "exit 1")), false, ToolcallStatus::failed, "command error: exit 1"},
        {std::unexpected(ToolcallError::of(ToolcallError::Kind::SearchCodebaseError, "timeout")), false,
         ToolcallStatus::failed, "search codebase failed: timeout please continue exploring codebase with other tools"},
    };
    // A new fixture per row keeps the rows apart: they all use the id "tc1", so with a shared map
    // a record left by an earlier row could satisfy the checks of a later one.
    for (auto& c : cases) {
        Fixture f;
        f.tool->outcome = c.outcome;
        auto in = f.input("read_alias");
        in.keep_running = c.keep_running;
        auto e = run(run_tool(std::move(in)));
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.id, "tc1");
        EXPECT_EQ(e.name, "Read");  // the alias resolved
        // The context text comes from the user name in the request, which the fixture sets to
        // "alice", whereas the caller text is passed in with the run input.
        EXPECT_EQ(e.context_text, "alice");
        EXPECT_EQ(e.caller_text, "caller");
        EXPECT_EQ(f.tool->seen_argument, "do it");
        // The tool reads this name from inside its own call, so the alias must already be resolved
        // in the shared state before the tool starts, not just in the record returned at the end.
        EXPECT_EQ(f.tool->seen_tool_name, "Read");
        EXPECT_EQ(e.params, R"({"file_path":"a"})");
        // The record keeps two forms: params is the raw JSON as text, while display_params is the
        // value the tool's params_json produced from it.
        EXPECT_EQ(json::to_text(e.display_params), R"({"shown":{"file_path":"a"}})");
        // The returned entity and the stored one must agree, so a caller may use either. The
        // assert comes first because the lines after it dereference the lookup.
        auto stored = f.map->get("tc1");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, e.status);
        EXPECT_EQ(stored->result, e.result);
        // Applies to the two rows whose outcome is an error. The row with a "failed" payload does
        // hold a value and is skipped here, since its result comes from the tool and not from an
        // error.
        if (!c.outcome) {
            auto r = format_toolcall_result(e.result);
            EXPECT_EQ(r.error_message, c.error_message);
            EXPECT_TRUE(r.data.is_null());
            EXPECT_EQ(e.display_result.at("status"), "failed");
        }
    }
    // The telemetry code is built from the error's kind and its identifying parts, "X" or server
    // "s" and tool "t", and leaves out the message. The display text does the reverse and shows
    // the message without those parts.
    EXPECT_EQ(ToolcallError::command("X", "exit 1").telemetry_code(), "CommandError_X");
    EXPECT_EQ(ToolcallError::mcp("s", "t", "boom").telemetry_code(), "MCPError_s_t");
    EXPECT_EQ(ToolcallError::mcp("s", "t", "boom").display(), "mcp error: boom");
    EXPECT_EQ(ToolcallError::unexpect("c", "m").display(), "unexpect error: m");
}

TEST(RunTool, UnknownNamesRunTheUnknownToolAndAGivenEntityIsKept) {
    Fixture f;
    auto e = run(run_tool(f.input("nope")));
    EXPECT_EQ(e.status, ToolcallStatus::failed);
    EXPECT_EQ(format_toolcall_result(e.result).error_message, not_found_feedback_text("nope"));

    // With an empty name the parameters choose the feedback. An object whose intent is
    // "FixJsonNextRound" gets the JSON feedback; the array below holds the same word but has no
    // intent key, so it gets the feedback for an empty name.
    auto fix = run(run_tool(f.input("", bj::object{{"intent", "FixJsonNextRound"}, {"content", "{"}})));
    EXPECT_EQ(format_toolcall_result(fix.result).error_message, json_feedback_text);
    auto empty = run(run_tool(f.input("", bj::array{"FixJsonNextRound"})));
    EXPECT_EQ(format_toolcall_result(empty.result).error_message, empty_name_feedback_text);

    auto in = f.input("read_alias");
    // A supplied entity takes precedence over the input's toolcall_id: the input still says "tc1",
    // yet the run returns and stores its record under "given".
    in.existing = new_toolcall_entity("given", "Read", ToolcallStatus::running, "{}", "{}", "", "");
    EXPECT_EQ(run(run_tool(std::move(in))).id, "given");
    EXPECT_TRUE(f.map->get("given"));

    // Replacing works on a stored record. An unknown id yields nothing, so the caller has to test
    // the result before using it.
    EXPECT_FALSE(replace_toolcall_info("absent", "n", ToolcallStatus::success, {}, {}, f.collect, *f.map));
    // Relies on the record "given" that the run above stored. Name, status and parameters all
    // change in one call, and the parameters are serialised back to text.
    auto replaced = replace_toolcall_info("given", "Write", ToolcallStatus::skipped, bj::object{{"a", 1}},
                                          bj::object{{"status", "skipped"}}, f.collect, *f.map);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->name, "Write");
    EXPECT_EQ(replaced->status, ToolcallStatus::skipped);
    EXPECT_EQ(replaced->params, R"({"a":1})");

    // The entity says running while its result text says partial_success. Saving takes the status
    // from the result, so the two agree afterwards.
    auto with_result = new_toolcall_entity("r", "Read", ToolcallStatus::running, "{}",
                                           R"({"status":"partial_success","error_message":""})", "", "");
    EXPECT_EQ(save_toolcall_with_result(with_result, f.collect, *f.map).status, ToolcallStatus::partial_success);
}

TEST(SkipAndStream, SkippedCallsCarryTheToolsTextAndStreamsWithoutHandlerDoNothing) {
    Fixture f;
    // A text of 250 characters makes any shortening visible: the expected result below contains
    // the whole string, in result_str.
    f.tool->text = std::string(250, 'x');
    auto e = run(skip_tool("read_alias", "caller", std::string("s1"), bj::object{{"a", 1}}, f.collect, f.request, f.map));
    EXPECT_EQ(e.status, ToolcallStatus::skipped);
    EXPECT_EQ(e.name, "Read");
    // Compared as exact text, so field order and the explicit nulls matter too. A skipped call
    // carries an empty error message and an empty data object, and the tool's text goes to
    // result_str.
    EXPECT_EQ(e.result, R"({"status":"skipped","error_message":"","data":{},"render":null,"is_truncated":null,)"
                        R"("interrupt":null,"images":null,"result_str":")" + std::string(250, 'x') + R"("})");
    EXPECT_EQ(f.map->get("s1")->status, ToolcallStatus::skipped);

    // No handlers are set here, so the streamed call passes without effect and leaves no record
    // under "w1".
    StreamToolCallInput in;
    in.tool_name = "Write";
    in.collect = f.collect;
    in.request = f.request;
    in.toolcall_id = "w1";
    run(stream_tool_call(std::move(in)));
    EXPECT_FALSE(f.map->get("w1"));

    // Overrides just the generating and abort steps and logs them in order, so any other step
    // leaves no entry. The id in the first entry comes from the context, which shows that the
    // context was built for the streamed call.
    struct Handler final : ToolLifecycle {
        std::vector<std::string> seen;
        boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_generating(SharedToolcallContext c,
                                                                                          bj::value, bj::value) override {
            seen.push_back("generating " + c->toolcall_id());
            co_return std::expected<void, ToolcallError>{};
        }
        boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_abort(SharedToolcallContext, bj::value,
                                                                                     bj::value) override {
            seen.push_back("abort");
            co_return std::expected<void, ToolcallError>{};
        }
    };
    auto handler = std::make_shared<Handler>();
    // Three kinds are sent but two entries are expected, so one of them reaches neither overridden
    // method. The input is rebuilt in each pass because it is moved into the call; the handler is
    // shared, so its log spans all three passes.
    for (std::uint8_t kind : {1, 2, 4}) {
        StreamToolCallInput s;
        s.tool_name = "write_to_file";
        s.collect = f.collect;
        s.request = f.request;
        s.toolcall_id = "w2";
        // Handlers are looked up by tool name, so this key has to match the tool_name set above.
        s.handlers = StreamingHandlers{{"write_to_file", handler}};
        s.kind = kind;
        run(stream_tool_call(std::move(s)));
    }
    EXPECT_EQ(handler->seen, (std::vector<std::string>{"generating w2", "abort"}));
}

// A hook reaches the tool the turn offers under the call's name, by its wire name, with the call's
// record when there is one; a tool without a hook of its own ignores it.
TEST(ToolHook, TheToolOfAnAliasGetsThePhaseWithItsRecord) {
    Fixture f;
    ToolHookInput in;
    in.collect = f.collect;
    in.request = f.request;
    in.event.tool_name = "read_alias";
    in.event.toolcall_id = "tc1";
    in.event.agent_run_id = "run-1";
    in.event.params = bj::object{{"file_path", "a"}};
    // The outcome has two layers: an optional that says whether there is an outcome at all, and
    // inside it an expected that holds either the value or an error text. That is why the check
    // further down tests both layers before dereferencing twice.
    in.event.outcome = std::expected<bj::value, std::string>(bj::object{{"status", "success"}});
    in.event.phase = 2;
    in.record = new_toolcall_entity(std::string("tc1"), "Read", ToolcallStatus::success, "{}", R"({"status":"success"})",
                                    "alice", "run-1");
    // The input is passed without a move because the later parts of the test change a few of its
    // fields and send it again.
    run(run_tool_hook(in));
    ASSERT_EQ(f.tool->hooked.size(), 1u);
    // A reference into the vector, which a later push_back may invalidate. It must not be used
    // after the next hook has run, so the later checks index the vector again.
    const auto& got = f.tool->hooked[0];
    EXPECT_EQ(got.event.tool_name, "Read");
    EXPECT_EQ(got.event.phase, 2);
    EXPECT_EQ(got.event.toolcall_id, std::optional<std::string>("tc1"));
    EXPECT_EQ(got.event.agent_run_id, "run-1");
    EXPECT_EQ(bj::serialize(got.event.params), R"({"file_path":"a"})");
    ASSERT_TRUE(got.event.outcome && *got.event.outcome);
    EXPECT_EQ(bj::serialize(**got.event.outcome), R"({"status":"success"})");
    EXPECT_EQ(got.record_result, R"({"status":"success"})");

    // Without a record the context holds a new one of the call; a skip has no outcome.
    in.record.reset();
    in.event.outcome.reset();
    in.event.phase = 3;
    run(run_tool_hook(in));
    ASSERT_EQ(f.tool->hooked.size(), 2u);
    EXPECT_EQ(f.tool->hooked[1].event.phase, 3);
    EXPECT_FALSE(f.tool->hooked[1].event.outcome);
    // The supplied record is gone by now, so this id can come only from the event's toolcall_id,
    // carried over into the new record.
    EXPECT_EQ(f.tool->hooked[1].record_id, "tc1");

    // A name the turn does not offer reaches the registry's unknown tool, which does nothing.
    in.event.tool_name = "not_offered";
    run(run_tool_hook(in));
    EXPECT_EQ(f.tool->hooked.size(), 2u);
}

TEST(RenderResults, FailedCallsHaveNoTextAndTheSaveConfigPicksProcessOutput) {
    Fixture f;
    f.map->insert("ok", new_toolcall_entity("ok", "read_alias", ToolcallStatus::success, R"({"p":1})",
                                            R"({"status":"success","error_message":""})", "", ""));
    f.map->insert("bad", new_toolcall_entity("bad", "read_alias", ToolcallStatus::failed, "{}",
                                             R"({"status":"failed","error_message":"e"})", "", ""));
    f.map->insert("other", new_toolcall_entity("other", "mystery", ToolcallStatus::success, "{}",
                                               R"({"status":"success","error_message":""})", "", ""));
    // Four ids go in and three entries come out: "missing" is not in the map and is dropped
    // without an error, while the failed call keeps its entry with no text.
    auto off = run(render_toolcall_results({"ok", "bad", "missing", "other"}, f.collect, f.map, f.request, std::nullopt));
    EXPECT_EQ(off.size(), 3u);
    EXPECT_EQ(off.at("ok").text, "formatted");
    EXPECT_EQ(off.at("ok").name, "read_alias");
    EXPECT_EQ(json::to_text(off.at("ok").params), R"({"p":1})");
    EXPECT_FALSE(off.at("bad").text);
    EXPECT_EQ(off.at("other").name, "mystery");  // the unknown tool keeps the call's own name
    // Without a save configuration the formatted text is used as it is, and process_output is not
    // called.
    EXPECT_TRUE(f.tool->thresholds.empty());

    // The configuration is keyed by the name stored on the call, here the alias. When enabled, the
    // formatted text goes through process_output together with the configured threshold of 500.
    bj::value on = bj::parse(R"({"save_toolcall_result_config":{"read_alias":{"enable":true,"threshold":500}}})");
    auto saved = run(render_toolcall_results({"ok"}, f.collect, f.map, f.request, on));
    EXPECT_EQ(saved.at("ok").text, "processed formatted");
    EXPECT_EQ(f.tool->thresholds, (std::vector<std::optional<std::uint64_t>>{500}));
    // A threshold alone changes nothing: with enable set to false the value 5 is ignored and the
    // plain formatted text comes back.
    bj::value disabled = bj::parse(R"({"save_toolcall_result_config":{"read_alias":{"enable":false,"threshold":5}}})");
    EXPECT_EQ(run(render_toolcall_results({"ok"}, f.collect, f.map, f.request, disabled)).at("ok").text, "formatted");
}

TEST(ConvertResults, OneLinePerCallWithTheThoughtFirst) {
    Fixture f;
    // The id serves both as the map key and as the entity's own id, so it is copied into both
    // places, whereas the other strings are moved.
    auto put = [&](std::string id, std::string name, ToolcallStatus status, std::string params, std::string result) {
        f.map->insert(id, new_toolcall_entity(id, std::move(name), status, std::move(params), std::move(result), "", ""));
    };
    put("v", "view_file", ToolcallStatus::success, R"({"thought":"check x","file_path":"a.rs"})", "{}");
    put("vs", "view_files", ToolcallStatus::success, R"({"files":[{"file_path":"a"},{"file_path":"b"}]})", "{}");
    // Parameters that do not parse must not stop the summary: the line is still written, with an
    // empty file list and the call's status.
    put("vsbad", "view_files", ToolcallStatus::failed, "not json", "{}");
    put("d", "delete_file", ToolcallStatus::success, "{}", R"({"status":"success","error_message":"","data":7})");
    // The thought is a number here, not a string, so no thought line is expected. The paths come
    // from the changes in the result, "x" and "y", and not from the parameters.
    put("e", "edit_file_update", ToolcallStatus::success, R"({"thought":5})",
        R"({"status":"success","error_message":"","data":{"changes":[{"file_path":"x","file_action":"modified","old_content":"","new_content":"","diff_info":{"insert_line_count":0,"delete_line_count":0}},{"file_path":"y","file_action":"added","old_content":"","new_content":"","diff_info":{"insert_line_count":0,"delete_line_count":0}}]}})");
    put("r", "run_command", ToolcallStatus::success, R"({"command":"ls","args":["-la"],"cwd":"/w"})", "{}");
    put("c", "check_command_status", ToolcallStatus::success, "{}",
        R"({"status":"success","error_message":"","data":{"status":"Exited"}})");
    // The data is a string without an inner status, so the line falls back to "Init". The call's
    // own failed status does not appear, because this tool's line reports the command's state.
    put("c2", "check_command_status", ToolcallStatus::failed, "{}", R"({"status":"failed","error_message":"","data":"x"})");
    put("a", "run_agent", ToolcallStatus::success, R"({"agent_id":"1","args":{"instruction":"go"}})", "{}");
    put("m", "run_mcp", ToolcallStatus::partial_success, "{}", "{}");
    put("f", "agent_finish", ToolcallStatus::success, R"({"thought":"t"})", "{}");
    put("w", "write_to_file", ToolcallStatus::success, "{}", "{}");
    // Fourteen ids are passed and twelve entries expected: "v" is given twice and collapses into
    // one key, and "zz" has no record and is left out.
    auto out = f.service->convert_toolcall_result({"v", "vs", "vsbad", "d", "e", "r", "c", "c2", "a", "m", "f", "w", "v", "zz"},
                                                  *f.map);
    EXPECT_EQ(out.size(), 12u);
    EXPECT_EQ(out.at("v"), "check x\nview_file on a.rs, result: success\n");
    EXPECT_EQ(out.at("vs"), "view_files on a,b, result: success\n");
    EXPECT_EQ(out.at("vsbad"), "view_files on , result: failed\n");
    EXPECT_EQ(out.at("d"), "delete_file on , result: success\n");
    EXPECT_EQ(out.at("e"), "edit_file_update on x,y, result: success\n");
    // The newline after the command is part of the format, so the summary of a command spans two
    // lines.
    EXPECT_EQ(out.at("r"), "run_command, cwd /w, cmd: ls -la\n, result: success\n");
    EXPECT_EQ(out.at("c"), "check_command_status, result: Exited\n");
    EXPECT_EQ(out.at("c2"), "check_command_status, result: Init\n");
    EXPECT_EQ(out.at("a"), "run_agent, result: go\n");
    EXPECT_EQ(out.at("m"), "run_mcp, result: partial_success\n");
    // The finishing line has no trailing newline and no status, unlike the lines of the other
    // tools above.
    EXPECT_EQ(out.at("f"), "t\nAgent has successfully completed the task");
    // The call still has an entry, but its text is empty, so a caller has to tell an empty summary
    // from a missing id.
    EXPECT_EQ(out.at("w"), "");
    EXPECT_TRUE(f.service->convert_toolcall_result({}, *f.map).empty());
    EXPECT_EQ(f.service->convert_toolcall_result_text({"m"}, *f.map), "run_mcp, result: partial_success\n");
}

TEST(ToolParams, OneReaderWithTheInvalidParamsError) {
    // Unknown keys such as "foo" are ignored, and a missing optional field like dir_path is left
    // empty. A missing required field is an error that names the field.
    EXPECT_TRUE(deserialize_tool_params<FileSearchParams>(bj::parse(R"({"file_pattern":"*","foo":1})")));
    EXPECT_FALSE(deserialize_tool_params<FileSearchParams>(bj::parse(R"({"file_pattern":"*"})"))->dir_path);
    auto missing = deserialize_tool_params<FileSearchParams>(bj::parse("{}"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "invalid params: deserialize params error: missing field `file_pattern`");
    EXPECT_FALSE(deserialize_tool_params<RunMcpServiceParams>(bj::parse(R"({"server_name":"s","tool_name":"t"})")));
    EXPECT_FALSE(deserialize_tool_params<RunAgentParams>(bj::parse(R"({"agent_id":"a"})"))->args);
    // A JSON array is read by position and has to supply enough elements: one value for a struct
    // of two fails with a message giving the expected count, while two values succeed.
    auto short_array = deserialize_tool_params<NoNeedExecuteParams>(bj::parse(R"(["x"])"));
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().message.find("struct NoNeedExecuteParams with 2 elements"), std::string::npos);
    EXPECT_TRUE(deserialize_tool_params<NoNeedExecuteParams>(bj::parse(R"(["x","y"])")));
    EXPECT_FALSE(deserialize_tool_params<NoNeedExecuteParams>(bj::value("x")));
    // Positional reading also applies to nested structs: the inner ["o","n"] becomes one replace
    // block whose second element is new_str.
    auto update = deserialize_tool_params<EditFileUpdateParams>(bj::parse(R"(["a.rs",[["o","n"]]])"));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->replace_blocks.at(0).new_str, "n");
    // Keys are matched by exact case, so "File_path" does not stand in for file_path and the read
    // fails.
    EXPECT_FALSE(deserialize_tool_params<EditFileUpdateParams>(bj::parse(R"({"File_path":"a","replace_blocks":[]})")));
    auto fc = deserialize_tool_params<ShowDiffFcParams>(bj::parse(R"(["a","b","c"])"));
    EXPECT_NE(fc.error().message.find("struct ShowDiffFcParams with 4 elements"), std::string::npos);
}

// ---- the context's snapshot operations ----

class RecordingSnapshots final : public snapshot::UnavailableAgentSnapshotService {
public:
    std::vector<snapshot::UpdateSnapshotRequest> updates;
    std::vector<std::string> rollbacks;
    // When set, update_snapshot answers with this text as a system error. The request is recorded
    // before that check, so failed updates are listed too.
    std::optional<std::string> fail;
    snapshot::AgentSnapshotResult<void> update_snapshot(chat::AgentContext, snapshot::UpdateSnapshotRequest r) override {
        updates.push_back(std::move(r));
        if (fail) co_return std::unexpected(snapshot::AgentSnapshotError::system(*fail));
        co_return std::expected<void, snapshot::AgentSnapshotError>{};
    }
    boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext, std::string project, std::string,
                                                      std::string, std::string toolcall) override {
        rollbacks.push_back(project + "/" + toolcall);
        co_return;
    }
    snapshot::AgentSnapshotResult<std::vector<snapshot::FileDiff>> get_message_ai_edit_file_diff_list(
        std::string, std::string, std::string, std::optional<std::vector<std::string>>) override {
        co_return std::vector<snapshot::FileDiff>{snapshot::FileDiff{std::nullopt, "d", "added", std::nullopt, std::nullopt}};
    }
};

TEST(ToolcallContext, SnapshotEntriesRenamesAndTheProjectCheck) {
    auto snapshots = std::make_shared<RecordingSnapshots>();
    auto service = test::make_service(std::make_shared<UnavailableApplyOperations>(), snapshots);
    auto request = std::make_shared<chat::AgentContext>();
    auto entity = std::make_shared<const ToolcallEntity>(new_toolcall_entity("t", "x", ToolcallStatus::running, "", "", "", ""));
    // The fifth argument is the agent, null here. Without one, an update reports success and a
    // rollback returns, but neither reaches the snapshot service, and the agent type and message
    // id take their defaults.
    auto no_agent = build_toolcall_context(entity, request, service, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(run(no_agent->update_snapshot("t", {})));
    EXPECT_TRUE(snapshots->updates.empty());
    EXPECT_EQ(no_agent->agent_type(), 31);
    EXPECT_EQ(no_agent->message_id(), "");
    run(no_agent->rollback_snapshot_v2("t"));
    EXPECT_TRUE(snapshots->rollbacks.empty());

    auto agent = std::make_shared<AgentInfo>();
    agent->chat_session_id = "s";
    agent->message_id = "m";
    agent->agent_type = 9;
    agent->context_keys = {"hash_folder"};
    auto ctx = build_toolcall_context(entity, request, service, nullptr, agent, nullptr, nullptr, 0);
    EXPECT_TRUE(ctx->folder_mention_info().hash_folder);
    // The three cases are a real rename from A to B, a rename to the same path, which counts as a
    // plain change, and a change without a rename.
    framework::tool::FileToolcallDataChange moved, same, plain;
    moved.file_path = "A";
    moved.rename_file_path = "B";
    moved.old_content = "old";
    moved.new_content = "new";
    same.file_path = "S";
    same.rename_file_path = "S";
    same.file_action = framework::tool::FileAction::modified;
    plain.file_path = "C";
    plain.file_action = framework::tool::FileAction::deleted;
    EXPECT_TRUE(run(ctx->update_snapshot("t", {moved, same, plain})));
    ASSERT_EQ(snapshots->updates.size(), 1u);
    const auto& u = snapshots->updates[0];
    // Three changes give four entries because the rename is split in two: A is deleted with the
    // old content at index 0, and B is added with the new content at index 1. The other two follow
    // at 2 and 3.
    ASSERT_EQ(u.snapshot_diff_data.file_infos.size(), 4u);
    EXPECT_EQ(u.snapshot_diff_data.file_infos[0], (snapshot::DiffFileInfo{"A", "old", "", "ai", "deleted", std::nullopt}));
    EXPECT_EQ(u.snapshot_diff_data.file_infos[1], (snapshot::DiffFileInfo{"B", "", "new", "ai", "added", std::nullopt}));
    EXPECT_EQ(u.snapshot_diff_data.file_infos[2].file_action, "modified");
    EXPECT_EQ(u.snapshot_diff_data.file_infos[3].file_action, "deleted");
    // The pair holds positions in file_infos, linking the deleted half of the rename to the added
    // half. Reordering the entries without adjusting the pairs would break that link.
    EXPECT_EQ(u.rename_parts, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));
    EXPECT_EQ(u.project_id, "");
    snapshots->fail = "disk";
    EXPECT_EQ(run(ctx->update_snapshot("t", {plain})).error().display(), "system error: update snapshot failed, err: disk");

    // A missing project id is an error for this query, whereas the update above went through with
    // an empty one. Once the id is set on the request, the same context succeeds, so it reads the
    // request at call time.
    EXPECT_EQ(run(ctx->get_message_ai_edit_file_diff_list()).error().display(), "system error: project_id is None");
    request->project_id = "p";
    EXPECT_EQ(run(ctx->get_message_ai_edit_file_diff_list())->size(), 1u);
    run(ctx->rollback_snapshot_v2("t"));
    EXPECT_EQ(snapshots->rollbacks, (std::vector<std::string>{"p/t"}));
    EXPECT_FALSE(run(ctx->can_show_diff()));  // the configuration cannot be read

    // Containment goes by whole path components, not by string prefix: "/w2/a.rs" begins with "/w"
    // and "/a/bc" with "/a/b", yet neither lies inside. An empty folder list contains nothing.
    EXPECT_TRUE(is_path_in_folders("/w/src/a.rs", {"/w"}));
    EXPECT_FALSE(is_path_in_folders("/w2/a.rs", {"/w"}));
    EXPECT_FALSE(is_path_in_folders("/a/bc", {"/a/b"}));
    EXPECT_FALSE(is_path_in_folders("/w/a", {}));
    // Paths that do not exist yet: ".." is folded, a relative path is taken in the first folder.
    EXPECT_FALSE(is_path_in_folders("/w/../etc/passwd", {"/w"}));
    // Folding gives "/w/b.txt", which is inside. The relative path below becomes "/w/src/new.rs",
    // also inside, while "../outside.rs" taken in "/w" becomes "/outside.rs" and is rejected.
    EXPECT_TRUE(is_path_in_folders("/w/new/../b.txt", {"/w"}));
    EXPECT_TRUE(is_path_in_folders("src/new.rs", {"/w", "/v"}));
    EXPECT_FALSE(is_path_in_folders("../outside.rs", {"/w"}));
}

}  // namespace
}  // namespace corvo::toolcall

namespace corvo::toolcall {
namespace {

// A graph service with scripted answers per folder. It records which project ids it was asked
// about, so the choice of folder can be checked from outside.
class FakeGraph final : public ckg::CKGService {
public:
    std::map<std::string, std::expected<std::vector<boost::json::value>, std::string>> by_folder;
    std::map<std::string, double> progress;
    std::vector<std::string> asked;
    std::string outline_project;
    boost::asio::awaitable<std::expected<ckg::CodeChunks, common::ServiceError>> retrieve_code_chunk(
        chat::AgentContext, ckg::CodeChunkQuery q) override {
        asked.push_back(q.project_ids.at(0));
        // Looks up the first project id of the query. at() throws for a folder without an entry,
        // so a test has to script the folders it searches beforehand.
        const auto& found = by_folder.at(q.project_ids.at(0));
        if (!found) {
            common::ServiceError failed;
            failed.kind = common::ServiceError::Kind::custom;
            failed.message = found.error();
            co_return std::unexpected(std::move(failed));
        }
        co_return ckg::CodeChunks{*found, {}};
    }
    boost::asio::awaitable<std::expected<std::string, common::ServiceError>> get_file_outline(
        chat::AgentContext, ckg::FileOutlineQuery q) override {
        outline_project = q.project_id;
        co_return "outline";
    }
    boost::asio::awaitable<std::expected<ckg::CKGGetBuildStatusResponse, common::ServiceError>> get_build_status(
        chat::AgentContext, ckg::CKGGetBuildStatusRequest) override {
        ckg::CKGGetBuildStatusResponse status;
        // Reports just the projects a test put into progress; the requested ones are not
        // consulted.
        for (const auto& [project, p] : progress) status.status[project].progress = p;
        co_return status;
    }
};

TEST(ToolcallContext, CodebaseSearchFoldersBuildStatusAndOutlineProject) {
    auto graph = std::make_shared<FakeGraph>();
    auto service = std::make_shared<ToolcallServiceImpl>(
        std::make_shared<ToolcallRepositoryImpl>(), std::make_shared<UnavailableApplyOperations>(),
        std::make_shared<snapshot::UnavailableAgentSnapshotService>(), std::make_shared<RememberedCommands>(), graph,
        std::make_shared<UnavailableTodoListService>(), std::make_shared<UnavailableDiagnosticService>(), nullptr,
        std::make_shared<web_search::UnavailableSearchService>());
    auto request = std::make_shared<chat::AgentContext>();
    auto entity = std::make_shared<const ToolcallEntity>(new_toolcall_entity("t", "x", ToolcallStatus::running, "", "", "", ""));
    auto ctx = build_toolcall_context(entity, request, service, nullptr, nullptr, nullptr, nullptr, 0);

    // The request has no workspace folders yet, so there is nothing to search and the answer is
    // the message that the index is not ready.
    auto none = run(ctx->search_codebase_chunks("q", {}));
    EXPECT_EQ(none.error().display(), "search codebase failed: Project code indexing not ready. You MUST remind user "
                                      "about this. please continue exploring codebase with other tools");

    request->workspace_folders = std::vector<std::string>{"/a", "/b"};
    // A failure that mentions a failed query rewrite in one folder does not fail the search: the
    // chunk found in "/b" is still returned.
    graph->by_folder["/a"] = std::unexpected(std::string("x query rewrite failed y"));
    graph->by_folder["/b"] = std::vector<bj::value>{bj::value("chunk")};
    EXPECT_EQ(run(ctx->search_codebase_chunks("q", {})).value()->size(), 1u);

    graph->by_folder["/b"] = std::vector<bj::value>{};
    // With no chunks found, build progress decides the answer. At 0.5 for both folders the index
    // counts as ready, so the search succeeds without a value. Lowering "/b" alone to 0.49 turns
    // the same search into an error.
    graph->progress = {{"/a", 0.5}, {"/b", 0.5}};
    EXPECT_FALSE(run(ctx->search_codebase_chunks("q", {})).value());  // indexed, nothing found
    graph->progress = {{"/a", 0.5}, {"/b", 0.49}};
    EXPECT_FALSE(run(ctx->search_codebase_chunks("q", {})));
    // A failure without the query rewrite text is not tolerated: it ends the search, and its
    // message is wrapped into the one reported to the caller.
    graph->by_folder["/a"] = std::unexpected(std::string("down"));
    EXPECT_EQ(run(ctx->search_codebase_chunks("q", {})).error().message,
              "Failed to retrieve CKG data: down. The codebase searching service is not available for now.");

    // The project is the workspace folder that contains the file, so "/w/a/b.rs" selects the
    // second folder. A file outside both, "/q/a.rs", falls back to the first, "/x".
    request->workspace_folders = std::vector<std::string>{"/x", "/w"};
    EXPECT_EQ(run(ctx->get_file_outline("/w/a/b.rs", std::nullopt, std::nullopt, true)).value(), "outline");
    EXPECT_EQ(graph->outline_project, "/w");
    run(ctx->get_file_outline("/q/a.rs", std::nullopt, std::nullopt, true));
    EXPECT_EQ(graph->outline_project, "/x");
    request->workspace_folders = std::vector<std::string>{"/w"};
    run(ctx->get_file_outline("/w2/a.rs", std::nullopt, std::nullopt, true));
    EXPECT_EQ(graph->outline_project, "/w");
}

}  // namespace
}  // namespace corvo::toolcall
