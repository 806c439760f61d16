// The cloud task's entry against the mock agent server: the resume status of a resumed server
// task and how often the task body runs, the body's workspace query and MCP servers, and the turn
// context the loop starts with.

#include "../http/mock_backend.hpp"
#include "../handler/fixture.hpp"
#include "../http/support.hpp"
#include "support/chat_context_fake.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/plan/simple_service_v2/dsl_agent_logs.hpp"
#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "infrastructure/http/plain_client.hpp"

#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"
#include "corvo/base/trace.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace corvo::plan {
namespace {

namespace bj = boost::json;
using agent_v3::AgentType;
using http_test::MockBackend;
using http_test::run;
using namespace std::chrono_literals;

std::string sse_event(std::string name, std::string data) { return "event: " + name + "\ndata: " + data + "\n\n"; }
const std::string completion =
    sse_event("turn_completion", R"({"agent_type":"chat","agent_run_id":"r","task_completion":true})");
constexpr std::string_view status_target = "/api/agent/v3/get_resume_agent_task_status";
constexpr std::string_view create_target = "/api/agent/v3/create_agent_task";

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

class Provider final : public chat::AgentProvider {
public:
    explicit Provider(std::string id = "agent-7", AgentType type = AgentType::custom) : id_(std::move(id)), type_(type) {}
    std::optional<agent::AgentDefinition> agent_definition() const override { return std::nullopt; }
    AgentType agent_type() const override { return type_; }
    std::string agent_name() const override { return "mine"; }
    std::string agent_id() const override { return id_; }
    std::optional<std::string> agent_avatar_id() const override { return std::nullopt; }

private:
    std::string id_;
    AgentType type_;
};

class Entity final : public testing::ChatContextEntityFake {
public:
    AgentType type = AgentType::chat;
    chat::AgentContext context;
    base::CancellationToken token;
    std::shared_ptr<agent_v3::GenTaskContext> input = std::make_shared<agent_v3::GenTaskContext>();
    std::vector<chat::ContentPart> request_parts;
    bool in_plan = true;
    std::optional<chat::WorkspaceItems> chat_workspace;
    std::vector<std::vector<context::ContextResolverReference>> appended;
    chat::SharedCustomModel own_model;

    const std::vector<chat::ContentPart>& original_request() const override { return request_parts; }
    AgentType agent_type() const override { return type; }
    std::shared_ptr<chat::AgentProvider> provider = std::make_shared<Provider>();
    std::shared_ptr<chat::AgentProvider> agent_provider() const override { return provider; }
    const chat::AgentContext& agent_context() const override { return context; }
    base::CancellationToken child_cancellation_token() const override { return token.child(); }
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return input; }
    chat::SharedCustomModel get_model_info() const override { return own_model; }
    bool retrieve_workspace_in_plan() const override { return in_plan; }
    // The chat service's retrieval goes to the first taker only.
    boost::asio::awaitable<std::optional<chat::WorkspaceItems>> take_ckg_retrieve_result() override {
        co_return std::exchange(chat_workspace, std::nullopt);
    }
    boost::asio::awaitable<void> append_references(std::vector<context::ContextResolverReference> references) override {
        appended.push_back(std::move(references));
        co_return;
    }
};

class Agents final : public agent::AgentService {
public:
    bool known = true;
    std::vector<std::string> fetched;
    boost::asio::awaitable<std::expected<agent::Agent, agent::CustomAgentError>> get_agent_by_id(
        chat::AgentContext, std::string agent_id) override {
        fetched.push_back(agent_id);
        if (!known) co_return std::unexpected(agent::agent_not_found(agent_id));
        agent::Agent a;
        a.agent_id = agent_id;
        co_return a;
    }
};

class Ckg final : public ckg::CKGService {
public:
    std::vector<ckg::SnippetRetrievalParams> asked;
    ckg::SnippetRetrieval answer;
    boost::asio::awaitable<std::expected<ckg::RetrieveRelevantSnippetResponse, std::string>> chat_retrieve(
        chat::AgentContext, std::string, base::SharedValue<std::string>) override {
        ADD_FAILURE() << "the plan asks for the relevant snippets, not the chat's retrieval";
        co_return ckg::RetrieveRelevantSnippetResponse{};
    }
    boost::asio::awaitable<ckg::SnippetRetrieval> retrieve_relevant_snippets(chat::AgentContext,
                                                                           ckg::SnippetRetrievalParams params) override {
        asked.push_back(std::move(params));
        co_return answer;
    }
};

std::shared_ptr<SimplePlanServiceImpl> service_for(const std::string& url, SimplePlanServiceHooks hooks = {},
                                                   std::shared_ptr<agent::AgentService> agents = nullptr) {
    hooks.client = [url](const chat::AgentContext&) { return agent_client(url); };
    return std::make_shared<SimplePlanServiceImpl>(std::move(agents), nullptr, std::move(hooks));
}

SharedTaskEntity task_for(std::shared_ptr<SimplePlanService> service) {
    TaskEntity::Ids ids;
    ids.task_id = "task-1";
    ids.chat_session_id = "s1";
    ids.user_message_id = "u1";
    ids.message_id = "m1";
    return std::make_shared<TaskEntity>(std::move(ids), std::move(service), base::task_runtime().executor());
}

