// The server-driven turn: the create-agent-task request and its start against the mock agent
// server, custom agent walks, model configuration events, the response header line, the task's
// background jobs, inbox pollers and the listener, and the stoppable run.

#include "../http/mock_backend.hpp"
#include "../http/support.hpp"
#include "support/chat_context_fake.hpp"

#include "domain/adapter/cloud_agent.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/plan/simple_service_v2/chat_memory_trigger.hpp"
#include "domain/plan/simple_service_v2/header_info.hpp"
#include "domain/plan/simple_service_v2/model_config_event.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/web_search/search_service.hpp"
#include "infrastructure/http/plain_client.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace corvo::plan {
namespace {

namespace bj = boost::json;
using agent_v3::AgentType;
using http_test::MockBackend;
using http_test::run;
using namespace std::chrono_literals;

std::string sse_event(std::string name, std::string data) { return "event: " + name + "\ndata: " + data + "\n\n"; }
const std::string done = sse_event("done", R"({"finish_reason":"stop"})");
const std::string completion =
    sse_event("turn_completion", R"({"agent_type":"chat","agent_run_id":"r","task_completion":true})");
const std::string still_idle =
    sse_event("turn_completion", R"({"agent_type":"chat","agent_run_id":"r","task_completion":false})");

http::HTTPClient agent_client(std::string base) {
    static auto cache = std::make_shared<http::PlainClientCache>(base::task_runtime().executor(),
                                                                 [] { return std::optional<std::string>(); });
    http::LlmApiPaths paths;
    paths.base_url = base;
    paths.dcdn_base_url = base;
    http::HTTPTimeoutConfig timeouts;
    timeouts.http_response_header_timeout = 10;
    timeouts.http_sse_stream_timeout = 10;
    timeouts.max_retry_count = 1;
    chat::AgentContext context;
    context.user_info.user_id = "u-1";
    http::HTTPClient client(adapter::client_context_of(context), paths, http::fixed_http_settings(false, timeouts));
    client.transport = http::plain_transport(cache);
    client.pacing.retry_pause = 1ms;
    client.pacing.network_retry_step = 1ms;
    return client;
}

// Waits, a bounded time, for `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Provider final : public chat::AgentProvider {
public:
    Provider(std::string id, AgentType type) : id_(std::move(id)), type_(type) {}
    std::optional<agent::AgentDefinition> agent_definition() const override { return std::nullopt; }
    AgentType agent_type() const override { return type_; }
    std::string agent_name() const override { return id_; }
    std::string agent_id() const override { return id_; }
    std::optional<std::string> agent_avatar_id() const override { return std::nullopt; }

private:
    std::string id_;
    AgentType type_;
};

class Entity final : public testing::ChatContextEntityFake {
public:
    AgentType type = AgentType::chat;
    std::shared_ptr<Provider> provider = std::make_shared<Provider>("", AgentType::chat);
    chat::AgentContext context;
    base::CancellationToken token;
    std::shared_ptr<agent_v3::GenTaskContext> input = std::make_shared<agent_v3::GenTaskContext>();
    std::atomic<int> new_turns{0};
    std::vector<chat::ContentPart> request_parts;

    const std::vector<chat::ContentPart>& original_request() const override { return request_parts; }
    AgentType agent_type() const override { return type; }
    std::shared_ptr<chat::AgentProvider> agent_provider() const override { return provider; }
    const chat::AgentContext& agent_context() const override { return context; }
    base::CancellationToken child_cancellation_token() const override { return token.child(); }
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return input; }
    boost::asio::awaitable<std::expected<chat::SharedChatContextEntity, chat::ChatServiceError>> new_turn_in_stream(
        chat::NewTurnInStreamArgs args) override {
        (void)args;
        ++new_turns;
        co_return chat::SharedChatContextEntity();
    }
};

class Agents final : public agent::AgentService {
public:
    std::map<std::string, agent::Agent> known;
    std::vector<std::string> fetched;
    boost::asio::awaitable<std::expected<agent::Agent, agent::CustomAgentError>> get_agent_by_id(
        chat::AgentContext, std::string agent_id) override {
        fetched.push_back(agent_id);
        auto found = known.find(agent_id);
        if (found == known.end()) co_return std::unexpected(agent::agent_not_found(agent_id));
        co_return found->second;
    }
    void add(std::string id, AgentType type, std::vector<std::string> members) {
        agent::Agent a;
        a.agent_id = id;
        a.name = id;
        a.type = type;
        a.members = std::move(members);
        known[id] = std::move(a);
    }
};

std::shared_ptr<SimplePlanServiceImpl> service_for(const std::string& url, std::shared_ptr<agent::AgentService> agents = nullptr) {
    SimplePlanServiceHooks hooks;
    hooks.client = [url](const chat::AgentContext&) { return agent_client(url); };
    return std::make_shared<SimplePlanServiceImpl>(std::move(agents), nullptr, std::move(hooks));
}

SharedTaskEntity task_for(std::shared_ptr<SimplePlanService> service) {
    TaskEntity::Ids ids;
    ids.task_id = "task-1";
    ids.chat_session_id = "s1";
    ids.user_message_id = "u1";
    ids.message_id = "m1";
    ids.agent_run_id = "run-root";
    return std::make_shared<TaskEntity>(std::move(ids), std::move(service), base::task_runtime().executor());
}

PlanContext plan_context_for(const std::shared_ptr<Entity>& entity, model::CustomModel model = {}) {
    PlanContext p;
    p.task_id = "task-1";
    p.chat_session_id = "s1";
    p.user_message_id = "u1";
    p.chat_context_entity = entity;
    p.agent_context = std::make_shared<const chat::AgentContext>(entity->context);
    p.current_model_info = std::make_shared<const model::CustomModel>(std::move(model));
    return p;
}

std::vector<std::string> keys_of(const bj::object& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o) out.emplace_back(k);
    return out;
}

// ---- the response header line ----

