// The server-driven turn: the create-agent-task request and its start against the mock agent
// server, custom agent walks, model configuration events, the response header line, the task's
// background jobs, inbox pollers and the listener.

#include "server_turn_support.hpp"

namespace corvo::plan {
namespace {

// ---- the response header line ----

TEST(ServerTurn, TheHeaderLineShowsLogIdAndTimingOrNothing) {
    struct Case {
        ResponseHeaders headers;
        std::string line;
    };
    // The two values are joined by one space even when one is missing: a timing of "t" without a
    // log id gives two spaces before the "t", and no headers at all leave two spaces at the end.
    // Names are matched with their case, so "X-Qz-Logid" gives the same line as no header.
    const std::vector<Case> cases{
        {{{"x-qz-logid", "abc"}, {"server-timing", "total;dur=12"}}, "[PlanServiceV2] get header info: abc total;dur=12"},
        {{{"server-timing", "t"}}, "[PlanServiceV2] get header info:  t"},
        {{}, "[PlanServiceV2] get header info:  "},
        {{{"X-Qz-Logid", "other case"}}, "[PlanServiceV2] get header info:  "},
    };
    for (const auto& c : cases) EXPECT_EQ(header_info_line(c.headers), c.line);
}

// ---- model configuration events ----

TEST(ServerTurn, ModelConfigSwitchesDecodeFromAnObjectOrFifteenValues) {
    // The object form is lenient: the unknown key "other" is skipped, and a null switch ends up
    // unset, just like one that is not named at all.
    auto object = deserialize_model_config_switches(bj::parse(R"({"native_function_call": true, "other": 1,
                                                                  "enable_image_ocr": null})"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->native_function_call, std::optional<bool>(true));
    EXPECT_FALSE(object->enable_image_ocr);
    EXPECT_FALSE(object->use_v2_process);

    // The array form goes by position. Only index 1 is true, so use_v3_agent must be the second
    // value, and the other switches come out as an explicit false where the object form would
    // leave them unset.
    bj::array fifteen;
    for (int i = 0; i < 15; ++i) fifteen.emplace_back(i == 1);
    auto array = deserialize_model_config_switches(fifteen);
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->use_v3_agent, std::optional<bool>(true));
    EXPECT_EQ(array->use_v2_process, std::optional<bool>(false));