PlanContext plan_context_for(const std::shared_ptr<Entity>& entity) {
    PlanContext p;
    p.task_id = "task-1";
    p.chat_session_id = "s1";
    p.user_message_id = "u1";
    p.chat_context_entity = entity;
    entity->context.user_info.user_id = "u-1";
    p.agent_context = std::make_shared<const chat::AgentContext>(entity->context);
    p.current_model_info = std::make_shared<const model::CustomModel>();
    return p;
}

std::vector<http_test::RecordedRequest> requests_to(const MockBackend& backend, std::string_view target) {
    std::vector<http_test::RecordedRequest> out;
    for (auto& r : backend.requests())
        if (r.target == target) out.push_back(r);
    return out;
}

// Answers the status path with `status_body` (none: status 500) and every turn start with a
// completed turn.
void serve(MockBackend& backend, std::optional<std::string> status_body) {
    backend.route([status_body](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target == status_target) {
            if (!status_body) return http_test::json_reply(500, R"({"code":5,"message":"busy"})");
            return http_test::json_reply(200, *status_body);
        }
        return http_test::sse({completion});
    });
}

TEST(CloudEntry, TheResumeStatusDecidesHowOftenTheTaskBodyRuns) {
    struct Case {
        std::string name;
        std::optional<std::string> server_task_id;
        std::optional<std::string> status_body;
        std::size_t status_requests;
        std::size_t bodies;
        bool ok;
    };
    const std::vector<Case> cases{
        {"no server task", std::nullopt, "{}", 0, 1, true},
        {"empty server task", "", "{}", 0, 1, true},
        {"two active runs", "srv-1", R"({"resume_strategy":"resume","active_run_ids":["r1","r2"]})", 1, 2, true},
        {"no active run", "srv-1", R"({"resume_strategy":"resume","active_run_ids":[]})", 1, 0, true},
        {"null runs", "srv-1", R"({"resume_strategy":"resume","active_run_ids":null})", 1, 1, true},
        {"runs missing", "srv-1", R"({"resume_strategy":"resume"})", 1, 1, true},
        {"capitalised", "srv-1", R"({"resume_strategy":"Resume","active_run_ids":["r1","r2"]})", 1, 1, true},
        {"new task", "srv-1", R"({"resume_strategy":"new_task","active_run_ids":["r1"]})", 1, 1, true},
        {"no strategy", "srv-1", R"({"active_run_ids":["r1"]})", 1, 0, false},
        {"server error", "srv-1", std::nullopt, 1, 0, false},
    };
    for (const auto& c : cases) {
        MockBackend backend;
        serve(backend, c.status_body);
        auto service = service_for(backend.url());
        auto entity = std::make_shared<Entity>();
        if (c.server_task_id) entity->input->resume_request = agent_v3::ResumeAgentTaskRequest{*c.server_task_id};
        auto task = task_for(service);
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        auto done = run(service->do_create_cloud_agent_task(plan_context_for(entity), entity, sender, task));
        EXPECT_EQ(done.has_value(), c.ok) << c.name;
        if (!c.ok && !done) {
            EXPECT_EQ(done.error().kind, task::TaskExecError::Kind::LLMRemoteError) << c.name;
        }
        auto status = requests_to(backend, status_target);
        ASSERT_EQ(status.size(), c.status_requests) << c.name;
        if (!status.empty()) {
            EXPECT_EQ(status[0].body, R"({"user_id":"u-1","task_id":"srv-1"})") << c.name;
            EXPECT_FALSE(status[0].header("x-ide-dsl")) << c.name;
        }
        EXPECT_EQ(requests_to(backend, create_target).size(), c.bodies) << c.name;
    }
}

// Only an enterprise or personal model brings the relay up, for the chat's user, before anything
// goes to the agent server; a relay that cannot come up fails the task with its text. The entry,
// each step and its request run in their own spans of one trace.
TEST(CloudEntry, AUserConfiguredModelBringsTheRelayUpFirstAndTheEntryAndItsStepsAreSpans) {
    struct Case {
        std::int32_t config_source;
        std::optional<std::string> refusal;
        std::size_t relays;
        std::size_t bodies;
    };
    const std::vector<Case> cases{{1, std::nullopt, 0, 1},
                                  {2, std::nullopt, 1, 1},
                                  {3, std::string("System error: Manager shutdown"), 1, 0}};
    for (const auto& c : cases) {
        MockBackend backend;
        serve(backend, "{}");
        SimplePlanServiceHooks hooks;
        std::vector<std::string> relayed_for;
        hooks.ensure_model_relay = [&relayed_for, &c](chat::AgentContext context)
            -> boost::asio::awaitable<std::expected<void, std::string>> {
            relayed_for.push_back(context.user_info.user_id);
            if (c.refusal) co_return std::unexpected(*c.refusal);
            co_return std::expected<void, std::string>{};
        };
        auto service = service_for(backend.url(), hooks);
        auto entity = std::make_shared<Entity>();
        auto model = std::make_shared<model::CustomModel>();
        model->config_source.value = c.config_source;
        entity->own_model = model;
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        base::set_span_recording(true);
        auto done = run(service->do_create_cloud_agent_task(plan_context_for(entity), entity, sender, task_for(service)));
        const auto spans = base::recorded_spans();
        base::set_span_recording(false);
        const std::string name = "config source " + std::to_string(c.config_source);
        ASSERT_EQ(relayed_for.size(), c.relays) << name;
        if (c.relays) {
            EXPECT_EQ(relayed_for[0], "u-1") << name;
        }
        EXPECT_EQ(requests_to(backend, create_target).size(), c.bodies) << name;
        if (c.refusal) {
            ASSERT_FALSE(done) << name;
            EXPECT_EQ(done.error().kind, task::TaskExecError::Kind::InfraError) << name;
            EXPECT_EQ(task::display_text(done.error()), task::display_text(task::TaskExecError::infra(*c.refusal)));
            continue;
        }
        ASSERT_TRUE(done) << name << ": " << task::display_text(done.error());
        auto trace_of = [&spans](std::string_view span_name) {
            for (const auto& s : spans)
                if (s.name == span_name) return s.trace_id;
            return std::string("<none>");
        };
        const std::string entry = trace_of("do_create_cloud_agent_task");
        EXPECT_NE(entry, "<none>") << name;
        EXPECT_EQ(trace_of("call_server_generate_plan_item"), entry) << name;
        EXPECT_EQ(trace_of("start_agent_gen_plan"), entry) << name;
    }
}