TEST(ServerTurn, TheHeaderLineShowsLogIdAndTimingOrNothing) {
    struct Case {
        ResponseHeaders headers;
        std::string line;
    };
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
    auto object = deserialize_model_config_switches(bj::parse(R"({"native_function_call": true, "other": 1,
                                                                  "enable_image_ocr": null})"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->native_function_call, std::optional<bool>(true));
    EXPECT_FALSE(object->enable_image_ocr);
    EXPECT_FALSE(object->use_v2_process);

    bj::array fifteen;
    for (int i = 0; i < 15; ++i) fifteen.emplace_back(i == 1);
    auto array = deserialize_model_config_switches(fifteen);
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->use_v3_agent, std::optional<bool>(true));
    EXPECT_EQ(array->use_v2_process, std::optional<bool>(false));

    fifteen.pop_back();
    const std::vector<std::pair<bj::value, std::string>> bad{
        {fifteen, "invalid length 14"}, {bj::value("x"), "invalid type"}, {bj::parse(R"({"use_v3_agent": 1})"), "invalid value"}};
    for (const auto& [value, text] : bad) {
        auto decoded = deserialize_model_config_switches(value);
        ASSERT_FALSE(decoded) << bj::serialize(value);
        EXPECT_NE(decoded.error().find(text), std::string::npos) << decoded.error();
    }
}

TEST(ServerTurn, AModelConfigEventReplacesWhatItCarriesAndKeepsWhatFailsToDecode) {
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

    http_test::LogCapture log;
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
    v.agent_record_type = AgentType::builder;
    v.agent_type = AgentType::search;
    v.model.config_name = "c";
    v.model.model_name = "m";
    v.tools = {"read_file", "run_command", "read_file"};
    v.history_message_limit = 40;
    auto off = json::encode(build_create_agent_task_request(v)).as_object();
    EXPECT_EQ(off.size(), 36u);  // 34 always written, history_message_limit and function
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
    for (const char* key : {"raw_rules", "mcp_folder_base_path", "cached_tool_groups", "agent_static_dsl_name"})
        EXPECT_FALSE(off.contains(key)) << key;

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
    agents.add("R", AgentType::custom, {"A", "B"});
    agents.add("A", AgentType::custom, {"B", "R"});
    agents.add("B", AgentType::custom, {});
    auto infos = run(get_custom_agent_infos(agents, {}, "R", false, AgentType::chat_v3, nullptr));
    ASSERT_TRUE(infos);
    EXPECT_EQ(agents.fetched, (std::vector<std::string>{"R", "A", "B"}));
    ASSERT_EQ(infos->custom_agent_list.size(), 3u);
    for (const auto& info : infos->custom_agent_list) EXPECT_EQ(info.agent_type, AgentType::custom_v3);
    EXPECT_EQ(infos->agent_members.at("A"), (std::vector<std::string>{"B", "R"}));
    EXPECT_EQ(infos->subagent_mcp_infos.size(), 2u);
    auto written = json::encode(infos->custom_agent_list.front()).as_object();
    EXPECT_TRUE(written.at("mcp_tool_name").is_null());
    EXPECT_FALSE(written.contains("mcp_folder_info"));

    // A builder root has no record, its custom members do.
    agents.add("root", AgentType::builder, {"A", "missing-not-reached"});
    agents.known["root"].members = {"A"};
    auto mixed = run(get_custom_agent_infos(agents, {}, "root", false, AgentType::builder, nullptr));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->agent_members.at("root"), (std::vector<std::string>{"A"}));
    EXPECT_EQ(mixed->custom_agent_list.front().agent_id, "A");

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
    toolcall::AgentExtension docs{"srv-docs", "docs", std::nullopt, {toolcall::AgentExtensionTool{"search", "", nullptr}}};
    toolcall::AgentExtension git{"srv-git", "git", std::nullopt, {toolcall::AgentExtensionTool{"log", "", nullptr}}};
    task->set_mcp_extensions(std::vector<toolcall::AgentExtension>{docs, git});
    std::vector<std::string> capped_for;
    AgentMcpCap cap = [&capped_for](std::optional<std::vector<toolcall::AgentExtension>> servers,
                                    agent::Agent agent) -> boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>> {
        capped_for.push_back(agent.agent_id);
        if (agent.agent_id == "R") co_return std::vector<toolcall::AgentExtension>{};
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
    ASSERT_EQ(infos->subagent_mcp_infos.size(), 1u);
    ASSERT_TRUE(infos->subagent_mcp_infos[0]);
    EXPECT_EQ(infos->subagent_mcp_infos[0]->at(0).server_name, "mcp_git");
    EXPECT_EQ(infos->subagent_mcp_map.at("A").at(0).tools.at(0).full_label, "mcp_git_log");
}

// A built-in turn names its catalogue agent: the store finds it, and built-in roots and members give
// no custom records.
TEST(ServerTurn, ACatalogueRootGivesNoCustomRecords) {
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
    backend.script({http_test::sse({sse_event("thought", R"({"agent_type":"chat","agent_id":"a","agent_name":"a","agent_run_id":"r","first_data":false,"thought":"hel"})"),
                                    sse_event("thought", R"({"agent_type":"chat","agent_id":"a","agent_name":"a","agent_run_id":"r","first_data":false,"thought":"lo"})"), completion})});
    auto service = service_for(backend.url());
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::dsl_agent;
    entity->provider = std::make_shared<Provider>("", AgentType::dsl_agent);
    model::CustomModel model;
    model.config_name = "cfg";
    model.session_token = "turn-token-1";
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity, model);

    http_test::LogCapture log;
    StreamLoopInfo loop_info;
    auto outcome = run(call_server_generate_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(outcome) << task::debug_text(outcome.error());
    EXPECT_TRUE(outcome->task_completion);
    EXPECT_EQ(::getenv("AWS_SESSION_TOKEN"), nullptr);

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/create_agent_task");
    EXPECT_EQ(requests[0].header("x-ide-dsl"), std::optional<std::string>("1"));
    EXPECT_FALSE(requests[0].header("X-Tunnel-ID"));
    auto body = bj::parse(requests[0].body).as_object();
    EXPECT_EQ(body.size(), 36u);
    EXPECT_EQ(body.at("conversation_id"), "s1");
    EXPECT_EQ(body.at("session_id"), "u1");
    EXPECT_EQ(body.at("config_name"), "cfg");
    EXPECT_EQ(requests[0].body.find("turn-token-1"), std::string::npos);
    EXPECT_TRUE(log.contains("[PlanServiceV2] get header info: ")) << log.text();

    // The text reaches the relay as one plan item, replaced as it grows.
    sender.reset();
    std::vector<std::string> thoughts;
    while (auto item = run(receiver.recv()))
        if (auto* m = std::get_if<TurnMessage>(&*item)) thoughts.push_back(std::move(*m).take().plan_item->thought);
    EXPECT_EQ(thoughts, (std::vector<std::string>{"hel", "hello"}));
}