    // One value short, which makes this the wrong-length case: 14 values are refused rather than
    // read as far as they go.
    fifteen.pop_back();
    const std::vector<std::pair<bj::value, std::string>> bad{
        {fifteen, "invalid length 14"}, {bj::value("x"), "invalid type"}, {bj::parse(R"({"use_v3_agent": 1})"), "invalid value"}};
    // The texts are searched for as parts of the message, so the wording around them may change
    // without breaking the test.
    for (const auto& [value, text] : bad) {
        auto decoded = deserialize_model_config_switches(value);
        ASSERT_FALSE(decoded) << bj::serialize(value);
        EXPECT_NE(decoded.error().find(text), std::string::npos) << decoded.error();
    }
}

TEST(ServerTurn, AModelConfigEventReplacesWhatItCarriesAndKeepsWhatFailsToDecode) {
    // Each field set here is the fallback for one the event leaves out or fills with an unusable
    // value, so the old values differ from all the new ones.
    model::CustomModel current;
    current.config_name = "old-config";
    current.model_name = "old-model";
    current.max_turn = 7;
    current.prompt_max_tokens = 100;
    model::ConfigExtraConfig old_switches;
    old_switches.parallel_tool_calling = true;
    current.function_extra_config = old_switches;

    adapter::ModelConfigEvent event;
    event.config_name = "new-config";
    // Zero turns and, on the next line, a negative prompt limit count as not given, so 7 and 100
    // survive. The 5 for max_tokens is usable and fills a field the current model has unset.
    event.max_turn = 0;
    event.prompt_max_tokens = -1;
    event.max_tokens = 5;
    event.extra_config = bj::parse(R"({"native_function_call": true})");
    auto next = parse_model_config_event(event, current);
    EXPECT_EQ(next.config_name, "new-config");
    EXPECT_EQ(next.model_name, "old-model");
    EXPECT_EQ(next.max_turn, std::optional<std::uint64_t>(7));
    EXPECT_EQ(next.prompt_max_tokens, std::optional<std::int32_t>(100));
    EXPECT_EQ(next.max_tokens, std::optional<std::int32_t>(5));
    // The whole switch record is replaced: the old parallel switch is gone.
    ASSERT_TRUE(next.function_extra_config);
    EXPECT_EQ(next.function_extra_config->native_function_call, std::optional<bool>(true));
    EXPECT_FALSE(next.function_extra_config->parallel_tool_calling);

    // The capture has to exist before the call whose warning it should hold.
    http_test::LogCapture log;
    // A plain string is neither an object nor an array, so decoding fails. That costs only the
    // switches, which stay as they were with parallel_tool_calling on; the new config name is
    // still taken.
    event.extra_config = bj::value("x");
    auto kept = parse_model_config_event(event, current);
    EXPECT_EQ(kept.function_extra_config, current.function_extra_config);
    EXPECT_EQ(kept.config_name, "new-config");
    EXPECT_TRUE(log.contains("[ModelConfig] Failed to parse extra_config: ")) << log.text();
}

// ---- the create-agent-task request ----

TEST(ServerTurn, TheRequestKeepsItsKeyOrderAndLeavesOutTheDecoupledKeys) {
    TurnStartValues v;
    v.agent_id = "builder";
    // The record's type and the turn's type are separate inputs and differ here on purpose of the
    // check: the builder record comes with an agent id that must not be sent.
    v.agent_record_type = AgentType::builder;
    v.agent_type = AgentType::search;
    v.model.config_name = "c";
    v.model.model_name = "m";
    // The repeated read_file is written once, at its first position, so the list sent has two
    // names.
    v.tools = {"read_file", "run_command", "read_file"};
    v.history_message_limit = 40;
    auto off = json::encode(build_create_agent_task_request(v)).as_object();
    EXPECT_EQ(off.size(), 36u);  // 34 always written, history_message_limit and function
    // The order of the keys is part of what is checked, hence the look at both ends of the object
    // and not just at its contents.
    EXPECT_EQ(keys_of(off).front(), "agent_id");
    EXPECT_EQ(keys_of(off).back(), "function");
    EXPECT_TRUE(off.at("agent_id").is_null());  // only custom and DSL agents send their id
    EXPECT_TRUE(off.at("tunnel_id").is_null());
    EXPECT_TRUE(off.at("request_seq").is_null());
    EXPECT_TRUE(off.at("enable_decouple_model_extra_config").is_null());
    EXPECT_EQ(off.at("function"), "vond_coder");
    EXPECT_EQ(off.at("history_message_limit"), 40);
    EXPECT_EQ(bj::serialize(off.at("available_tool_list")), R"(["read_file","run_command"])");
    const auto& extra = off.at("extra_config").as_object();
    EXPECT_EQ(extra.at("disable_exit_plan_mode_tool"), true);
    EXPECT_FALSE(extra.contains("trackplayback_config"));
    // These keys are missing altogether while decoupling is off, unlike tunnel_id or request_seq
    // above, which are written as null. A change that wrote them as null would fail here.
    for (const char* key : {"raw_rules", "mcp_folder_base_path", "cached_tool_groups", "agent_static_dsl_name"})
        EXPECT_FALSE(off.contains(key)) << key;

    // The same values are reused with decoupling on and a DSL agent, so the keys that appear now
    // come from these few changes.
    v.decouple = true;
    v.agent_record_type = AgentType::dsl_agent;
    v.agent_type = AgentType::dsl_agent;
    v.agent_id = "vond_team";
    v.mcp_folder_base_path = "/cache/mcps";
    auto on = json::encode(build_create_agent_task_request(v)).as_object();
    EXPECT_EQ(on.at("agent_id"), "vond_team");
    EXPECT_EQ(on.at("enable_decouple_model_extra_config"), true);
    EXPECT_EQ(on.at("mcp_folder_base_path"), "/cache/mcps");
    EXPECT_TRUE(on.contains("raw_rules"));
    EXPECT_TRUE(on.contains("agent_static_dsl_name"));
    EXPECT_EQ(on.at("extra_config").at("disable_parallel_agent"), false);
}

// ---- custom agents ----

TEST(ServerTurn, TheAgentWalkFetchesEachAgentOnceBreadthFirst) {
    Agents agents;
    // R and A name each other, and B is reached from both, so the walk needs to remember what it
    // has seen. R queues A and B; A then offers B, already queued, and R, already fetched, and
    // neither is asked for again.
    agents.add("R", AgentType::custom, {"A", "B"});
    agents.add("A", AgentType::custom, {"B", "R"});
    agents.add("B", AgentType::custom, {});
    auto infos = run(get_custom_agent_infos(agents, {}, "R", false, AgentType::chat_v3, nullptr));
    ASSERT_TRUE(infos);
    EXPECT_EQ(agents.fetched, (std::vector<std::string>{"R", "A", "B"}));
    ASSERT_EQ(infos->custom_agent_list.size(), 3u);
    for (const auto& info : infos->custom_agent_list) EXPECT_EQ(info.agent_type, AgentType::custom_v3);
    // Skipping a repeated fetch does not shorten the member list: A still lists both B and R.
    EXPECT_EQ(infos->agent_members.at("A"), (std::vector<std::string>{"B", "R"}));
    // Two entries for three agents, because the root adds none and A and B add one each.
    EXPECT_EQ(infos->subagent_mcp_infos.size(), 2u);
    auto written = json::encode(infos->custom_agent_list.front()).as_object();
    // Without a task there are no servers to name, and the two fields show that differently: the
    // tool names are written as null, while the folder info is left out.
    EXPECT_TRUE(written.at("mcp_tool_name").is_null());
    EXPECT_FALSE(written.contains("mcp_folder_info"));

    // A builder root has no record, its custom members do.
    agents.add("root", AgentType::builder, {"A", "missing-not-reached"});
    // Replaces the member list given just above, so the walk never meets missing-not-reached, an
    // id this store would answer with an error.
    agents.known["root"].members = {"A"};
    auto mixed = run(get_custom_agent_infos(agents, {}, "root", false, AgentType::builder, nullptr));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->agent_members.at("root"), (std::vector<std::string>{"A"}));
    EXPECT_EQ(mixed->custom_agent_list.front().agent_id, "A");