// A DSL agent's listener forwards its task's log lines, in the server's order and in the IDE's form,
// into the stream open in the slot; other events and unreadable lines never reach it. Without an
// open stream it subscribes and ends; a stream the IDE closed drops the lines; other agents start
// no listener at all.
TEST(CloudEntry, ADslAgentsListenerForwardsItsTasksLogLinesIntoTheOpenStream) {
    MockBackend backend;
    const std::string line_a =
        R"({"agent_name":"dsl","timestamp_ms":7,"level":"info","message":"step one","source":"runner"})";
    const std::string line_b =
        R"({"agent_name":"dsl","timestamp_ms":9,"level":"warn","message":"step two","source":"runner"})";
    backend.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != "/api/agent/v3/dsl/logs/subscribe") return http_test::json_reply(404);
        return http_test::sse({sse_event("log", line_a), sse_event("progress", "{}"), sse_event("log", "{broken"),
                               sse_event("log", line_b), sse_event("done", "{}")});
    });
    auto client = [url = backend.url()](const chat::AgentContext&) { return agent_client(url); };
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::dsl_agent;
    base::TaskSet tasks("[test]");
    auto listen = [&](const std::shared_ptr<DslAgentLogSlots>& slots, const chat::SharedChatContextEntity& turn) {
        spawn_dsl_agent_log_listener(tasks, "srv-1", turn, client, slots);
        EXPECT_TRUE(tasks.wait_idle(10s));
    };

    auto open = std::make_shared<DslAgentLogSlots>();
    auto [sender, receiver] = DslAgentLogQueue::make(base::task_runtime().executor(), dsl_agent_log_capacity);
    {
        auto slot = open->sender.try_write();
        ASSERT_TRUE(slot);
        **slot = sender;
    }
    http_test::LogCapture log;
    listen(open, entity);
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Spawn async get dsl agent logs for task_id: srv-1")) << log.text();
    std::vector<std::string> forwarded;
    for (std::optional<DslAgentLogMessage> item; receiver.try_recv(item) == base::RecvStatus::item;) {
        ASSERT_TRUE(std::holds_alternative<DSLAgentServerSendEvent>(*item));
        forwarded.push_back(bj::serialize(dsl_agent_event_json(std::get<DSLAgentServerSendEvent>(*item))));
    }
    ASSERT_EQ(forwarded.size(), 2u) << log.text();
    EXPECT_EQ(forwarded[0], std::string(R"({"session_id":")") + entity->session_id() +
                                R"(","task_id":"srv-1","event":{"Log":{"timestamp_ms":7,"level":"info",)"
                                R"("message":"step one","source":"runner","agent_name":"dsl"}}})");
    EXPECT_NE(forwarded[1].find("step two"), std::string::npos);
    auto asked = requests_to(backend, "/api/agent/v3/dsl/logs/subscribe");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(bj::parse(asked[0].body).at("task_id"), "srv-1");
    EXPECT_EQ(asked[0].header("x-ide-dsl"), std::optional<std::string>("1"));
    EXPECT_FALSE(log.contains("Async get dsl agent logs failed")) << log.text();

    // The IDE's stream has ended: the lines are dropped and the listener reads the server to its end.
    { auto gone = std::move(receiver); }
    listen(open, entity);
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/dsl/logs/subscribe").size(), 2u);
    EXPECT_FALSE(log.contains("Async get dsl agent logs failed")) << log.text();

    // Another agent: no listener at all.
    const auto subscribed = requests_to(backend, "/api/agent/v3/dsl/logs/subscribe").size();
    const auto spawned = log.count("Spawn async get dsl agent logs");
    auto chat = std::make_shared<Entity>();
    listen(open, chat);
    EXPECT_EQ(log.count("Spawn async get dsl agent logs"), spawned);
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/dsl/logs/subscribe").size(), subscribed);

    // No stream was ever opened: the listener says so and ends (its request, dropped unread, may
    // or may not reach the server).
    listen(std::make_shared<DslAgentLogSlots>(), entity);
    EXPECT_TRUE(log.contains("[DSLAgentHandler] No sender found for dsl agent logs")) << log.text();
}