TEST(ServerTurn, AnAgentTypeWithoutCloudVersionEndsTheTurnStartBeforeAnyRequest) {
    MockBackend backend;
    auto service = service_for(backend.url());
    auto entity = std::make_shared<Entity>();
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
    ++*ended;
    co_return JobResult{};
}

boost::asio::awaitable<JobResult> spawn_more_then_count(TaskJobs& jobs, std::shared_ptr<std::atomic<int>> ended) {
    jobs.spawn(sleep_then_count(50ms, ended));  // added while this one runs
    co_return co_await sleep_then_count(20ms, ended);
}

boost::asio::awaitable<JobResult> failing_job() { co_return std::unexpected(task::TaskExecError::system("boom")); }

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

    jobs.spawn(failing_job());
    auto failed = run(jobs.drain());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "boom");
}

TEST(ServerTurn, CancelAndWaitEndsJobsThatWouldWaitForever) {
    TaskJobs jobs(base::task_runtime().executor());
    base::CancellationToken never;
    for (int i = 0; i < 3; ++i) jobs.spawn(wait_forever(never));
    EXPECT_EQ(jobs.running(), 3u);
    run(jobs.cancel_and_wait());
    EXPECT_EQ(jobs.running(), 0u);
}

// ---- inbox pollers and the listener ----

TEST(ServerTurn, PollIntervalsBelowOneMillisecondBecomeOneSecond) {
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
    spawn_agent_inbox_polling(plan_context_for(entity), 20, entity, "run-a", task, sender);
    EXPECT_TRUE(log.contains("Polling already exists for agent_run_id=run-a, skipping"));
    auto drained = run(task->jobs().drain());
    EXPECT_TRUE(drained);
    EXPECT_TRUE(task->is_completed());
    EXPECT_EQ(task->polling_count(), 0u);
    auto requests = backend.requests();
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
    auto first = adapter::resume_agent_task(agent_client(backend.url()), request, std::nullopt, std::nullopt, false);
    auto polled = run(service->handle_agent_inbox_stream(plan_context_for(entity), entity, sender, task,
                                                         std::move(first), "r"));
    ASSERT_TRUE(polled) << task::display_text(polled.error());
    EXPECT_TRUE(polled->agent_awakened);
    EXPECT_FALSE(polled->agent_still_idle);
    EXPECT_TRUE(task->is_completed());
    EXPECT_TRUE(log.contains("[handle_agent_inbox_stream] inner loop result: task_completion=true, need_continue=false, "
                             "need_force_stop=false"))
        << log.text();
    std::size_t closings = 0;
    for (std::optional<TurnOutput> item; receiver.try_recv(item) == base::RecvStatus::item;)
        if (std::holds_alternative<ClosingOutput>(*item)) ++closings;
    EXPECT_EQ(closings, 1u);

    backend.script({http_test::sse({}, http_test::Step::End::abort)});
    auto failing_task = task_for(service);
    auto broken = adapter::resume_agent_task(agent_client(backend.url()), request, std::nullopt, std::nullopt, false);
    auto failed = run(service->handle_agent_inbox_stream(plan_context_for(entity), entity, sender, failing_task,
                                                         std::move(broken), "r"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failing_task->is_failed());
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
    task->inbox().append_message(queued);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    spawn_agent_inbox_polling(plan_context_for(entity), 10, entity, "run-a", task, sender);
    EXPECT_TRUE(run(task->jobs().drain()));
    ASSERT_EQ(backend.requests().size(), 1u);
    auto body = bj::parse(backend.requests()[0].body);
    EXPECT_EQ(body.at("extra_context").at("background_agent").at("action"), "append_message");
    const auto& pending = body.at("extra_context").at("pending_message");
    EXPECT_EQ(pending.at("session_id").as_string(), task->user_message_id());
    EXPECT_NE(task->user_message_id(), "u1");
    EXPECT_EQ(entity->new_turns.load(), 1);
}

// The listener of a task: one only, woken by a queued message at once and ended by the task's end,
// with no request in between.
TEST(ServerTurn, TheListenerIsWokenByTheInboxAndEndsWithTheTask) {
    MockBackend backend;
    backend.script({http_test::sse({sse_event("done", R"({"finish_reason":"stop"})")})});
    auto service = service_for(backend.url());
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::dsl_agent;
    auto task = task_for(service);
    spawn_inbox_message_listener("s1", entity, task);
    spawn_inbox_message_listener("s1", entity, task);
    EXPECT_EQ(task->listeners().running(), 1u);

    chat::KeyedAppendedMessage queued;
    queued.id = "q1";
    queued.content = {chat::TextPart{"hi"}};
    queued.is_inbox = true;
    task->inbox().append_message(queued);
    ASSERT_EQ(backend.wait_for_requests(1), 1u);
    auto request = backend.requests()[0];
    EXPECT_EQ(request.header("x-ide-dsl"), std::optional<std::string>("1"));
    auto body = bj::parse(request.body);
    EXPECT_EQ(body.at("extra_context").at("background_agent").at("payload").at("agent_run_id"), "run-root");

    task->mark_completed();
    EXPECT_TRUE(eventually([&] { return task->listeners().running() == 0; }));
    EXPECT_EQ(backend.requests().size(), 1u);
}

// ---- the stoppable run ----

class WaitingPlans final : public SimplePlanService {
public:
    std::atomic<int> interrupts{0};
    std::atomic<int> notices{0};
    base::CancellationToken never;
    boost::asio::awaitable<LoopResult> do_create_cloud_agent_task(PlanContext, chat::SharedChatContextEntity,
                                                                  TurnMessageSender, SharedTaskEntity) override {
        co_return LoopResult{};
    }
    boost::asio::awaitable<LoopResult> start_loop(PlanContext, chat::SharedChatContextEntity, TurnMessageSender,
                                                  SharedTaskEntity) override {
        co_await never.cancelled();
        co_return LoopResult{};
    }
    boost::asio::awaitable<std::expected<AgentInboxPollingResult, task::TaskExecError>> handle_agent_inbox_stream(
        PlanContext, chat::SharedChatContextEntity, TurnMessageSender, SharedTaskEntity, adapter::LLMEventStream,
        std::string) override {
        co_return AgentInboxPollingResult{};
    }
    boost::asio::awaitable<void> interrupt_task(chat::SharedChatContextEntity, SharedTaskEntity) override {
        ++interrupts;
        co_return;
    }
    boost::asio::awaitable<void> notify_turn_history_change(chat::SharedChatContextEntity, SharedTaskEntity) override {
        ++notices;
        co_return;
    }
    boost::asio::awaitable<OpenedStream> start_agent_gen_plan(PlanContext, chat::SharedChatContextEntity,
                                                              TurnStepRequest, SharedTaskEntity) override {
        co_return std::unexpected(task::TaskExecError::system("unused"));
    }
    http::HTTPClient agent_client(const chat::AgentContext& context) const override {
        return adapter::new_gateway_client(context);
    }
};

TEST(ServerTurn, AStopInterruptsTheTaskOnceAndEndsUserStopped) {
    auto plans = std::make_shared<WaitingPlans>();
    auto entity = std::make_shared<Entity>();
    auto task = task_for(plans);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    base::CancellationToken stop;
    auto running = boost::asio::co_spawn(base::task_runtime().executor(),
                                         stoppable_start_loop(plan_context_for(entity), entity, sender, task, nullptr, stop),
                                         boost::asio::use_future);
    stop.cancel();
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, task::TaskExecError::Kind::UserStopped);
    EXPECT_EQ(task->state(), 1);
    EXPECT_EQ(plans->interrupts.load(), 1);
    EXPECT_EQ(plans->notices.load(), 1);

    // Already stopped: no second interrupt.
    auto again = run(stoppable_start_loop(plan_context_for(entity), entity, sender, task, nullptr, stop));
    ASSERT_FALSE(again);
    EXPECT_EQ(plans->interrupts.load(), 1);
}