    // One unknown member fails the whole walk: the caller gets an AgentError and no partial list.
    agents.add("bad", AgentType::custom, {"ghost"});
    auto failed = run(get_custom_agent_infos(agents, {}, "bad", false, AgentType::chat, nullptr));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, task::TaskExecError::Kind::AgentError);
    EXPECT_NE(failed.error().message.find("AgentID not found"), std::string::npos) << failed.error().message;
}

// Each custom agent gets the task's MCP servers capped for it; a sub-agent's groups also go into
// the per-agent map, named as the model knows the servers.
TEST(ServerTurn, CustomAgentsGetTheTaskServersCappedForThem) {
    Agents agents;
    agents.add("R", AgentType::custom, {"A"});
    agents.add("A", AgentType::custom, {});
    auto task = task_for(nullptr);
    // The server id, "srv-docs", and the name, "docs", differ so that the checks below can tell
    // which of them goes into the tool names.
    toolcall::AgentExtension docs{"srv-docs", "docs", std::nullopt, {toolcall::AgentExtensionTool{"search", "", nullptr}}};
    toolcall::AgentExtension git{"srv-git", "git", std::nullopt, {toolcall::AgentExtensionTool{"log", "", nullptr}}};
    task->set_mcp_extensions(std::vector<toolcall::AgentExtension>{docs, git});
    std::vector<std::string> capped_for;
    // The lambda holds a reference to capped_for, and its coroutine uses the lambda's captures
    // while it runs, so both have to outlive the walk. The arguments are taken by value and live
    // in the coroutine's own frame.
    AgentMcpCap cap = [&capped_for](std::optional<std::vector<toolcall::AgentExtension>> servers,
                                    agent::Agent agent) -> boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>> {
        capped_for.push_back(agent.agent_id);
        if (agent.agent_id == "R") co_return std::vector<toolcall::AgentExtension>{};
        // Drops docs and leaves git. The agent A must therefore start from the task's full list:
        // had the root's empty result been passed down, there would be nothing to erase.
        servers->erase(servers->begin());
        co_return servers;
    };
    auto infos = run(get_custom_agent_infos(agents, {}, "R", false, AgentType::custom, task, cap));
    ASSERT_TRUE(infos);
    EXPECT_EQ(capped_for, (std::vector<std::string>{"R", "A"}));
    ASSERT_EQ(infos->custom_agent_list.size(), 2u);
    EXPECT_FALSE(infos->custom_agent_list[0].mcp_tool_name);  // nothing left for the root
    ASSERT_TRUE(infos->custom_agent_list[1].mcp_tool_name);
    EXPECT_EQ(*infos->custom_agent_list[1].mcp_tool_name,
              (std::map<std::string, std::vector<std::string>>{{"mcp_git", {"log"}}}));
    // Only the sub-agent has an entry, although the cap also ran for the root.
    ASSERT_EQ(infos->subagent_mcp_infos.size(), 1u);
    ASSERT_TRUE(infos->subagent_mcp_infos[0]);
    EXPECT_EQ(infos->subagent_mcp_infos[0]->at(0).server_name, "mcp_git");
    // The label is built up from the server's name and the tool: "git" becomes "mcp_git", and its
    // tool "log" becomes "mcp_git_log".
    EXPECT_EQ(infos->subagent_mcp_map.at("A").at(0).tools.at(0).full_label, "mcp_git_log");
}