TEST(CloudEntry, TheWorkspaceQueryDropsTheTagAndKeepsTheRest) {
    auto text = [](std::string t) { return chat::ContentPart{0, std::move(t)}; };
    struct Case {
        std::vector<chat::ContentPart> parts;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{text("#Workspace how is it built?")}, " how is it built?"},
        {{text("#workspace kept")}, "#workspace kept"},
        {{text("a#Workspace"), chat::ContentPart{1, std::string("img")}, text("#Workspace#Workspaceb")}, "a\nb"},
        {{chat::ContentPart{1, std::string("img")}}, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(workspace_query(cases[i].parts), cases[i].expected) << "case " << i;
}

TEST(CloudEntry, TheBodyRetrievesTheWorkspaceItselfOrTakesTheChatsRetrievalOnlyForANewTask) {
    MockBackend backend;
    serve(backend, "{}");
    auto ckg = std::make_shared<Ckg>();
    SimplePlanServiceHooks hooks;
    hooks.turn_context.ckg = ckg;
    std::vector<std::optional<chat::WorkspaceItems>> seen;
    hooks.turn_context.prompt_inputs = [&seen](PromptInputsRequest request)
        -> boost::asio::awaitable<std::expected<prompt_render::PlanPromptContext, task::TaskExecError>> {
        seen.push_back(request.workspace_context);
        co_return prompt_render::PlanPromptContext{};
    };
    auto service = service_for(backend.url(), hooks);
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::chat_v3;
    entity->request_parts = {chat::ContentPart{0, std::string("#Workspace where?")},
                             chat::ContentPart{1, std::string("img")}, chat::ContentPart{0, std::string("#workspace")}};
    entity->context.workspace_folders = std::vector<std::string>{"/w/a", "/w/b"};
    entity->context.custom_params = bj::object{{"k", 1}};
    auto plan_context = plan_context_for(entity);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto task = [&service](std::string user_message_id) {
        TaskEntity::Ids ids;
        ids.task_id = "task-1";
        ids.chat_session_id = "s1";
        ids.user_message_id = std::move(user_message_id);
        ids.message_id = "m1";
        return std::make_shared<TaskEntity>(std::move(ids), service, base::task_runtime().executor());
    };
    context::ContextResolverReference root;
    root.uri = "/";
    const chat::WorkspaceItems found_items{bj::value("snippet")};

    // The plan retrieves: the graph is asked with the task's message, the items go to the turn
    // and the references to the chat.
    ckg->answer = ckg::SnippetRetrieval(ckg::SnippetRetrievalResult{found_items, {root}});
    ASSERT_TRUE(run(inner_do_create_cloud_agent_task(entity, *service, plan_context, sender, task("um-9"))));
    ASSERT_EQ(ckg->asked.size(), 1u);
    const auto& params = ckg->asked[0];
    EXPECT_EQ(params.query, " where?\n#workspace");
    EXPECT_EQ(params.workspace_folders, (std::vector<std::string>{"/w/a", "/w/b"}));
    EXPECT_EQ(params.user_message_id, "um-9");
    EXPECT_EQ(params.custom_params, entity->context.custom_params);
    EXPECT_EQ(params.limit, 0u);
    EXPECT_TRUE(params.workspace);
    EXPECT_EQ(params.agent_type, 15);
    EXPECT_EQ(params.render_text, std::nullopt);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::optional(found_items));
    ASSERT_EQ(entity->appended.size(), 1u);
    ASSERT_EQ(entity->appended[0].size(), 1u);
    EXPECT_EQ(entity->appended[0][0].uri, "/");

    // A failing graph and an answer without a result both give empty lists, and the turn goes on.
    struct Case {
        ckg::SnippetRetrieval answer;
        bool logged;
    };
    const std::vector<Case> empty_cases{{std::unexpected(std::string("graph down")), true}, {ckg::SnippetRetrieval{}, false}};
    for (const auto& c : empty_cases) {
        ckg->answer = c.answer;
        http_test::LogCapture log;
        ASSERT_TRUE(run(inner_do_create_cloud_agent_task(entity, *service, plan_context, sender, task("u1"))));
        EXPECT_EQ(log.contains("[PlanServiceV2] Failed to execute ckg: graph down"), c.logged) << log.text();
        EXPECT_TRUE(log.contains("retrieve_workspace_related_context query:  where?")) << log.text();
        EXPECT_EQ(seen.back(), std::optional(chat::WorkspaceItems{}));
        EXPECT_TRUE(entity->appended.back().empty());
    }
    EXPECT_EQ(entity->appended.size(), 3u);

    // The chat service retrieved for the turn: its result is taken, once, and the graph left alone.
    entity->in_plan = false;
    entity->chat_workspace = found_items;
    ASSERT_TRUE(run(inner_do_create_cloud_agent_task(entity, *service, plan_context, sender, task("u1"))));
    EXPECT_EQ(seen.back(), std::optional(found_items));
    ASSERT_TRUE(run(inner_do_create_cloud_agent_task(entity, *service, plan_context, sender, task("u1"))));
    EXPECT_EQ(seen.back(), std::nullopt);
    EXPECT_EQ(ckg->asked.size(), 3u);
    EXPECT_EQ(entity->appended.size(), 3u);

    // A resumed task retrieves nothing, nor does an agent kind of the second version.
    entity->in_plan = true;
    entity->type = AgentType::chat;
    ASSERT_TRUE(run(inner_do_create_cloud_agent_task(entity, *service, plan_context, sender, task("u1"))));
    EXPECT_EQ(seen.back(), std::nullopt);
    entity->type = AgentType::chat_v3;
    auto resumed = task("u1");
    resumed->set_pending_resume(PendingResume{"srv-1", "r", std::nullopt});
    const auto rendered = seen.size();
    ASSERT_TRUE(run(inner_do_create_cloud_agent_task(entity, *service, plan_context, sender, resumed)));
    EXPECT_EQ(seen.size(), rendered);  // nor is a prompt input rendered for it
    EXPECT_EQ(ckg->asked.size(), 3u);
    EXPECT_EQ(entity->appended.size(), 3u);
}