// ---- the request each step sends ----

class Sources final : public ContextObtainerService {
public:
    std::vector<std::string> asked;
    bj::value input;
    boost::asio::awaitable<ObtainedContexts> obtain_context(std::vector<std::string> names, bj::value in) override {
        asked = names;
        input = std::move(in);
        ObtainedContexts out;
        for (const auto& name : names) out.emplace_back(name, bj::value(bj::string("ctx of " + name)));
        co_return out;
    }
};

std::shared_ptr<SimplePlanServiceImpl> service_with_sources(const std::string& url, std::shared_ptr<Sources> sources) {
    SimplePlanServiceHooks hooks;
    hooks.client = [url](const chat::AgentContext&) { return agent_client(url); };
    hooks.context_obtainer = std::move(sources);
    return std::make_shared<SimplePlanServiceImpl>(nullptr, nullptr, std::move(hooks));
}

TEST(ServerTurn, AContextAskIsAnsweredByTheSourcesAndTheNextStepResumesTheServerTaskWithIt) {
    MockBackend backend;
    backend.script(
        {http_test::sse({sse_event("task_created", R"({"agent_run_id":"r","task_id":"srv-9"})"),
                         sse_event("required_context", R"({"contexts":["todo_list","bogus","todo_list"]})"),
                         sse_event("obtain_context", R"({"contexts":["rule","core_memory"]})"), completion}),
         http_test::sse({completion})});
    auto sources = std::make_shared<Sources>();
    auto service = service_with_sources(backend.url(), sources);
    auto entity = std::make_shared<Entity>();
    entity->context.workspace_folder = "/w";
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    StreamLoopInfo loop_info;

    // A completion that follows an ask for context continues the loop.
    auto first = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(first) << task::debug_text(first.error());
    EXPECT_TRUE(first->need_continue);
    EXPECT_FALSE(first->task_completion);
    EXPECT_EQ(sources->asked, (std::vector<std::string>{"rule", "core_memory"}));
    EXPECT_EQ(sources->input.at("agent_context").at("workspace_folder"), "/w");
    EXPECT_EQ(task->server_task_id(), "srv-9");
    EXPECT_EQ(task->main_agent_run_id(), std::optional<std::string>("r"));
    EXPECT_EQ(task->required_contexts(),
              (std::vector<adapter::ContextKind>{adapter::ContextKind::todo_list, adapter::ContextKind::todo_list}));

    auto second = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(second) << task::debug_text(second.error());
    EXPECT_TRUE(second->task_completion);
    EXPECT_FALSE(loop_info.obtained_context);
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/create_agent_task");
    EXPECT_EQ(requests[1].target, "/api/agent/v3/resume_agent_task");
    auto body = bj::parse(requests[1].body).as_object();
    EXPECT_EQ(body.at("task_id"), "srv-9");
    EXPECT_EQ(body.at("agent_run_id"), "r");
    EXPECT_TRUE(body.at("last_history_id").is_null());
    const auto& extra = body.at("extra_context").as_object();
    EXPECT_EQ(keys_of(extra), (std::vector<std::string>{"rule", "core_memory"}));
    EXPECT_EQ(extra.at("rule"), "ctx of rule");
}