// A built-in turn names its catalogue agent: the store finds it, and built-in roots and members give
// no custom records.
TEST(ServerTurn, ACatalogueRootGivesNoCustomRecords) {
    // The real service instead of the fake, because the point is that its own catalogue knows
    // these ids.
    agent::AgentServiceImpl store;
    for (const char* id : {"builder_v3", "ui_builder", "chat"}) {
        auto infos = run(get_custom_agent_infos(store, {}, id, false, AgentType::builder_v3, nullptr));
        ASSERT_TRUE(infos) << id << ": " << infos.error().message;
        EXPECT_TRUE(infos->custom_agent_list.empty()) << id;
        EXPECT_TRUE(infos->agent_members.empty()) << id;
        EXPECT_TRUE(infos->subagent_mcp_infos.empty()) << id;
    }
}

// ---- the turn start against the agent server ----

TEST(ServerTurn, ATurnStartSendsItsRequestWithTheDslHeaderAndNeverSetsTheSessionTokenVariable) {
    ::unsetenv("AWS_SESSION_TOKEN");
    MockBackend backend;
    // The text arrives in two fragments, "hel" and "lo", before the completion, so that the relay
    // check at the end can tell growing text from separate pieces.
    backend.script({http_test::sse({sse_event("thought", R"({"agent_type":"chat","agent_id":"a","agent_name":"a","agent_run_id":"r","first_data":false,"thought":"hel"})"),
                                    sse_event("thought", R"({"agent_type":"chat","agent_id":"a","agent_name":"a","agent_run_id":"r","first_data":false,"thought":"lo"})"), completion})});
    auto service = service_for(backend.url());
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::dsl_agent;
    entity->provider = server_turn_provider("", AgentType::dsl_agent);
    model::CustomModel model;
    model.config_name = "cfg";
    // An easily recognised value to search for later, both in the request body and, through the
    // environment variable, in the process.
    model.session_token = "turn-token-1";
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity, model);

    http_test::LogCapture log;
    StreamLoopInfo loop_info;
    auto outcome = run(call_server_generate_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(outcome) << task::debug_text(outcome.error());
    EXPECT_TRUE(outcome->task_completion);
    // The variable was cleared at the start, so a value inherited from the shell cannot hide one
    // set by the turn.
    EXPECT_EQ(::getenv("AWS_SESSION_TOKEN"), nullptr);

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/create_agent_task");
    EXPECT_EQ(requests[0].header("x-ide-dsl"), std::optional<std::string>("1"));
    EXPECT_FALSE(requests[0].header("X-Tunnel-ID"));
    auto body = bj::parse(requests[0].body).as_object();
    // The same number of keys as the request built directly from values in the key order test.
    EXPECT_EQ(body.size(), 36u);
    EXPECT_EQ(body.at("conversation_id"), "s1");
    // The names cross over here: the session_id of the request carries the user message id, and
    // the conversation_id carries the chat session id.
    EXPECT_EQ(body.at("session_id"), "u1");
    EXPECT_EQ(body.at("config_name"), "cfg");
    // The whole raw body is searched, not one key, so the token would be found wherever it was
    // nested.
    EXPECT_EQ(requests[0].body.find("turn-token-1"), std::string::npos);
    EXPECT_TRUE(log.contains("[PlanServiceV2] get header info: ")) << log.text();

    // The text reaches the relay as one plan item, replaced as it grows.
    sender.reset();
    std::vector<std::string> thoughts;
    // The loop ends when recv returns nothing, which needs the queue to have no sender left. That
    // is why the test gives up its own sender first; otherwise the last recv would keep waiting.
    while (auto item = run(receiver.recv()))
        if (auto* m = std::get_if<TurnMessage>(&*item)) thoughts.push_back(std::move(*m).take().plan_item->thought);
    // Each message holds the whole text so far, so a reader replaces what it has and does not
    // append: "hel" is followed by "hello", not by "lo".
    EXPECT_EQ(thoughts, (std::vector<std::string>{"hel", "hello"}));
}