TEST(CloudEntry, AgentKindsThatUseMcpStoreTheFullAndTheCappedServers) {
    MockBackend backend;
    serve(backend, "{}");
    auto agents = std::make_shared<Agents>();
    SimplePlanServiceHooks hooks;
    std::vector<std::string> capped_for;
    hooks.turn_context.list_mcp_servers =
        [](chat::SharedChatContextEntity) -> boost::asio::awaitable<McpServerList> {
        toolcall::AgentExtension one{"srv-1", "one", toolcall::AgentExtensionManifest{"srv-1", "finds things"},
                                     {toolcall::AgentExtensionTool{"find", "finds", boost::json::object{{"type", "object"}}}}};
        co_return std::vector<toolcall::AgentExtension>{one, toolcall::AgentExtension{"srv-2", "two", std::nullopt, {}}};
    };
    hooks.turn_context.cap_mcp_tools = [&capped_for](chat::SharedChatContextEntity, McpServerList servers,
                                                     agent::Agent agent) -> boost::asio::awaitable<McpServerList> {
        capped_for.push_back(agent.agent_id);
        servers->pop_back();
        co_return servers;
    };
    auto service = service_for(backend.url(), hooks, agents);
    auto entity = std::make_shared<Entity>();
    auto plan_context = plan_context_for(entity);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());

    // Chat agents list none.
    auto chat_task = task_for(service);
    ASSERT_TRUE(run(inner_do_create_cloud_agent_task(entity, *service, plan_context, sender, chat_task)));
    EXPECT_FALSE(chat_task->read_all_mcp_servers());
    EXPECT_TRUE(capped_for.empty());

    entity->type = AgentType::custom_v3;
    auto task = task_for(service);
    ASSERT_TRUE(run(inner_do_create_cloud_agent_task(entity, *service, plan_context, sender, task)));
    // The agent server's groups are named as the model knows the servers; the extensions stay
    // beside them for the turn's MCP names.
    ASSERT_TRUE(task->read_all_mcp_servers());
    const auto groups = *task->read_all_mcp_servers();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].server_name, "mcp_one");
    EXPECT_EQ(groups[0].description, std::optional<std::string>("finds things"));
    ASSERT_EQ(groups[0].tools.size(), 1u);
    EXPECT_EQ(groups[0].tools[0].name, "find");
    EXPECT_EQ(groups[0].tools[0].full_label, "mcp_one_find");
    EXPECT_EQ(groups[0].tools[0].input_schema, boost::json::value(R"({"type":"object"})"));
    EXPECT_EQ(groups[1].server_name, "mcp_two");
    ASSERT_TRUE(task->mcp_extensions());
    EXPECT_EQ(task->mcp_extensions()->at(0).id, "srv-1");
    EXPECT_EQ(mcp_tool_index(task->mcp_extensions()), (McpToolIndex{{"mcp_one_find", {"srv-1", "find"}}}));
    ASSERT_TRUE(task->capped_mcp_servers());
    EXPECT_EQ(task->capped_mcp_servers()->size(), 1u);
    EXPECT_EQ(task->capped_mcp_servers()->at(0).server_name, "mcp_one");
    // Once for the task, once more as the turn start lists the custom agent's own groups.
    EXPECT_EQ(capped_for, (std::vector<std::string>{"agent-7", "agent-7"}));

    // An unknown agent ends the body before the turn: the full list is kept, the capped one not
    // replaced, nothing is sent.
    agents->known = false;
    const auto sent = backend.requests().size();
    auto failed = run(inner_do_create_cloud_agent_task(entity, *service, plan_context, sender, task));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, task::TaskExecError::Kind::AgentError);
    EXPECT_EQ(task->capped_mcp_servers()->size(), 1u);
    EXPECT_EQ(backend.requests().size(), sent);
}

struct EnvSwitch {
    const char* name;
    EnvSwitch(const char* n, const char* value) : name(n) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvSwitch() { ::unsetenv(name); }
};