TEST(ServerTurn, APendingResumeWinsOverObtainedContextAndIsTakenOnce) {
    MockBackend backend;
    backend.script({http_test::sse({completion})});
    auto service = service_with_sources(backend.url(), std::make_shared<Sources>());
    auto entity = std::make_shared<Entity>();
    auto task = task_for(service);
    task->set_pending_resume(PendingResume{"srv-1", "run-7", std::string("h-3")});
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    StreamLoopInfo loop_info;
    loop_info.obtained_context = ObtainedContexts{{"rule", bj::value("kept")}};

    auto step = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(step) << task::debug_text(step.error());
    // Obtained context before a completion continues the loop; it waits for the next step.
    EXPECT_TRUE(step->need_continue);
    ASSERT_TRUE(loop_info.obtained_context);
    EXPECT_EQ(task->server_task_id(), "srv-1");
    EXPECT_FALSE(task->take_pending_resume());
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/resume_agent_task");
    auto body = bj::parse(requests[0].body).as_object();
    EXPECT_EQ(body.at("task_id"), "srv-1");
    EXPECT_EQ(body.at("agent_run_id"), "run-7");
    EXPECT_EQ(body.at("last_history_id"), "h-3");
    EXPECT_TRUE(body.at("extra_context").is_null());
}

TEST(ServerTurn, HistoryIdsReportedMissingGoWithOneNewGenerationInPlaceOfTheToolResults) {
    MockBackend backend;
    backend.script({http_test::sse({completion})});
    auto service = service_with_sources(backend.url(), std::make_shared<Sources>());
    auto entity = std::make_shared<Entity>();
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    StreamLoopInfo loop_info;
    loop_info.missing_history_ids = {"h1", "h2"};
    loop_info.tool_state->commit_pending = true;

    auto step = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(step) << task::debug_text(step.error());
    EXPECT_TRUE(loop_info.missing_history_ids.empty());
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/create_agent_task");
}

TEST(ServerTurn, TheCompactCommandIsTheSeventeenBytesAtTheStartAndItsInstructionTheTrimmedRest) {
    struct Case {
        std::string text;
        bool command;
        std::optional<std::string> instruction;
    };
    const std::vector<Case> cases{{"`command:compact`", true, std::nullopt},
                                  {"`command:compact` \n \t", true, std::nullopt},
                                  {"`command:compact` keep the API notes", true, "keep the API notes"},
                                  {"`command:compact`\nkeep the tests", true, "keep the tests"},
                                  {" `command:compact`", false, std::nullopt},
                                  {"please `command:compact`", false, std::nullopt},
                                  {"command:compact", false, std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_compact_command(c.text), c.command) << c.text;
        EXPECT_EQ(parse_compact_command(c.text), c.instruction) << c.text;
    }
    // Text parts only, joined with a line feed.
    std::vector<chat::ContentPart> parts{{0, std::string("`command:compact`")}, {1, std::string("image")},
                                         {0, std::string("only the plan")}};
    EXPECT_EQ(user_message_text(parts), "`command:compact`\nonly the plan");
}

TEST(ServerTurn, ACompactCommandStepSendsTheCompactRequestWithItsInstruction) {
    MockBackend backend;
    backend.script({http_test::sse({completion})});
    auto service = service_with_sources(backend.url(), std::make_shared<Sources>());
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::builder;
    entity->context.user_info.user_id = "u-1";
    entity->request_parts = {{0, std::string("`command:compact`")}, {0, std::string("  keep the API notes ")}};
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    model::CustomModel model;
    model.config_name = "team//fast-model";
    model.model_name = "fast-model-v2";
    auto plan_context = plan_context_for(entity, model);
    StreamLoopInfo loop_info;
    loop_info.missing_history_ids = {"h1"};

    auto step = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(step) << task::debug_text(step.error());
    EXPECT_TRUE(step->task_completion);
    EXPECT_TRUE(loop_info.missing_history_ids.empty());
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/compact");
    EXPECT_FALSE(requests[0].header("x-ide-dsl"));
    auto body = bj::parse(requests[0].body).as_object();
    EXPECT_EQ(keys_of(body).size(), 25u);  // the decoupling key left out
    EXPECT_EQ(keys_of(body).front(), "agent_id");
    EXPECT_TRUE(body.at("agent_id").is_null());
    EXPECT_EQ(body.at("additional_instruction"), "keep the API notes");
    EXPECT_EQ(body.at("config_name"), "fast-model");
    EXPECT_EQ(body.at("model_name"), "fast-model");
    EXPECT_EQ(body.at("agent_version"), "v2");
    EXPECT_EQ(body.at("conversation_id"), "s1");
    EXPECT_EQ(body.at("session_id"), "u1");
    EXPECT_EQ(body.at("user_id"), "u-1");
    EXPECT_TRUE(body.at("missing_history").is_null());  // no history service to load them from
}

// ---- the new generation's prompt variables and the step's chat memory switches ----