TEST(ServerTurn, AnAgentTypeWithoutCloudVersionEndsTheTurnStartBeforeAnyRequest) {
    MockBackend backend;
    auto service = service_for(backend.url());
    auto entity = std::make_shared<Entity>();
    // A type with no cloud version, which is looked up before a client sends anything. The empty
    // request list at the end proves that order.
    entity->type = AgentType::reader;
    auto task = task_for(service);
    auto plan_context = plan_context_for(entity);
    TurnStepRequest request;
    auto opened = run(service->start_agent_gen_plan(plan_context, entity, request, task));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, 1000000);
    EXPECT_NE(opened.error().message.find("Failed to get cloud agent version: "), std::string::npos);
    EXPECT_TRUE(backend.requests().empty());
}

// ---- the task's background jobs ----

boost::asio::awaitable<JobResult> sleep_then_count(std::chrono::milliseconds d, std::shared_ptr<std::atomic<int>> ended) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
    // Reached only when the timer runs out. A cancelled wait throws instead, so a job that was
    // cancelled is not counted.
    ++*ended;
    co_return JobResult{};
}

boost::asio::awaitable<JobResult> spawn_more_then_count(TaskJobs& jobs, std::shared_ptr<std::atomic<int>> ended) {
    // The added job needs 50 ms and this one ends after 20 ms, so a drain that waited just for the
    // jobs present when it began would return with a count of 1. The reference to `jobs` has to
    // stay valid until this coroutine has used it.
    jobs.spawn(sleep_then_count(50ms, ended));  // added while this one runs
    co_return co_await sleep_then_count(20ms, ended);
}

boost::asio::awaitable<JobResult> failing_job() { co_return std::unexpected(task::TaskExecError::system("boom")); }

// Nothing cancels the token in the test below, so the job can end only by being cancelled itself.
// The token is taken by value so that the coroutine owns its copy.
boost::asio::awaitable<JobResult> wait_forever(base::CancellationToken never) {
    co_await never.cancelled();
    co_return JobResult{};
}

TEST(ServerTurn, DrainWaitsForJobsAddedMeanwhileAndStopsAtTheFirstFailure) {
    TaskJobs jobs(base::task_runtime().executor());
    auto ended = std::make_shared<std::atomic<int>>(0);
    jobs.spawn(spawn_more_then_count(jobs, ended));
    EXPECT_TRUE(run(jobs.drain()));
    EXPECT_EQ(ended->load(), 2);

    // The same job set is used again after a full drain, so a drain does not close it. The job's
    // own error comes out of the second one unchanged.
    jobs.spawn(failing_job());
    auto failed = run(jobs.drain());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "boom");
}

TEST(ServerTurn, CancelAndWaitEndsJobsThatWouldWaitForever) {
    TaskJobs jobs(base::task_runtime().executor());
    base::CancellationToken never;
    for (int i = 0; i < 3; ++i) jobs.spawn(wait_forever(never));
    // The jobs count as running as soon as spawn returns, whether or not they have started to
    // wait.
    EXPECT_EQ(jobs.running(), 3u);
    run(jobs.cancel_and_wait());
    EXPECT_EQ(jobs.running(), 0u);
}

// ---- inbox pollers and the listener ----

TEST(ServerTurn, PollIntervalsBelowOneMillisecondBecomeOneSecond) {
    // Zero and negative intervals fall back to one second, so a bad setting cannot turn the poller
    // into a busy loop. One millisecond is the smallest value taken as it is.
    EXPECT_EQ(inbox_poll_interval(0), 1000ms);
    EXPECT_EQ(inbox_poll_interval(-5), 1000ms);
    EXPECT_EQ(inbox_poll_interval(1), 1ms);
    EXPECT_EQ(inbox_poll_interval(250), 250ms);
}