TEST(TurnContext, ParallelToolCallingIsOffDecoupledThenForcedThenTheModelsThenTheCatalogues) {
    struct Case {
        const char* env;
        std::optional<bool> model_switch;
        std::optional<bool> catalogue_switch;
        bool decoupled;
        bool expected;
    };
    const std::vector<Case> cases{
        {"1", false, false, false, true},          {"1", true, true, true, false},
        {nullptr, false, true, false, false},      {nullptr, std::nullopt, true, false, true},
        {nullptr, std::nullopt, std::nullopt, false, false}, {"false", true, std::nullopt, false, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EnvSwitch env("VEMO_FORCE_PARALLEL_TOOL_CALLING", cases[i].env);
        model::CustomModel model;
        if (cases[i].model_switch) {
            model.extra_config.emplace();
            model.extra_config->parallel_tool_calling = cases[i].model_switch;
        }
        if (cases[i].catalogue_switch) {
            model.function_extra_config.emplace();
            model.function_extra_config->parallel_tool_calling = cases[i].catalogue_switch;
        }
        EXPECT_EQ(turn_parallel_tool_calling(&model, cases[i].decoupled), cases[i].expected) << "case " << i;
    }
}

TEST(TurnContext, TheUserMessageReadsAsOneHistoryMessageWithTheApologyForAnEmptyText) {
    auto message = user_message_to_history(
        {chat::ContentPart{0, std::string("look")}, chat::ContentPart{1, std::string("img-1")},
         chat::ContentPart{0, std::string()}});
    EXPECT_EQ(message.role, "user");
    ASSERT_EQ(message.content.size(), 3u);
    EXPECT_EQ(message.content[0].text, std::optional<std::string>("look"));
    EXPECT_EQ(message.content[1].type, history_v2::LLMRawContentType::image_url);
    EXPECT_EQ(message.content[1].image_url->url, "img-1");
    EXPECT_EQ(message.content[2].text, std::optional<std::string>("Oops! something went wrong, please try again later."));
}

TEST(TurnContext, ThePreparedTurnHandsTheLoopItsSwitchesAndAFailedPromptInputRunsNoStep) {
    MockBackend backend;
    serve(backend, "{}");
    SimplePlanServiceHooks hooks;
    std::vector<PromptInputsRequest> asked;
    bool fail = false;
    hooks.turn_context.prompt_inputs = [&asked, &fail](PromptInputsRequest request)
        -> boost::asio::awaitable<std::expected<prompt_render::PlanPromptContext, task::TaskExecError>> {
        asked.push_back(request);
        if (fail) co_return std::unexpected(task::TaskExecError::system("no templates"));
        prompt_render::PlanPromptContext input;
        input.native_function_call = request.native_function_call;
        co_return input;
    };
    auto service = service_for(backend.url(), hooks);
    auto entity = std::make_shared<Entity>();
    entity->input->user_query = std::vector<chat::StandardChatMessagePart>{chat::TextPart{"hi"}};
    auto plan_context = plan_context_for(entity);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());

    EnvSwitch simplify("VEMO_ENABLE_USER_MESSAGE_SIMPLIFY", "on");
    EnvSwitch parallel("VEMO_FORCE_PARALLEL_TOOL_CALLING", "on");
    http_test::LogCapture log;
    ASSERT_TRUE(run(prepare_turn_context(*service, std::nullopt, plan_context, entity, sender, task_for(service), true)));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].native_function_call);
    EXPECT_TRUE(asked[0].parallel_tool_calling);
    EXPECT_TRUE(asked[0].user_message_simplify);
    EXPECT_FALSE(asked[0].enable_todo_list);
    EXPECT_EQ(asked[0].user_query.size(), 1u);
    EXPECT_TRUE(log.contains("Construct todo list context ")) << log.text();
    EXPECT_EQ(requests_to(backend, create_target).size(), 1u);

    // A task resuming a server task takes the default input: the render service is not asked.
    auto resumed = task_for(service);
    resumed->set_pending_resume(PendingResume{"srv-1", "r", std::nullopt});
    ASSERT_TRUE(run(prepare_turn_context(*service, std::nullopt, plan_context, entity, sender, resumed, false)));
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/resume_agent_task").size(), 1u);

    fail = true;
    auto failed = run(prepare_turn_context(*service, std::nullopt, plan_context, entity, sender, task_for(service), false));
    ASSERT_FALSE(failed);
    EXPECT_EQ(task::display_text(failed.error()), task::display_text(task::TaskExecError::system("no templates")));
    EXPECT_EQ(requests_to(backend, create_target).size(), 1u);
    EXPECT_EQ(backend.requests().size(), 2u);
}

TEST(TurnContext, ThePreparedPromptInputsAreWhatTheNewGenerationRendersFrom) {
    MockBackend backend;
    serve(backend, "{}");
    SimplePlanServiceHooks hooks;
    hooks.turn_context.prompt_inputs = [](PromptInputsRequest)
        -> boost::asio::awaitable<std::expected<prompt_render::PlanPromptContext, task::TaskExecError>> {
        prompt_render::PlanPromptContext prepared;
        prepared.render_id = "prepared-render";
        prepared.agent_name = "Reviewer";
        prepared.workspace_folders = {"/prepared/ws"};
        prepared.left_turns = 7;
        co_return prepared;
    };
    auto service = service_for(backend.url(), hooks);
    auto entity = std::make_shared<Entity>();
    entity->context.workspace_folders = std::vector<std::string>{"/turn/ws"};
    entity->input->user_query = std::vector<chat::StandardChatMessagePart>{chat::TextPart{"hi"}};
    auto plan_context = plan_context_for(entity);
    plan_context.agent_context = std::make_shared<const chat::AgentContext>(entity->context);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());

    ASSERT_TRUE(run(prepare_turn_context(*service, std::nullopt, plan_context, entity, sender, task_for(service), true)));
    auto created = requests_to(backend, create_target);
    ASSERT_EQ(created.size(), 1u);
    auto body = bj::parse(created[0].body).as_object();
    auto variables = bj::parse(body.at("render_context").at("variables").as_string()).as_object();
    EXPECT_EQ(variables.at("agent_name"), "Reviewer");
    EXPECT_EQ(variables.at("workspace_folder"), "/prepared/ws");  // not gathered from the turn
    EXPECT_TRUE(variables.contains("left_turns"));
}