TEST(ServerTurn, ANewGenerationSendsTheTurnsFilledPromptVariablesAndLogsTheChatMemorySwitches) {
    MockBackend backend;
    backend.script({http_test::sse({completion})});
    auto service = service_for(backend.url());
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::chat;
    entity->context.workspace_folders = std::vector<std::string>{"/w/project"};
    entity->request_parts = {{0, std::string("explain this")}};
    entity->input->user_query =
        std::vector<chat::StandardChatMessagePart>{chat::TextPart{base::SharedValue<std::string>("explain this")}};
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    plan_context.user_query = *entity->input->user_query;
    plan_context.agent_context = std::make_shared<const chat::AgentContext>(entity->context);

    http_test::LogCapture log;
    StreamLoopInfo loop_info;
    PromptInputsRequest inputs;
    inputs.agent_context = entity->context;
    inputs.chat_context = entity;
    inputs.user_query = plan_context.user_query;
    auto prepared = run(prompt_render::prepare_system_prompt(nullptr, {}, prepare_request_of(std::move(inputs))));
    ASSERT_TRUE(prepared);
    loop_info.prompt_variables = std::move(*prepared);
    auto outcome = run(call_server_generate_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(outcome) << task::debug_text(outcome.error());
    EXPECT_TRUE(log.contains("[run_plan_item] caller=simple_service_v2::call_server_generate_plan_item, "
                             "enable_chat_memory_user_config=Some("))
        << log.text();

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = bj::parse(requests[0].body).as_object();
    const auto& text = body.at("render_context").at("variables").as_string();
    auto variables = bj::parse(text).as_object();
    EXPECT_EQ(variables.at("agent_type"), "chat");
    EXPECT_EQ(variables.at("is_in_chat_mode"), true);
    EXPECT_EQ(variables.at("workspace_folder"), "/w/project");
    EXPECT_EQ(variables.at("is_in_plan_v2"), true);
}

// With chat memory on (here: the IDE's configuration cannot be read, which leaves it on), a resume
// carries the user's memory files beside the obtained context.
TEST(ServerTurn, AResumeCarriesTheChatMemoryContextWhenChatMemoryApplies) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "corvo-plan-memory-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "memory");
    std::ofstream(root / "memory" / "user_profile.md") << "prefers short answers";
    ::setenv("KESTO_USER_DATA_DIR", root.c_str(), 1);

    MockBackend backend;
    backend.script({http_test::sse({completion}), http_test::sse({completion})});
    auto service = service_with_sources(backend.url(), std::make_shared<Sources>());
    auto entity = std::make_shared<Entity>();
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    StreamLoopInfo loop_info;
    loop_info.obtained_context = ObtainedContexts{{"rule", bj::value("kept")}};
    auto obtained = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    task->set_pending_resume(PendingResume{"srv-1", "run-7", std::nullopt});
    auto pending = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ::unsetenv("KESTO_USER_DATA_DIR");
    fs::remove_all(root);
    ASSERT_TRUE(obtained) << task::debug_text(obtained.error());
    ASSERT_TRUE(pending) << task::debug_text(pending.error());

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/api/agent/v3/resume_agent_task");
        auto extra = bj::parse(request.body).as_object().at("extra_context");
        ASSERT_TRUE(extra.is_object()) << request.body;
        EXPECT_EQ(extra.at("chat_memory_context").at("user_profile").at("memory_content"), "prefers short answers")
            << request.body;
    }
    EXPECT_EQ(bj::parse(requests[0].body).at("extra_context").at("rule"), "kept");
    EXPECT_EQ(bj::parse(requests[1].body).at("extra_context").as_object().size(), 1u);
}

// Every refusal of the content filter ends the step with code 4410 and its own text.
TEST(ServerTurn, AContentFilterRefusalIsCode4410WithItsText) {
    namespace ce = context_enricher;
    const std::pair<ce::ContentFilterError, std::string> cases[] = {
        {ce::RuleSyncFailed{"tenant rules unreachable"}, "Rule sync failed: tenant rules unreachable"},
        {ce::ContentBlocked{"secrets", "an API key"}, "Content blocked by rule 'secrets', detail: 'an API key'"},
        {ce::ContentDesensitized{"pii"}, "Content desensitized by rule 'pii'"},
        {ce::FilterTimeout{"slow rule"}, "Filter timeout for rule 'slow rule'"},
        {ce::FilterError{"bad pattern"}, "Filter error: bad pattern"},
        {ce::NoSecurityRules{}, "No security rules found"},
        {ce::ContentBlocked{"", ""}, "Content blocked by rule '', detail: ''"},
    };
    for (const auto& [refusal, text] : cases) {
        auto error = content_filter_error(refusal);
        EXPECT_EQ(error.kind, task::TaskExecError::Kind::LLMRemoteError) << text;
        EXPECT_EQ(error.code, 4410) << text;
        EXPECT_EQ(error.message, text);
    }
}

// ---- chat memory ----

class RecordingLongMemory final : public AgentLongMemoryService {
public:
    struct Call {
        std::string operation;
        std::string id;
        std::string chat_session_id;
        std::vector<std::string> history_ids;
        bool force_update = false;
        std::string user_input_id;
    };
    std::vector<Call> calls;
    void fetch_message_overview(std::string message_id, const PlanContext& plan_context,
                                std::vector<std::string> history_ids) override {
        calls.push_back({"overview", std::move(message_id), plan_context.chat_session_id, std::move(history_ids), false,
                         ""});
    }
    void fetch_topics_memory(std::string session_id, const PlanContext& plan_context,
                             std::vector<std::string> history_ids, bool force_update,
                             std::string user_input_id) override {
        calls.push_back({"topics", std::move(session_id), plan_context.chat_session_id, std::move(history_ids),
                         force_update, std::move(user_input_id)});
    }
};

