// What the client-rendered loop reports beside its plan items: streamed writes to their tools,
// each call to the analytics, start reports, the diagnostics after a finish, the one-function
// render and the monitoring events.
#include "plan/client_loop_fixture.hpp"
#include "telemetry_events/support.hpp"

namespace corvo::plan {
namespace {

using namespace loop_test;

// A write's parameters reach its streaming hook as they grow, once more when final, and once with
// the abort code when the turn ends with an error while it is being written; other tools never.
TEST_F(ClientLoopTest, AStreamedWriteFeedsItsToolsStreamingHook) {
    // With native function calls on, the scripted replies carry calls as indexed argument pieces,
    // not as JSON in the output text.
    set_model([](model::CustomModel& m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->native_function_call = true;
    });
    // One turn holds two calls. The later pieces of the write come with an empty id and name, so
    // only the index 1 ties them to the call that the first piece opened.
    models->reply({output("", {delta(0, "call_view000000", "view_files", R"({"files":["a"]})")}),
                   output("", {delta(1, "call_write00000", "write_to_file", R"({"file_path":"b.txt",)")}),
                   output("", {delta(1, "", "", R"("content":"ab)")}), output("", {delta(1, "", "", R"(c"})")}),
                   done()});
    // The second turn is plain text without a call, and the run must still end in success.
    models->reply({output("done it"), done()});

    ASSERT_TRUE(execute());
    std::vector<int> kinds;
    for (const auto& r : tools->streamed) {
        EXPECT_EQ(r.name, "write_to_file");
        kinds.push_back(r.kind);
    }
    // The write's arguments come in three pieces, so the hook sees kind 1 three times while they
    // grow and then kind 0 with the final parameters. The view_files piece adds no entry.
    EXPECT_EQ(kinds, (std::vector<int>{1, 1, 1, 0}));
    ASSERT_EQ(tools->streamed.size(), 4u);
    // The first piece stops after a comma and is not valid JSON by itself, yet the hook gets a
    // well-formed object with the one field that is already whole.
    EXPECT_EQ(json::to_text(tools->streamed[0].params), R"({"file_path":"b.txt"})");
    // The content was split as "ab" and "c" over two pieces; the final parameters must hold them
    // joined.
    EXPECT_EQ(json::to_text(tools->streamed[3].params), R"({"file_path":"b.txt","content":"abc"})");
    auto items = channel->items();
    ASSERT_GE(items.size(), 2u);
    // The view_files call opened items[0], so the write is items[1]. Each hook call must carry
    // that item's tool call id, or the streamed text could not be matched to the item shown.
    for (const auto& r : tools->streamed) EXPECT_EQ(r.id, items[1].tool_call_info.id);
    // Both calls of the turn run, in the order in which the model gave them. The size is asserted
    // first because the next lines index into the list.
    ASSERT_GE(tools->runs.size(), 2u);
    EXPECT_EQ(tools->runs[0].name, "view_files");
    EXPECT_EQ(tools->runs[1].name, "write_to_file");
}

// Whatever code ends the turn, the hook's last call must be the abort, the run must fail with that
// same code, and the half-written call must not run.
TEST_F(ClientLoopTest, ATurnEndingWithAnErrorWhileAWriteStreamsAbortsItsHook) {
    set_model([](model::CustomModel& m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->native_function_call = true;
    });
    struct Case {
        const char* name;
        std::int32_t code;
    };
    for (const Case& c : {Case{"remote error", 5001}, Case{"output limit, tool cannot go on", 987}}) {
        SCOPED_TRACE(c.name);
        // New models and tools for each case, so that the streamed and runs lists checked below
        // hold only what this case recorded.
        models = std::make_shared<ScriptedModels>();
        tools = std::make_shared<RecordingTools>();
        // The arguments break off inside the content string, before its closing quote, and the
        // error event follows instead of a normal end.
        models->reply({output("", {delta(0, "call_write00000", "write_to_file", R"({"file_path":"b.txt","content":"x)")}),
                       error_event(c.code, "cut")});
        auto result = execute();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        ASSERT_FALSE(tools->streamed.empty());
        EXPECT_EQ(tools->streamed.back().kind, 4);
        EXPECT_EQ(tools->streamed.back().name, "write_to_file");
        // The abort still passes on what had arrived: the open string and object are closed, so
        // the cut "x" becomes a complete value.
        EXPECT_EQ(json::to_text(tools->streamed.back().params), R"({"file_path":"b.txt","content":"x"})");
        EXPECT_TRUE(tools->runs.empty());
    }
}

// Each run is reported when it starts and by its outcome; a held call the user rejects as skipped.
TEST_F(ClientLoopTest, EachCallsRunIsReportedToTheAnalytics) {
    using framework::core::UserActionDecision;
    // Filled together by the callback below, so the same index in reports and params means the
    // same report.
    std::vector<std::pair<std::string, telemetry::QuenbyEventKind>> reports;
    std::vector<telemetry::AgentToolCallQuenbyParams> params;
    // The callback captures these locals by reference, so it may only be called while this test's
    // frame is alive.
    report_tool_call = [&](const telemetry::AgentToolCallQuenbyParams& p, telemetry::QuenbyEventKind kind) {
        reports.emplace_back(p.tool_type, kind);
        params.push_back(p);
    };
    std::vector<telemetry::AgentCodeCompRequestSuccessQuenbyParams> turns;
    model_successes = [&](const telemetry::AgentCodeCompRequestSuccessQuenbyParams& p) { turns.push_back(p); };
    confirmation->held = {"run_command"};
    // The answer is queued before the run starts, ready for when the held run_command call asks
    // for it.
    confirmation->answers.push_back(answer(UserActionDecision::Reject));
    models->reply({output(call_json("view_files", R"({"files":["a.txt"]})")), done()});
    models->reply({output(call_json("run_command", R"({"command":"rm -rf x"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());

    using K = telemetry::QuenbyEventKind;
    // The rejected run_command has a start and a skip but no success, while view_files has a start
    // and a success. For finish only the start is fixed here.
    const std::vector<std::pair<std::string, K>> expected{
        {"view_files", K::tool_call_run},   {"view_files", K::tool_call_success}, {"run_command", K::tool_call_run},
        {"run_command", K::tool_call_skip}, {"finish", K::tool_call_run}};
    // Only the first five reports are compared, so whatever is reported after the start of finish
    // does not matter. The size check keeps begin() + 5 inside the vector.
    ASSERT_GE(reports.size(), expected.size());
    EXPECT_EQ(std::vector(reports.begin(), reports.begin() + 5), expected);
    EXPECT_EQ(params[0].chat_model, "m");
    EXPECT_EQ(params[0].agent_type, "builder");
    EXPECT_EQ(params[0].now_run_mode, std::optional<std::string>("auto"));
    EXPECT_EQ(params[0].is_cloud_agent, 0u);
    // Index 1 is the success report of view_files; the duration is checked there, on the outcome,
    // not on the start.
    EXPECT_TRUE(params[1].run_duration);
    EXPECT_EQ(params[2].auto_run, std::optional<std::int32_t>(0));  // it waited for the user
    // Each of the three model turns streamed to its end.
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0].chat_model, "m");
    EXPECT_EQ(turns[0].message_id, "u-1");
    EXPECT_EQ(turns[0].agent_type, "builder");
}

// One apply_patch call that touches two files is shown as two plan items, each under the tool name
// that fits its change: the added file as write_to_file, the deleted one as delete_file.
TEST_F(ClientLoopTest, APatchCallReachesTheIdeAsOneItemPerFile) {
    auto inside = std::make_shared<chat::AgentContext>();
    inside->workspace_folders = std::vector<std::string>{"/w/proj"};
    plan.agent_context = inside;
    // The patch has one Add File and one Delete File section, in that order, which fixes the order
    // of the items checked below.
    models->reply({output(call_json(
                       "apply_patch",
                       R"({"patch":"*** Begin Patch\n*** Add File: a.txt\n+x\n*** Delete File: b.txt\n*** End Patch"})")),
                   done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());
    auto items = channel->items();
    // Two items for the patch and one for finish; the apply_patch call has no item of its own.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].id.ends_with("-0")) << items[0].id;
    EXPECT_EQ(items[0].tool_call_info.name, "write_to_file");
    EXPECT_TRUE(items[1].id.ends_with("-1")) << items[1].id;
    EXPECT_EQ(items[1].tool_call_info.name, "delete_file");
    // Dropping the two characters of "-0" and "-1" must leave the same text, which shows that both
    // items come from one call. The cut of two fits one-digit suffixes only.
    EXPECT_EQ(items[0].id.substr(0, items[0].id.size() - 2), items[1].id.substr(0, items[1].id.size() - 2));
    EXPECT_EQ(items[2].tool_call_info.name, "finish");
}

// The repositories of named skills.
class FixedSkills final : public LoopSkills {
public:
    // Keyed by skill name. A test fills it before the run, and lookups do not change it.
    std::map<std::string, WorkspaceGitMeta> repositories;
    // The name is taken by value, so the coroutine frame owns it and it stays valid however late
    // the body runs.
    asio::awaitable<std::optional<WorkspaceGitMeta>> skill_repository(TurnScope, std::string name) override {
        auto it = repositories.find(name);
        // A skill without an entry is no error: the caller gets an empty optional.
        if (it == repositories.end()) co_return std::nullopt;
        co_return it->second;
    }
};

// Each call is counted once by the analytics: one start report holding the user's configured run
// mode of the tool, the policy's now-run-mode and the skill's repository; a streamed write is
// reported once, when it is first seen.
TEST_F(ClientLoopTest, EachCallHasOneStartReportWithItsRunModesAndSkill) {
    using framework::core::UserActionDecision;
    std::vector<telemetry::AgentToolCallQuenbyParams> starts;
    // The start value 99 cannot be mistaken for the expected 0, so the check below also fails if
    // the write is never reported.
    std::size_t runs_at_write_report = 99;
    report_tool_call = [&](const telemetry::AgentToolCallQuenbyParams& p, telemetry::QuenbyEventKind kind) {
        if (kind != telemetry::QuenbyEventKind::tool_call_run) return;
        // Keeps how many tools had run at the moment of the report, which tells a report made
        // during streaming from one made at execution.
        if (p.tool_type == "write_to_file") runs_at_write_report = tools->runs.size();
        starts.push_back(p);
    };
    auto repositories = std::make_shared<FixedSkills>();
    repositories->repositories["review"] = WorkspaceGitMeta{"https://git.example/skills", "main"};
    skills = repositories;
    // Skill and run_mcp are added to the offered tools, as the loop looks up the configured run
    // mode only for tools that the turn offers.
    tools->offered.push_back("Skill");
    tools->offered.push_back("run_mcp");
    confirmation->held = {"run_command"};
    confirmation->answers.push_back(answer(UserActionDecision::Approve));
    // The first value is expected back as auto_run_mode and the second as run_mode_version.
    confirmation->run_modes["run_command"] = {"whitelist", "v2"};
    confirmation->run_modes["run_mcp"] = {"alwaysRun", "v2"};
    const std::string write = call_json("write_to_file", R"({"file_path":"b.txt","content":"one two three"})");
    // The cuts at 60 and 72 (60 + 12) leave no gap or overlap, so the pieces join to the whole
    // call. The loop meets the same write several times and must still report it once. The text
    // has to be at least 72 long, because substr throws when its start lies past the end.
    models->reply({output(write.substr(0, 60)), output(write.substr(60, 12)), output(write.substr(72)), done()});
    models->reply({output(call_json("run_command", R"({"command":"ls"})")), done()});
    models->reply({output(call_json("run_mcp", R"({"server_name":"db","tool_name":"q","args":{}})")), done()});
    models->reply({output(call_json("Skill", R"({"name":"review"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());

    std::map<std::string, std::vector<telemetry::AgentToolCallQuenbyParams>> by_tool;
    // Grouped by tool so that each count can be checked without fixing the order between tools.
    for (const auto& p : starts) by_tool[p.tool_type].push_back(p);
    for (const char* name : {"write_to_file", "run_command", "run_mcp", "Skill", "finish"}) {
        SCOPED_TRACE(name);
        // operator[] makes an empty list for a tool that was not reported, so a missing report
        // shows as 0 against 1. Passing this assert is also what makes the front() calls below
        // valid.
        ASSERT_EQ(by_tool[name].size(), 1u);
    }
    EXPECT_EQ(runs_at_write_report, 0u);  // reported while it streamed, before it ran
    const auto& command = by_tool["run_command"].front();
    EXPECT_EQ(command.auto_run_mode, std::optional<std::string>("whitelist"));  // the configuration's, not the policy's
    EXPECT_EQ(command.run_mode_version, std::optional<std::string>("v2"));
    // The call was held for the user, so its current mode is manual although the configured one is
    // whitelist. The two fields come from different sources and must not be mixed.
    EXPECT_EQ(command.now_run_mode, std::optional<std::string>("manual"));
    EXPECT_EQ(command.auto_run, std::optional<std::int32_t>(0));
    const auto& mcp = by_tool["run_mcp"].front();
    EXPECT_EQ(mcp.auto_run_mode, std::optional<std::string>("alwaysRun"));
    EXPECT_EQ(mcp.mcp_name, std::optional<std::string>("db"));
    EXPECT_EQ(mcp.now_run_mode, std::optional<std::string>("unknown"));
    const auto& skill = by_tool["Skill"].front();
    EXPECT_EQ(skill.skill_name, std::optional<std::string>("review"));
    EXPECT_EQ(skill.git_repo_url, std::optional<std::string>("https://git.example/skills"));
    EXPECT_EQ(skill.git_branch, std::optional<std::string>("main"));
    // The test configures no run mode for Skill, so the field stays empty instead of taking a
    // default.
    EXPECT_FALSE(skill.auto_run_mode);
    EXPECT_EQ(skill.now_run_mode, std::optional<std::string>("auto"));
    EXPECT_FALSE(by_tool["write_to_file"].front().auto_run_mode);
    // Writes and tools the turn does not offer are not looked up in the configuration.
    for (const auto& name : confirmation->resolved) {
        EXPECT_NE(name, "write_to_file");
        EXPECT_NE(name, "finish");
    }
}

// The diagnostics after a finish: the marker names the model and whether they were read; the
// progress record counts the edited files, then the files and the diagnostics read; only read
// diagnostics go to the model.
TEST_F(ClientLoopTest, TheDiagnosticsAfterAFinishAreMarkedAndCounted) {
    struct Case {
        const char* name;
        // The JSON that the diagnostics tool returns. The status beside it decides whether it
        // counts as read.
        const char* data;
        ToolcallStatus status;
        const char* read;
        // The expected numbers in the progress record: distinct files with diagnostics, then
        // single diagnostics.
        std::uint64_t files, count;
        // How many times the model is asked. Two turns are the write and the finish; a third means
        // that the loop went on after the diagnostics.
        std::size_t requests;
    };
    // Three entries, but b.txt occurs twice, so the files count is 2 while the diagnostics count
    // is 3.
    const char* two_files =
        R"([{"uri":"b.txt","range":{"startLineNumber":1,"startColumn":1,"endLineNumber":1,"endColumn":2},"message":"x","severity":1},)"
        R"({"uri":"c.txt","range":{"startLineNumber":2,"startColumn":1,"endLineNumber":2,"endColumn":2},"message":"y","severity":1},)"
        R"({"uri":"b.txt","range":{"startLineNumber":3,"startColumn":1,"endLineNumber":3,"endColumn":2},"message":"z","severity":1}])";
    const Case cases[] = {
        // Read diagnostics go to the model, which answers once more.
        {"three in two files", two_files, ToolcallStatus::success, "true", 2, 3, 3},
        // None: the call becomes the finish and the run ends.
        {"data that is no list", R"({"x":1})", ToolcallStatus::success, "true", 0, 0, 2},
        // A failed read is no finish: the model is asked again.
        {"a failed read", two_files, ToolcallStatus::failed, "false", 0, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models = std::make_shared<ScriptedModels>();
        tools = std::make_shared<RecordingTools>();
        // The history is renewed along with the models and tools, so no case starts with the
        // messages of the one before.
        history = std::make_shared<MemoryHistory>();
        tools->diagnostics = parse_json(c.data);
        tools->diagnostics_status = c.status;
        models->reply({output(call_json("write_to_file", R"({"file_path":"b.txt","content":"x"})")), done()});
        models->reply({output(call_json("finish", R"({"summary":"one"})")), done()});
        // This third reply is used only where the loop asks again; the case whose data is no list
        // ends after two requests and leaves it unread.
        models->reply({output(call_json("finish", R"({"summary":"two"})")), done()});
        // An aggregate filled by position, so a change to the order of the members in
        // ClientLoopServices has to be followed here.
        ClientLoopServices services{models, history, tools, confirmation, nullptr, nullptr, {}, {}, nullptr, nullptr};
        ClientLoopOptions options;
        // Eight turns leave room above the three that the longest case needs, so the limit does
        // not decide the request counts.
        options.default_max_turns = 8;
        TurnScope scope;
        scope.agent_context = plan.agent_context;
        scope.chat_context = chat;
        scope.model = chat->model_info;
        scope.task_id = "task-1";
        scope.user_message_id = "u-1";
        scope.tool_map = std::make_shared<toolcall::ToolcallMap>();
        // The pass is built and driven directly, unlike the execute() of the other tests, because
        // its values are read after the run.
        auto pass = std::make_shared<LoopPass>(services, options, scope, nullptr);
        ASSERT_TRUE(run(pass->run(true)));
        // A reference into the pass, valid as long as the shared pointer above holds it.
        const PlanValuesV2& values = pass->values();
        ASSERT_TRUE(values.diagnostics_marker);
        EXPECT_EQ(*values.diagnostics_marker, (DiagnosticsMarker{"m", c.read, "false"}));
        ASSERT_TRUE(values.diagnostics_progress);
        // The leading count is the one edited file, b.txt. In the failed case the data still lists
        // three diagnostics, but files and count are 0 because an unsuccessful read is not
        // counted.
        EXPECT_EQ(*values.diagnostics_progress, (DiagnosticsProgress{1, 1, c.files, c.count, 1, 0, 0, 0}));
        EXPECT_EQ(models->requests.size(), c.requests);
    }
}

// The split goes by position: the first message is the system prompt, the second is the session
// context if the flag is set, and the rest are user input. Four messages with session context give
// m0, m1 and then m2 and m3 as the two user messages.
TEST(OneFunctionRender, SplitsSystemSessionContextAndUserInput) {
    // Gives message i the text "m" plus i, so that a part of the split shows which position it
    // came from.
    const auto messages = [](std::size_t n) {
        std::vector<LLMRawChatMessage> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i].content.push_back(text_part("m" + std::to_string(i)));
        return out;
    };
    struct Case {
        std::size_t rendered;
        bool session_context;
        const char* error;  // null: split
        std::size_t user_messages;
    };
    // The least number of messages depends on the flag. One message with session context is
    // refused, since nothing is left for the context, while two are enough and leave the user
    // input empty, which is no error.
    const Case cases[] = {
        {0, false, "[PlanServiceV2] failed to render system prompt, expected 1 but got 0", 0},
        {1, true, "[PlanServiceV2] failed to render system prompt, expected 1 but got 1", 0},
        {2, false, nullptr, 1},
        {2, true, nullptr, 0},
        {4, true, nullptr, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rendered) + (c.session_context ? " with session context" : ""));
        auto split = split_one_function_render(messages(c.rendered), c.session_context);
        if (c.error) {
            ASSERT_FALSE(split);
            EXPECT_EQ(split.error().kind, TaskExecError::Kind::SystemError);
            EXPECT_EQ(split.error().message, c.error);
            // A refused render has no parts to look at, so the checks below are left out.
            continue;
        }
        ASSERT_TRUE(split);
        EXPECT_EQ(split->system.content.front().text, std::optional<std::string>("m0"));
        EXPECT_EQ(split->session_context.has_value(), c.session_context);
        ASSERT_EQ(split->user_input.size(), c.user_messages);
        // front() on an empty vector is undefined, so the first user message is read only where
        // one is expected.
        if (c.user_messages) {
            EXPECT_EQ(split->user_input.front().content.front().text,
                      std::optional<std::string>(c.session_context ? "m2" : "m1"));
        }
    }
}

// A model rendering by DSL with one function: one render without token checks; with session
// context the rendered input follows the system prompt in every request and no user input is left
// to save. Every request carries the turn's render input.
TEST_F(ClientLoopTest, AOneFunctionDslRenderWithSessionContextSavesNoUserInput) {
    // Both roads get the same tiny token limit and session context. Only the DSL flags differ, so
    // the different outcome comes from the road taken.
    for (const bool dsl : {true, false}) {
        SCOPED_TRACE(dsl ? "dsl with one function" : "two renders");
        set_model([&](model::CustomModel& m) {
            m.extra_config = model::ModelExtraConfig{};
            m.extra_config->v2_render_by_dsl = dsl;
            m.extra_config->v2_render_by_dsl_with_one_function = dsl;
            m.extra_config->v2_use_session_context = true;
            m.prompt_max_tokens = 10;  // the two-render road's limit check fails at once
        });
        models = std::make_shared<ScriptedModels>();
        history = std::make_shared<MemoryHistory>();
        models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
        auto result = execute();
        // The two-render road must stop with the token limit error. Nothing after this branch
        // applies to it.
        if (!dsl) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, TaskExecError::Kind::PromptTokenExceedLimit);
            continue;
        }
        ASSERT_TRUE(result) << task::display_text(result.error());
        // The render's second message went to the session context, so no entry may be saved under
        // the user_input source. An empty list of sources passes as well.
        for (const auto& source : history->sources) EXPECT_NE(source, "user_input");
        ASSERT_EQ(models->requests.size(), 1u);
        const auto& request = models->requests[0];
        ASSERT_GE(request.messages.size(), 2u);
        EXPECT_EQ(request.messages[0].role, "system");
        EXPECT_EQ(request.messages[1].role, "user");  // the session context
        ASSERT_TRUE(request.render_input);
        // if_contains gives a null pointer for a missing key, so the assert below comes before the
        // pointer is used.
        const auto* variables = request.render_input->as_object().if_contains("variables");
        ASSERT_TRUE(variables && variables->is_object());
        EXPECT_EQ(variables->as_object().at("finish_tool_name"), bj::value("finish"));
    }
}

// The same through the render service: one render of every section, whose render input every
// request carries.
TEST_F(ClientLoopTest, AOneFunctionDslRenderThroughTheRenderServiceCarriesItsRenderInput) {
    prompt_render = std::make_shared<prompt_render::PlanPromptRenderServiceImpl>(nullptr);
    set_model([&](model::CustomModel& m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->v2_render_by_dsl = true;
        m.extra_config->v2_render_by_dsl_with_one_function = true;
        // The limit of 10 would stop a render that checks tokens; success here shows that this
        // road does not.
        m.prompt_max_tokens = 10;  // no token check in this render
    });
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    auto result = execute();
    ASSERT_TRUE(result) << task::display_text(result.error());
    ASSERT_EQ(models->requests.size(), 1u);
    const auto& request = models->requests[0];
    EXPECT_EQ(request.messages.front().role, "system");
    ASSERT_TRUE(request.render_input);
    const auto* variables = request.render_input->as_object().if_contains("variables");
    ASSERT_TRUE(variables && variables->is_object());
    EXPECT_FALSE(variables->as_object().empty());
    ASSERT_FALSE(history->sources.empty());
    // Session context is not switched on here, so, unlike in the test before, the rendered user
    // input is saved, and as the first history entry.
    EXPECT_EQ(history->sources.front(), "user_input");
}

class ClientLoopEventsTest : public ClientLoopTest {
protected:
    // The base fixture is set up first. Then the privacy mode is fixed to off, and a sink keeps
    // each event in memory for the tests to read.
    void SetUp() override {
        ClientLoopTest::SetUp();
        telemetry::set_privacy_mode_source(
            std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
        // The sink captures this and is installed outside the fixture, so TearDown has to remove
        // it before the fixture is destroyed.
        telemetry::set_drelm_event_sink([this](telemetry::DrelmRoute, bj::object record) {
            std::lock_guard lock(m_);
            records_.push_back(std::move(record));
        });
    }
    void TearDown() override {
        telemetry::set_drelm_event_sink({});
        telemetry::set_privacy_mode_source(nullptr);
    }
    // The loop's own events, in the order sent.
    std::vector<bj::object> plan_events() {
        // The same lock as in the sink, so the list cannot grow while it is being read. The caller
        // gets copies and may change or move them.
        std::lock_guard lock(m_);
        std::vector<bj::object> out;
        for (const auto& r : records_) {
            const auto& name = r.at("payload").at("name").as_string();
            // Records of other parts are passed over by the name prefix. Only the payload is kept,
            // so tests read name, categories and metrics directly from each event.
            if (name.starts_with("kesto_corvo_task_plan_")) out.push_back(r.at("payload").as_object());
        }
        return out;
    }
    static std::vector<std::string> names(const std::vector<bj::object>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(e.at("name").as_string());
        return out;
    }

private:
    std::mutex m_;
    // Whole records as the sink got them, of every name; plan_events() does the filtering. Guarded
    // by m_.
    std::vector<bj::object> records_;
};

TEST_F(ClientLoopEventsTest, EachTurnReportsItsFirstAndFinalToken) {
    // The leading empty output carries no token. It must not count as the first one, but has to be
    // noted in the first-token event.
    models->reply({output(""), output(call_json("view_files", R"({"files":["a.txt"]})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());

    std::vector<bj::object> events;
    // The loop runs over a temporary copy of the events, so moving entries out of it leaves the
    // recorded ones untouched.
    for (auto& e : plan_events())
        if (e.at("name") == "kesto_corvo_task_plan_first_token" || e.at("name") == "kesto_corvo_task_plan_final_token")
            events.push_back(std::move(e));
    // Each turn gives a first and then a final event, so indexes 0 and 1 belong to turn one and 2
    // and 3 to turn two.
    ASSERT_EQ(names(events), (std::vector<std::string>{"kesto_corvo_task_plan_first_token", "kesto_corvo_task_plan_final_token",
                                                       "kesto_corvo_task_plan_first_token",
                                                       "kesto_corvo_task_plan_final_token"}));
    const auto& first = events[0].at("categories").as_object();
    EXPECT_EQ(first.at("task_id"), "task-1");
    EXPECT_EQ(first.at("model_name"), "m");
    EXPECT_EQ(first.at("agent_type"), "builder");
    // Categories are text even for flags and counters, hence "0" and "1", while the metrics below
    // are numbers.
    EXPECT_EQ(first.at("native_function_call"), "0");
    EXPECT_EQ(first.at("current_turn"), "1");
    // The first turn's reply began with an empty piece; the second's did not.
    EXPECT_EQ(first.at("has_empty_response_before_first_token"), "1");
    EXPECT_EQ(events[2].at("categories").at("has_empty_response_before_first_token"), "0");
    EXPECT_EQ(events[2].at("categories").at("current_turn"), "2");
    EXPECT_GT(events[0].at("metrics").at("messages_text_length").to_number<std::uint64_t>(), 0u);
    // events[1] is the final event of turn one, whose reply held the single view_files call.
    EXPECT_EQ(events[1].at("metrics").at("tool_calls_count"), 1);
}

TEST_F(ClientLoopEventsTest, AnExecutedCallReportsTheTokensOfItsResult) {
    models->reply({output(call_json("view_files", R"({"files":["a.txt"]})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());

    std::vector<bj::object> usage;
    for (const auto& e : plan_events())
        if (e.at("name") == "kesto_corvo_task_plan_tool_token_usage") usage.push_back(e);
    // At least one, because further usage events are not ruled out; the first must belong to
    // view_files.
    ASSERT_GE(usage.size(), 1u);
    EXPECT_EQ(usage[0].at("categories").at("tool_name"), "view_files");
    EXPECT_EQ(usage[0].at("categories").at("model_name"), "m");
    // "result of view_files" (20 bytes) and {"files":["a.txt"]} (19 bytes), each over 3.3 rounded up.
    EXPECT_EQ(usage[0].at("metrics").at("result_token"), 7 + 6);
}

TEST_F(ClientLoopEventsTest, AReplyCutAtTheOutputLimitIsReportedWithItsTool) {
    // Only write_to_file is named as able to go on after a cut. The reply below is cut in a
    // view_files call, so the run ends with code 987.
    tools->continuable = {"write_to_file"};
    // The text breaks off inside the params, after the tool name is complete, which is why the
    // event can still name the tool.
    const std::string cut = R"({"toolcall":{"name":"view_files","thought":"t","params":{"files":["a)";
    auto session = std::make_shared<chat::AgentContext>();
    session->chat_session_id = "s-9";
    plan.agent_context = session;
    models->reply({output(cut), error_event(987, "length")});
    auto result = execute();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 987);
    EXPECT_EQ(history->exceptions, (std::vector<std::uint8_t>{1}));

    auto events = plan_events();
    std::vector<bj::object> cut_events;
    for (const auto& e : events)
        if (e.at("name") == "kesto_corvo_task_plan_llm_output_exceed_limit") cut_events.push_back(e);
    // The cut must be reported exactly once, although the run also fails with the error.
    ASSERT_EQ(cut_events.size(), 1u);
    const auto& fields = cut_events[0].at("categories").as_object();
    EXPECT_EQ(fields.at("model_name"), "m");
    EXPECT_EQ(fields.at("toolcall_name"), "view_files");
    EXPECT_EQ(fields.at("session_id"), "s-9");
}

// Through the render service the pass's system prompt is the rendered system part (the tools and
// the loop's answer form in text mode) and the saved user input carries no final input.
TEST_F(ClientLoopTest, ThePromptRendersThroughTheRenderServiceWithoutAFinalInputOnTheFirstPass) {
    prompt_render = std::make_shared<prompt_render::PlanPromptRenderServiceImpl>(nullptr);
    models->reply({output(call_json("finish", R"({"summary":"ok"})")), done()});
    ASSERT_TRUE(execute());
    ASSERT_EQ(models->requests.size(), 1u);
    const auto& system = models->requests[0].messages.front();
    ASSERT_EQ(system.role, "system");
    const std::string system_text = system.content.front().text.value_or("");
    EXPECT_NE(system_text.find("\"toolcall\""), std::string::npos) << system_text;
    EXPECT_NE(system_text.find("<tools>\ntools\n</tools>"), std::string::npos) << system_text;
    ASSERT_FALSE(history->sources.empty());
    EXPECT_EQ(history->sources[0], "user_input");
    std::string saved;
    // The text may be spread over several parts, so all of them are joined; parts without text add
    // nothing.
    for (const auto& p : history->messages.front().content) saved += p.text.value_or("");
    // Checked first because a search in an empty string finds nothing either, and the next line
    // would then pass without proving anything.
    EXPECT_FALSE(saved.empty());
    EXPECT_EQ(saved.find("All steps are done"), std::string::npos) << saved;
}

}  // namespace
}  // namespace corvo::plan
