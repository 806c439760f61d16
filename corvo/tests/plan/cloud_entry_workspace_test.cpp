// The cloud task's body: the workspace query, its retrieval, and the MCP servers of the agent
// kinds that use them.
#include "cloud_entry_fixture.hpp"

#include "domain/plan/simple_service_v2/tool_dispatch.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"

#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

namespace corvo::plan::cloud_entry_test {
namespace {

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
    const auto rendered = seen.size();
    ASSERT_TRUE(run(inner_do_create_cloud_agent_task(entity, *service, plan_context, sender, task("u1"),
                                                     PendingResume{"srv-1", "r", std::nullopt})));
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
    EXPECT_EQ(groups[0].tools[0].input_schema, R"({"type":"object"})");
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

}  // namespace
}  // namespace corvo::plan::cloud_entry_test