TEST(ServerTurn, OnePollerPerAgentRunChecksTheInboxUntilTheAnswerCompletesTheTask) {
    MockBackend backend;
    // Still idle, then the task completes.
    backend.script({http_test::sse({sse_event("thought", R"({"agent_type":"chat","agent_id":"a","agent_name":"a","agent_run_id":"r","first_data":false,"thought":"."})"), still_idle}),
                    http_test::sse({completion})});
    auto service = service_for(backend.url());
    auto entity = std::make_shared<Entity>();
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    http_test::LogCapture log;
    spawn_agent_inbox_polling(plan_context_for(entity), 20, entity, "run-a", task, sender);
    // The second call with the same agent run id is turned away inside the call itself, which is
    // why the log can be checked at once without waiting for a job.
    spawn_agent_inbox_polling(plan_context_for(entity), 20, entity, "run-a", task, sender);
    EXPECT_TRUE(log.contains("Polling already exists for agent_run_id=run-a, skipping"));
    // The poller is one of the task's jobs, so the drain returns once its loop has ended.
    auto drained = run(task->jobs().drain());
    EXPECT_TRUE(drained);
    EXPECT_TRUE(task->is_completed());
    EXPECT_EQ(task->polling_count(), 0u);
    auto requests = backend.requests();
    // One request for each scripted answer: the idle one leads to a second check 20 ms later, and
    // the completion stops the loop.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, "/api/agent/v3/commit_toolcall_result");
        auto body = bj::parse(r.body);
        EXPECT_EQ(body.at("extra_context").at("background_agent").at("action"), "check_inbox");
        EXPECT_EQ(body.at("extra_context").at("background_agent").at("payload").at("agent_run_id"), "run-a");
        EXPECT_EQ(body.at("task_id"), "task-1");
    }
    EXPECT_TRUE(log.contains("[spawn_agent_inbox_polling] Polling loop ended for agent_run_id=run-a")) << log.text();
}