// The turn's switches reach the prompt the new generation sends, whether the inputs are rendered
// through the render service with its sources or without any.
TEST(TurnContext, TheTurnsSwitchesReachTheRenderedPromptOnBothRoads) {
    for (const bool through_service : {false, true}) {
        MockBackend backend;
        serve(backend, "{}");
        SimplePlanServiceHooks hooks;
        int tool_texts_asked = 0;
        if (through_service) {
            prompt_render::SystemPromptSources sources;
            sources.tool_texts = [&tool_texts_asked](chat::AgentContext, chat::SharedChatContextEntity,
                                                     std::vector<std::string>)
                -> boost::asio::awaitable<prompt_render::ToolTexts> {
                ++tool_texts_asked;
                co_return prompt_render::build_tool_texts({{"read_file", "reads a file"}});
            };
            hooks.turn_context.prompt_inputs = prompt_inputs_hook(
                std::make_shared<prompt_render::PlanPromptRenderServiceImpl>(nullptr, std::move(sources)));
        }
        auto service = service_for(backend.url(), hooks);
        auto entity = std::make_shared<Entity>();
        entity->context.workspace_folders = std::vector<std::string>{"/turn/ws"};
        entity->input->user_query = std::vector<chat::StandardChatMessagePart>{chat::TextPart{"hi"}};
        auto plan_context = plan_context_for(entity);
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());

        EnvSwitch simplify("VEMO_ENABLE_USER_MESSAGE_SIMPLIFY", "on");
        EnvSwitch parallel("VEMO_FORCE_PARALLEL_TOOL_CALLING", "on");
        ASSERT_TRUE(
            run(prepare_turn_context(*service, std::nullopt, plan_context, entity, sender, task_for(service), true)));
        auto created = requests_to(backend, create_target);
        ASSERT_EQ(created.size(), 1u) << through_service;
        auto body = bj::parse(created[0].body).as_object();
        auto variables = bj::parse(body.at("render_context").at("variables").as_string()).as_object();
        EXPECT_EQ(variables.at("native_function_call"), true) << through_service;
        EXPECT_EQ(variables.at("enable_parallel_tool_calling"), true) << through_service;
        EXPECT_EQ(variables.at("user_message_simplify"), true) << through_service;
        EXPECT_EQ(variables.at("workspace_folder"), "/turn/ws") << through_service;
        EXPECT_EQ(tool_texts_asked, through_service ? 1 : 0);
    }
}

