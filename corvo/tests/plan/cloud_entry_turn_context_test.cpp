// The turn context the loop starts with: the parallel tool calling switch, the user message, the
// prepared prompt inputs and what the agent server renders from them.
#include "cloud_entry_fixture.hpp"

#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

namespace corvo::plan::cloud_entry_test {
namespace {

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
    ASSERT_TRUE(run(prepare_turn_context(*service, std::nullopt, plan_context, entity, sender, task_for(service), false,
                                         PendingResume{"srv-1", "r", std::nullopt})));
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

// On the server-driven road the prompt names the turn agent's built-in members as its sub-agents
// (the variables the agent server renders from); a native turn names none.
TEST(TurnContext, TheAgentServerGetsTheTurnAgentsSubAgentsInATextModeTurn) {
    for (const bool native : {false, true}) {
        MockBackend backend;
        serve(backend, "{}");
        auto service = service_for(backend.url());
        auto entity = std::make_shared<Entity>();
        entity->provider = cloud_entry_provider("ui_builder", AgentType::ui_builder);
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
}  // namespace corvo::plan::cloud_entry_test