// An inbox answer that asks to go on runs inner steps; the step that completes the task sends the
// task completion and marks the task completed. A first stream that fails marks the task failed
// and completed.
TEST(ServerTurn, AnInboxRunThatGoesOnSendsTheTaskCompletionOfItsLastStep) {
    MockBackend backend;
    // A tool call that must be run locally, so the run cannot rest after this stream even though
    // the idle event follows it. The second script answers the inner step that comes next.
    const std::string call = sse_event(
        "tool_call", R"({"agent_type":"chat","agent_id":"a","agent_name":"a","agent_run_id":"r","toolcall_id":"c1",)"
                     R"("tool_name":"view_files","arguments":"{}","first_data":true,"require_local_execution":true})");
    backend.script({http_test::sse({call, still_idle}), http_test::sse({completion})});
    auto service = service_for(backend.url());
    auto entity = std::make_shared<Entity>();
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    http_test::LogCapture log;
    adapter::ResumeAgentTaskRequest request;
    request.task_id = "srv-1";
    request.agent_run_id = "r";
    // The first stream is opened by the test and handed over, as the handler takes a stream that
    // is already made and sends only the requests of the steps after it.
    auto first = adapter::resume_agent_task(agent_client(backend.url()), request, std::nullopt, std::nullopt, false);
    auto polled = run(service->handle_agent_inbox_stream(plan_context_for(entity), entity, sender, task,
                                                         std::move(first), "r"));
    ASSERT_TRUE(polled) << task::display_text(polled.error());
    // The tool call counts as waking the agent and outweighs the task_completion of false that
    // comes after it.
    EXPECT_TRUE(polled->agent_awakened);
    EXPECT_FALSE(polled->agent_still_idle);
    EXPECT_TRUE(task->is_completed());
    EXPECT_TRUE(log.contains("[handle_agent_inbox_stream] inner loop result: task_completion=true, need_continue=false, "
                             "need_force_stop=false"))
        << log.text();
    std::size_t closings = 0;
    // try_recv does not wait, which matters because the test still holds the sender and recv would
    // never see the queue closed. The loop stops at the first answer that is not an item.
    for (std::optional<TurnOutput> item; receiver.try_recv(item) == base::RecvStatus::item;)
        if (std::holds_alternative<ClosingOutput>(*item)) ++closings;
    EXPECT_EQ(closings, 1u);

    // The connection is dropped before any event, so the very first stream fails.
    backend.script({http_test::sse({}, http_test::Step::End::abort)});
    // A fresh task, since the first one is already completed and could not show what the failure
    // does.
    auto failing_task = task_for(service);
    auto broken = adapter::resume_agent_task(agent_client(backend.url()), request, std::nullopt, std::nullopt, false);
    auto failed = run(service->handle_agent_inbox_stream(plan_context_for(entity), entity, sender, failing_task,
                                                         std::move(broken), "r"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failing_task->is_failed());
    // A failed task is completed as well, so code that waits for the completed state also stops
    // after a failure.
    EXPECT_TRUE(failing_task->is_completed());
    EXPECT_TRUE(log.contains("[handle_agent_inbox_stream] Handle stream failed for agent_run_id=r: ")) << log.text();
}

TEST(ServerTurn, AQueuedMessageIsAppendedAsANewTurnWithItsPendingMessage) {
    MockBackend backend;
    backend.script({http_test::sse({completion})});
    auto service = service_for(backend.url());
    auto entity = std::make_shared<Entity>();
    auto task = task_for(service);
    chat::KeyedAppendedMessage queued;
    queued.id = "q1";
    queued.content = {chat::TextPart{"more please"}};
    queued.is_inbox = true;
    // Queued before the poller starts, so its first round already finds the message and sends it
    // in place of an inbox check.
    task->inbox().append_message(queued);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    spawn_agent_inbox_polling(plan_context_for(entity), 10, entity, "run-a", task, sender);
    EXPECT_TRUE(run(task->jobs().drain()));
    ASSERT_EQ(backend.requests().size(), 1u);
    auto body = bj::parse(backend.requests()[0].body);
    EXPECT_EQ(body.at("extra_context").at("background_agent").at("action"), "append_message");
    const auto& pending = body.at("extra_context").at("pending_message");
    // Opening the new turn gives the task a new user message id, and the pending message carries
    // that one. The next line makes sure it really changed from "u1"; without it, a turn that kept
    // the old id would pass.
    EXPECT_EQ(pending.at("session_id").as_string(), task->user_message_id());
    EXPECT_NE(task->user_message_id(), "u1");
    EXPECT_EQ(entity->new_turns.load(), 1);
}

// The listener of a task: one only, woken by a queued message at once and ended by the task's end,
// with no request in between.
TEST(ServerTurn, TheListenerIsWokenByTheInboxAndEndsWithTheTask) {
    MockBackend backend;
    // The answer ends its stream without completing the task, so the listener is still there
    // afterwards and the test has to end the task itself.
    backend.script({http_test::sse({sse_event("done", R"({"finish_reason":"stop"})")})});
    auto service = service_for(backend.url());
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::dsl_agent;
    auto task = task_for(service);
    spawn_inbox_message_listener("s1", entity, task);
    // The second call must do nothing: with two listeners, the one queued message could be picked
    // up twice.
    spawn_inbox_message_listener("s1", entity, task);
    EXPECT_EQ(task->listeners().running(), 1u);

    chat::KeyedAppendedMessage queued;
    queued.id = "q1";
    queued.content = {chat::TextPart{"hi"}};
    queued.is_inbox = true;
    task->inbox().append_message(queued);
    // The listener works on its own, so the test waits for the request before it reads it.
    ASSERT_EQ(backend.wait_for_requests(1), 1u);
    auto request = backend.requests()[0];
    EXPECT_EQ(request.header("x-ide-dsl"), std::optional<std::string>("1"));
    auto body = bj::parse(request.body);
    // The listener is given no agent run id, so it uses the one the task was made with.
    EXPECT_EQ(body.at("extra_context").at("background_agent").at("payload").at("agent_run_id"), "run-root");

    task->mark_completed();
    // The listener notices the end of the task some time after mark_completed returns, so the
    // count is polled instead of read once.
    EXPECT_TRUE(eventually([&] { return task->listeners().running() == 0; }));
    // Still one request: neither the wait nor the end of the task sent another.
    EXPECT_EQ(backend.requests().size(), 1u);
}

}  // namespace
}  // namespace corvo::plan