TEST(ServerTurn, AChatMemoryTriggerStartsTheOperationOfItsSceneAndTheStepReadsOn) {
    MockBackend backend;
    backend.script({http_test::sse(
        {sse_event("chat_memory_trigger", R"({"chat_memory_scene":"summarize_message","force_update":false})"),
         sse_event("chat_memory_trigger", R"({"chat_memory_scene":"extract_topics_and_update_memory","force_update":true})"),
         sse_event("chat_memory_trigger", R"({"chat_memory_scene":"SUMMARIZE_MESSAGE"})"), completion})});
    auto memory = std::make_shared<RecordingLongMemory>();
    SimplePlanServiceHooks hooks;
    const std::string url = backend.url();
    hooks.client = [url](const chat::AgentContext&) { return agent_client(url); };
    hooks.long_memory = memory;
    std::vector<std::string> asked_sessions;
    hooks.history_ids = [&asked_sessions](chat::AgentContext,
                                          std::string session) -> boost::asio::awaitable<std::vector<std::string>> {
        asked_sessions.push_back(session);
        co_return std::vector<std::string>{"srv-1", "srv-2"};
    };
    hooks.chat_memory_switches = [](std::optional<model::ApplicationConfig>, chat::AgentContext,
                                    bool) -> boost::asio::awaitable<ChatMemorySwitches> { co_return ChatMemorySwitches{}; };
    auto service = std::make_shared<SimplePlanServiceImpl>(nullptr, nullptr, std::move(hooks));
    auto entity = std::make_shared<Entity>();
    auto task = task_for(service);
    std::vector<std::string> task_ids;
    for (int i = 0; i < 250; ++i) {
        task_ids.push_back("h" + std::to_string(i));
        task->append_history_id(task_ids.back());
    }
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    StreamLoopInfo loop_info;
    http_test::LogCapture log;

    auto step = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(step) << task::debug_text(step.error());
    EXPECT_TRUE(step->task_completion);
    ASSERT_EQ(memory->calls.size(), 2u);
    const auto& overview = memory->calls[0];
    EXPECT_EQ(overview.operation, "overview");
    EXPECT_EQ(overview.id, "m1");
    EXPECT_EQ(overview.chat_session_id, "s1");
    EXPECT_EQ(overview.history_ids, std::vector<std::string>(task_ids.begin() + 50, task_ids.end()));
    const auto& topics = memory->calls[1];
    EXPECT_EQ(topics.operation, "topics");
    EXPECT_EQ(topics.id, "m1");
    EXPECT_EQ(topics.history_ids, (std::vector<std::string>{"srv-1", "srv-2"}));
    EXPECT_TRUE(topics.force_update);
    EXPECT_EQ(topics.user_input_id, "u1");
    // Once for the new generation's request, once for the topics.
    EXPECT_EQ(asked_sessions, (std::vector<std::string>{"s1", "s1"}));
    EXPECT_TRUE(log.contains("handle_chat_memory_trigger_event: scene=extract_topics_and_update_memory, force_update=true"));
    EXPECT_TRUE(log.contains("Unknown chat_memory_scene: SUMMARIZE_MESSAGE"));

    EXPECT_EQ(last_history_ids({"a", "b"}, 200), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(last_history_ids({}, 200).empty());
}

TEST(ServerTurn, WithChatMemoryOnAResumeCarriesTheChatMemoryBesideWhatItCarriesAlready) {
    const bj::value memory_context = bj::parse(R"({"user_profile":{"memory_content":"p","memory_file_path":"/m/u","updated_at":1}})");
    struct Case {
        const char* name;
        std::optional<bool> switch_on;
        bool pending;
        bj::value extra;  // the resume's extra_context
        int loads;
    };
    const std::vector<Case> cases{
        {"pending, on", true, true, bj::object{{"chat_memory_context", memory_context}}, 1},
        {"obtained, on", true, false, bj::object{{"rule", "kept"}, {"chat_memory_context", memory_context}}, 1},
        {"pending, off", false, true, nullptr, 0},
        {"pending, unknown", std::nullopt, true, nullptr, 0},
    };
    for (const auto& c : cases) {
        MockBackend backend;
        backend.script({http_test::sse({completion})});
        SimplePlanServiceHooks hooks;
        const std::string url = backend.url();
        hooks.client = [url](const chat::AgentContext&) { return agent_client(url); };
        std::vector<bool> upgrades;
        hooks.chat_memory_switches = [&upgrades, on = c.switch_on](std::optional<model::ApplicationConfig>,
                                                                   chat::AgentContext, bool upgrade)
            -> boost::asio::awaitable<ChatMemorySwitches> {
            upgrades.push_back(upgrade);
            co_return ChatMemorySwitches{on, false};
        };
        int loads = 0;
        hooks.chat_memory_load = [&loads, memory_context](chat::AgentContext, std::string)
            -> boost::asio::awaitable<std::optional<bj::value>> {
            ++loads;
            co_return memory_context;
        };
        auto service = std::make_shared<SimplePlanServiceImpl>(nullptr, nullptr, std::move(hooks));
        auto entity = std::make_shared<Entity>();
        auto task = task_for(service);
        StreamLoopInfo loop_info;
        if (c.pending)
            task->set_pending_resume(PendingResume{"srv-1", "run-7", std::nullopt});
        else
            loop_info.obtained_context = ObtainedContexts{{"rule", bj::value("kept")}};
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        auto plan_context = plan_context_for(entity);
        http_test::LogCapture log;
        auto step = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
        ASSERT_TRUE(step) << c.name << ": " << task::debug_text(step.error());
        EXPECT_EQ(loads, c.loads) << c.name;
        EXPECT_EQ(upgrades, std::vector<bool>{true}) << c.name;
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].target, "/api/agent/v3/resume_agent_task");
        EXPECT_EQ(bj::parse(requests[0].body).at("extra_context"), c.extra) << c.name;
        const std::string shown = !c.switch_on ? "None" : *c.switch_on ? "Some(true)" : "Some(false)";
        EXPECT_TRUE(log.contains("[run_plan_item] caller=simple_service_v2::call_server_generate_plan_item, "
                                 "enable_chat_memory_user_config=" + shown + ", enable_chat_memory_with_history=false"))
            << c.name;
    }
}


// ---- results of calls that run side by side ----

// A local tool that succeeds at once.
class LocalTool final : public toolcall::BaseTool {
public:
    LocalTool() : BaseTool(toolcall::new_tool_definition(toolcall::ToolName::Glob, "", true, 0).value()) {}
    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                    std::string, bj::value) override {
        co_return bj::value(bj::object{{"status", "success"}, {"error_message", ""}, {"data", bj::object()}});
    }
};