// The IDE's side of the DSL log stream through the "dsl_agent" handler, with the plan service's
// slots: "start_listen_logs" acknowledges and then forwards each line a listener of a DSL task
// reads, as a further reply to the same request, until "stop_listen_logs" (no reply of its own)
// stops it. A second start replaces the first, whose stream ends once its channel closes; a stop
// then stops the second.
TEST(CloudEntry, TheIdesLogStreamForwardsTheListenersLinesUntilItIsStopped) {
    MockBackend backend;
    const std::string line =
        R"({"agent_name":"dsl","timestamp_ms":7,"level":"info","message":"step one","source":"runner"})";
    backend.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != "/api/agent/v3/dsl/logs/subscribe") return http_test::json_reply(404);
        return http_test::sse({sse_event("log", line), sse_event("progress", "{}"), sse_event("done", "{}")});
    });
    auto service = service_for(backend.url());
    auto handlers = handler::testing::context_with<SimplePlanService>(service);
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::dsl_agent;
    auto client = [url = backend.url()](const chat::AgentContext&) { return agent_client(url); };
    base::TaskSet tasks("[test]");
    http_test::LogCapture log;
    auto eventually = [](const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 10s; !done() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        return done();
    };
    auto open_stream = [&](const std::shared_ptr<handler::testing::Captured>& replies) {
        auto request = handler::testing::make_request("dsl_agent", "start_listen_logs");
        return boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()),
                                     handler::route(std::move(request),
                                                    std::make_unique<handler::testing::CapturingSender>(replies), {},
                                                    handlers),
                                     boost::asio::use_future);
    };
    auto registered = [&] {
        auto slot = service->dsl_agent_log_slots()->cancel_token.try_read();
        return slot && slot->operator*().has_value();
    };
    auto stop = [&] {
        return handler::testing::route_texts(handler::testing::make_request("dsl_agent", "stop_listen_logs"), handlers);
    };

    // No stream yet: the stop only says so.
    EXPECT_TRUE(stop().empty());
    EXPECT_EQ(log.count("[DSLAgentHandler] No active log stream found"), 1u) << log.text();

    auto first = std::make_shared<handler::testing::Captured>();
    auto first_done = open_stream(first);
    ASSERT_TRUE(eventually([&] { return registered() && first->texts().size() == 1; })) << log.text();
    EXPECT_EQ(first->texts()[0], R"({"message":"success","code":0,"data":null})");
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Matched start_listen_logs method")) << log.text();

    spawn_dsl_agent_log_listener(tasks, "srv-1", entity, client, service->dsl_agent_log_slots());
    EXPECT_TRUE(tasks.wait_idle(10s));
    ASSERT_TRUE(eventually([&] { return first->texts().size() == 2; })) << log.text();
    EXPECT_EQ(first->texts()[1], std::string(R"({"message":"success","code":0,"data":{"session_id":")") +
                                     entity->session_id() +
                                     R"(","task_id":"srv-1","event":{"Log":{"timestamp_ms":7,"level":"info",)"
                                     R"("message":"step one","source":"runner","agent_name":"dsl"}}}})");

    // A second stream replaces the first: the first's channel closes, its stream ends without a
    // closing reply, and it leaves the second's stop token in place.
    auto second = std::make_shared<handler::testing::Captured>();
    auto second_done = open_stream(second);
    ASSERT_EQ(first_done.wait_for(10s), std::future_status::ready) << log.text();
    first_done.get();
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Channel closed, stopping log listener")) << log.text();
    EXPECT_EQ(first->texts().size(), 2u);
    ASSERT_TRUE(eventually([&] { return second->texts().size() == 1; })) << log.text();
    spawn_dsl_agent_log_listener(tasks, "srv-2", entity, client, service->dsl_agent_log_slots());
    EXPECT_TRUE(tasks.wait_idle(10s));
    ASSERT_TRUE(eventually([&] { return second->texts().size() == 2; })) << log.text();
    EXPECT_NE(second->texts()[1].find(R"("task_id":"srv-2")"), std::string::npos) << second->texts()[1];

    // The stop ends the second stream; nothing is left to stop afterwards.
    EXPECT_TRUE(stop().empty());
    ASSERT_EQ(second_done.wait_for(10s), std::future_status::ready) << log.text();
    second_done.get();
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Cancellation requested, stopping log listener")) << log.text();
    EXPECT_EQ(second->texts().size(), 2u);
    EXPECT_TRUE(stop().empty());
    EXPECT_EQ(log.count("[DSLAgentHandler] No active log stream found"), 2u) << log.text();
    EXPECT_FALSE(log.contains("No sender found")) << log.text();
}

// Method names match byte for byte; anything else is the base handler's unknown method.
TEST(CloudEntry, TheDslAgentHandlersUnknownMethods) {
    auto handlers = handler::testing::context_with<SimplePlanService>(service_for("http://127.0.0.1:9"));
    http_test::LogCapture log;
    for (const char* method : {"start_listen_logs ", "Stop_listen_logs", "get_dsl_agent_templates"}) {
        auto replies = handler::testing::route_texts(handler::testing::make_request("dsl_agent", method), handlers);
        ASSERT_EQ(replies.size(), 1u) << method;
        EXPECT_EQ(bj::parse(replies[0]).at("code"), 1010003) << replies[0];
        EXPECT_EQ(bj::parse(replies[0]).at("message"), bj::value(std::string("unknown method ") + method)) << replies[0];
        EXPECT_TRUE(log.contains(std::string("[corvo::handler::dsl_agent::DSLAgentHandler] unknown method: ") + method))
            << log.text();
    }
    EXPECT_TRUE(log.contains("[DSLAgentHandler] Unknown method: start_listen_logs ")) << log.text();
    EXPECT_FALSE(log.contains("Matched")) << log.text();
}

// On the server-driven road the prompt names the turn agent's built-in members as its sub-agents
// (the variables the agent server renders from); a native turn names none.
TEST(TurnContext, TheAgentServerGetsTheTurnAgentsSubAgentsInATextModeTurn) {
    for (const bool native : {false, true}) {
        MockBackend backend;
        serve(backend, "{}");
        auto service = service_for(backend.url());
        auto entity = std::make_shared<Entity>();
        entity->provider = std::make_shared<Provider>("ui_builder", AgentType::ui_builder);
        entity->input->user_query = std::vector<chat::StandardChatMessagePart>{chat::TextPart{"hi"}};
        auto plan_context = plan_context_for(entity);
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        ASSERT_TRUE(
            run(prepare_turn_context(*service, std::nullopt, plan_context, entity, sender, task_for(service), native)));
        auto created = requests_to(backend, create_target);
        ASSERT_EQ(created.size(), 1u) << native;
        auto body = bj::parse(created[0].body).as_object();
        auto variables = bj::parse(body.at("render_context").at("variables").as_string()).as_object();
        EXPECT_EQ(variables.at("finish_tool_name"), "finish");
        if (native) {
            EXPECT_TRUE(variables.at("sub_agents").is_null()) << bj::serialize(variables.at("sub_agents"));
            continue;
        }
        ASSERT_TRUE(variables.at("sub_agents").is_string()) << bj::serialize(variables);
        const std::string text(variables.at("sub_agents").as_string());
        EXPECT_TRUE(text.starts_with("<sub_agents>\n<sub_agent>\n<agent_id>vond_document</agent_id>")) << text;
        EXPECT_NE(text.find("<agent_id>vond_dev_builder</agent_id>"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace corvo::plan