ToolDispatchServices local_tools() {
    auto service = std::make_shared<toolcall::ToolcallServiceImpl>(
        std::make_shared<toolcall::ToolcallRepositoryImpl>(), std::make_shared<toolcall::UnavailableApplyOperations>(),
        std::make_shared<toolcall::UnavailableAgentSnapshotService>(), std::make_shared<toolcall::RememberedCommands>(),
        std::make_shared<toolcall::UnavailableCodeGraph>(), std::make_shared<toolcall::UnavailableTodoListService>(),
        std::make_shared<toolcall::UnavailableDiagnosticService>(), nullptr,
        std::make_shared<toolcall::UnavailableSearchService>());
    service->set_wrapped_tools([]() -> std::vector<toolcall::SharedTool> { return {std::make_shared<LocalTool>()}; });
    ToolDispatchServices tools;
    tools.toolcalls = std::move(service);
    tools.manual_confirm = [](bj::value, std::optional<bj::value>, std::shared_ptr<const chat::AgentContext>, std::string,
                              std::string, bool) -> boost::asio::awaitable<run_policy::ManualConfirmInfo> {
        co_return run_policy::ManualConfirmInfo{};
    };
    tools.report_tool_call = [](const telemetry::AgentToolCallQuenbyParams&, telemetry::QuenbyEventKind) {};
    tools.report_tokens = [](const chat::AgentContext&, const ToolTokenUsage&) {};
    tools.report_manual_confirm = [](const chat::AgentContext&, const telemetry::AgentToolcallManualConfirmQuenbyParams&) {};
    tools.evaluation_enabled = [](chat::AgentContext) -> boost::asio::awaitable<bool> { co_return false; };
    return tools;
}

std::string dsl_call(const std::string& id, bool local) {
    bj::object o{{"agent_type", "dsl_agent"}, {"agent_id", "a"},  {"agent_name", "a"}, {"agent_run_id", "r"},
                 {"toolcall_id", id},         {"tool_name", local ? "Glob" : "search_web"},
                 {"arguments", R"({"q":"x"})"}, {"first_data", true}, {"require_local_execution", local}};
    return sse_event("tool_call", bj::serialize(o));
}

std::vector<std::string> committed_ids(const http_test::RecordedRequest& r) {
    std::vector<std::string> out;
    const auto body = bj::parse(r.body);
    for (const auto& result : body.at("toolcall_results").as_array()) out.emplace_back(result.at("toolcall_id").as_string());
    return out;
}

// Calls running side by side (a DSL agent, a coder with parallel agents): each of the server's own
// calls goes back at once by itself, the local results with the next step's commit, and every
// result reaches the server once; the step goes on and the commit's answer continues the turn.
// A job the server refuses is only logged.
TEST(ServerTurn, SideBySideCallsCommitEachResultOnceAndTheTurnGoesOnWithTheAnswer) {
    struct Row {
        const char* what;
        AgentType type;
        std::vector<std::pair<std::string, bool>> calls;  // id, run here
        std::vector<std::string> on_their_own, direct;
        bool jobs_refused = false;
    };
    const std::vector<Row> rows{
        {"only local calls", AgentType::dsl_agent, {{"c1", true}, {"c2", true}}, {}, {"c1", "c2"}},
        {"local and server calls", AgentType::dsl_agent, {{"c1", true}, {"s1", false}, {"c2", true}, {"s2", false}},
         {"s1", "s2"}, {"c1", "c2"}},
        {"only server calls", AgentType::dsl_agent, {{"s1", false}}, {"s1"}, {}},
        {"a coder with parallel agents", AgentType::vond_coder, {{"c1", true}, {"s1", false}}, {"s1"}, {"c1"}},
        {"a refused job", AgentType::dsl_agent, {{"c1", true}, {"s1", false}}, {"s1"}, {"c1"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MockBackend backend;
        std::vector<std::string> events;
        for (const auto& [id, local] : row.calls) events.push_back(dsl_call(id, local));
        events.push_back(still_idle);
        const bool refuse = row.jobs_refused;
        backend.route([events, refuse](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
            if (r.target == "/api/agent/v3/create_agent_task") return http_test::sse(events);
            if (refuse && committed_ids(r) == std::vector<std::string>{"s1"}) return http_test::json_reply(500, R"({"code":7})");
            return http_test::sse({completion});
        });
        SimplePlanServiceHooks hooks;
        hooks.client = [url = backend.url()](const chat::AgentContext&) { return agent_client(url); };
        hooks.tools = local_tools();
        auto service = std::make_shared<SimplePlanServiceImpl>(nullptr, nullptr, std::move(hooks));
        auto entity = std::make_shared<Entity>();
        entity->type = row.type;
        auto task = task_for(service);
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        auto plan_context = plan_context_for(entity);
        StreamLoopInfo loop_info;
        http_test::LogCapture log;

        auto first = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
        ASSERT_TRUE(first) << task::debug_text(first.error());
        EXPECT_TRUE(first->need_continue);
        EXPECT_FALSE(first->task_completion);
        // The task's end waits for the jobs; a refused one does not fail it.
        EXPECT_TRUE(run(task->jobs().drain()));
        const auto before = backend.requests().size();
        EXPECT_EQ(before, 1 + row.on_their_own.size());

        auto second = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
        ASSERT_TRUE(second) << task::debug_text(second.error());
        EXPECT_TRUE(second->task_completion);

        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(committed_ids(requests.back()), row.direct);
        std::vector<std::string> alone;
        for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
            auto ids = committed_ids(requests[i]);
            ASSERT_EQ(ids.size(), 1u);
            alone.push_back(ids[0]);
        }
        std::sort(alone.begin(), alone.end());
        EXPECT_EQ(alone, row.on_their_own);
        for (const auto& id : row.on_their_own)
            EXPECT_TRUE(log.contains("[execute_tool_call] spawning parallel toolcall commit, toolcall_id=" + id +
                                     ", background_agent_info=None"))
                << log.text();
        if (row.jobs_refused) {
            EXPECT_TRUE(log.contains("[parallel_toolcall_commit] commit of toolcall s1")) << log.text();
        }
    }
}

}  // namespace
}  // namespace corvo::plan
