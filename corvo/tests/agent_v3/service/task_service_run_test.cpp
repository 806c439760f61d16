// The v3 task service over scripted agents: fallback models and the tables it reads, the metric
// spans of its steps, and the run.

#include "task_service_world.hpp"

#include "chat_service/recording_entity.hpp"
#include "domain/agent_v3/prompt_provider/formatter_bridge.hpp"
#include "domain/agent_v3/prompt_provider/render_entries.hpp"
#include "domain/agent_v3/types/checkpoint_config.hpp"
#include "domain/agent_v3/types/prompt_inputs.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "infrastructure/tracing/tracing.hpp"

namespace corvo::agent_v3::service {
namespace {

using namespace task_test;

// The first run ends with a fallback interrupt of the main agent, the second with nothing. The
// switch has to show up in three places: the configuration of the second build, its transient part
// and its chat context.
TEST(TaskServiceFallback, AMainAgentFallbackSwitchesTheTasksModelAndChatContext) {
    World world;
    world.script({{interrupt_of(fallback_to("model-b"))}, {}});
    ASSERT_TRUE(world.execute());
    ASSERT_EQ(world.factory->calls.size(), 2u);
    const FactoryCall& retry = world.factory->calls[1];
    EXPECT_EQ(retry.config.gen_task_context.model_info.config_name, "model-b");
    EXPECT_FALSE(retry.config.sub_agent_model_infos);
    // The user prompt may be rendered again here, because the main agent's model changed; a
    // sub-agent fallback sets this flag instead.
    EXPECT_FALSE(retry.config.skip_render_user_prompt);
    ASSERT_TRUE(retry.transient && retry.transient->gen_task_context);
    EXPECT_EQ(retry.transient->gen_task_context->model_info.config_name, "model-b");
    // The chat context is forked once for the new model, and the second build gets the fork, not
    // the context the task began with.
    EXPECT_EQ(*world.chat->forks, std::vector<std::string>{"model-b"});
    EXPECT_NE(retry.chat_context, world.chat);
    ASSERT_EQ(world.lookups->size(), 1u);
    EXPECT_EQ((*world.lookups)[0].scene, model::RawChatFunction::builder_v3);
    // The resumed run is handed the switched configuration.
    ASSERT_TRUE(world.stage->launches[1].config);
    EXPECT_EQ(world.stage->launches[1].config->gen_task_context.model_info.config_name, "model-b");
}

TEST(TaskServiceFallback, ASubAgentFallbackSwitchesOnlyThatSubAgentsModel) {
    World world;
    // The second argument marks the fallback as one of a sub-agent, the only difference from the
    // script of the test above.
    world.script({{interrupt_of(fallback_to("model-b", true))}, {}});
    ASSERT_TRUE(world.execute());
    ASSERT_EQ(world.factory->calls.size(), 2u);
    const FactoryCall& retry = world.factory->calls[1];
    // The main agent stays on its own model; the switch is kept in the per-agent map under
    // "coder".
    EXPECT_EQ(retry.config.gen_task_context.model_info.config_name, "vendor//model-a");
    ASSERT_TRUE(retry.config.sub_agent_model_infos);
    ASSERT_EQ(retry.config.sub_agent_model_infos->size(), 1u);
    EXPECT_EQ(retry.config.sub_agent_model_infos->at("coder").config_name, "model-b");
    EXPECT_TRUE(retry.config.skip_render_user_prompt);
    // No fork is made, since the main agent's chat context still fits its model.
    EXPECT_TRUE(world.chat->forks->empty());
    EXPECT_EQ(retry.chat_context, world.chat);
}

// The selector takes the part after "__" in the running model's name and prefers a candidate with
// the same ending; a name without such an ending gets the plain candidate.
TEST(TaskServiceFallback, TheCandidateRuleFollowsTheRunningModelsName) {
    struct Case {
        bool preset;
        std::string model_name;
        std::string config_name;
        std::string picked;
    };
    // Presets are judged by model_name, others by config_name. "vendor//fast__max" ends in "__max"
    // and picks "x__max". The preset "fast__v2" picks "x__v2" although its config name ends in
    // "__max", and the preset "fast" picks "plain" for the same reason.
    const Case cases[] = {
        {false, "", "vendor//fast__max", "x__max"},
        {false, "", "vendor//fast__v2", "x__v2"},
        {false, "", "fast__max//plain", "plain"},  // only the last segment counts
        {true, "fast__v2", "ignored__max", "x__v2"},
        {true, "fast", "x__max", "plain"},
    };
    for (const Case& c : cases) {
        model::CustomModel model;
        model.is_preset = c.preset;
        model.model_name = c.model_name;
        model.config_name = c.config_name;
        const std::vector<std::string> names = {"plain", "x__v2", "x__max"};
        EXPECT_EQ(model::pick_model_name(model_config_selector_for(model), names), c.picked) << c.config_name;
    }
}

TEST(TaskServiceFallback, EveryAgentTypeHasAScene) {
    // Indexed by code minus 3: code 3 reads entry 0, which is 1, and code 29 reads entry 26, which
    // is 14. A new agent type needs its entry at the matching position and a higher loop bound.
    const std::uint8_t expected[] = {1, 4, 2, 5, 5, 5, 5, 5, 6, 6, 10, 10, 8, 10, 7, 7, 7, 2, 7, 7, 13, 13, 13, 13, 12, 2, 14};
    for (std::uint8_t code = 3; code <= 29; ++code)
        EXPECT_EQ(scene_code_for_agent_type(code), expected[code - 3]) << int(code);
    // Codes on either side of the table share the fallback scene 2.
    for (std::uint8_t code : {0, 1, 2, 30, 255}) EXPECT_EQ(scene_code_for_agent_type(code), 2) << int(code);
    EXPECT_EQ(scene_for_agent_type(AgentType::custom), model::RawChatFunction::builder);
}

// ---- spans ----

// Every span opened and every ERROR event with the span it was recorded in.
class SpanLog final : public tracing::Layer {
public:
    struct Opened {
        std::string name;
        std::map<std::string, std::string> fields;
    };
    // Copies the name and the string fields of a span as it opens. Fields of other types are left
    // out, so a test can only look up text.
    void on_new_span(tracing::SpanData& span) override {
        Opened opened{span.name, {}};
        for (const auto& field : span.fields)
            if (const auto* text = std::get_if<std::string>(&field.value)) opened.fields[field.name] = *text;
        std::lock_guard lock(mutex_);
        spans_.push_back(std::move(opened));
    }
    void on_event(const tracing::Event& event, tracing::SpanData* parent) override {
        // Lower levels are dropped, so the log holds nothing but failures and an empty list means
        // that none was recorded.
        if (event.level != tracing::Level::error) return;
        std::string error;
        // Only a string field called "error" counts; an event without one is still kept, with an
        // empty text.
        for (const auto& field : event.fields)
            if (field.name == "error")
                if (const auto* text = std::get_if<std::string>(&field.value)) error = *text;
        std::lock_guard lock(mutex_);
        // An error outside any span is stored under an empty span name.
        errors_.emplace_back(parent ? parent->name : "", error);
    }
    std::vector<Opened> spans() const {
        std::lock_guard lock(mutex_);
        return spans_;
    }
    std::vector<std::pair<std::string, std::string>> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    // Returns a copy of the first span with that name, or nothing. Works on the copy made by
    // spans(), so the lock is not held during the search.
    std::optional<Opened> span(std::string_view name) const {
        for (const auto& opened : spans())
            if (opened.name == name) return opened;
        return std::nullopt;
    }

private:
    // Mutable so that the const readers can lock it too. They return copies, because spans may
    // still be opened by other threads.
    mutable std::mutex mutex_;
    std::vector<Opened> spans_;
    std::vector<std::pair<std::string, std::string>> errors_;
};

// Installs the log as a subscriber for the lifetime of the object. The order of the members
// matters: the subscriber is built from log, and being declared last it is removed first.
struct SpanCapture {
    std::shared_ptr<SpanLog> log = std::make_shared<SpanLog>();
    tracing::ScopedSubscriber installed{std::make_shared<const tracing::Subscriber>(
        tracing::Subscriber{{std::static_pointer_cast<tracing::Layer>(log)}})};
};

TEST(TaskServiceSpans, EachStepRunsInItsMetricSpan) {
    // Made before the world, so that spans opened from the start of the task are caught.
    SpanCapture capture;
    World world;
    world.script({{interrupt_of(fallback_to("model-b"))}, {}});
    ASSERT_TRUE(world.execute());
    const std::pair<const char*, const char*> expected[] = {
        {"execute_multi_agent_task", "kesto_corvo_v3_execute_multi_agent_task"},
        {"create_initial_task_handle", "kesto_corvo_v3_create_initial_task_handle"},
        {"execute_workflow", "kesto_corvo_v3_execute_workflow"},
        {"create_resume_task_handle_with_retry", "kesto_corvo_task_plan_retry"},
    };
    for (const auto& [name, metric] : expected) {
        auto opened = capture.log->span(name);
        ASSERT_TRUE(opened) << name;
        // A missing field would be created empty by the lookup and then fail the comparison, so
        // this checks presence and value together.
        EXPECT_EQ(opened->fields["__metrics_event"], metric) << name;
    }
    auto retry = capture.log->span("create_resume_task_handle_with_retry");
    EXPECT_EQ(retry->fields["agent_type"], "builder_v3");
    EXPECT_EQ(retry->fields["retry_reason"], "model error");
    EXPECT_TRUE(capture.log->span("process_queue"));
    // A fallback that succeeds is part of the normal course and must leave no error event behind.
    EXPECT_TRUE(capture.log->errors().empty());
}

// Errors are compared as a whole list, so a duplicate or a record in a further span fails the
// test. The inner step comes first, because it fails before the task's span learns of it.
TEST(TaskServiceSpans, AFailureIsRecordedOnceInTheFailingStepAndOnceInTheTasksSpan) {
    {
        SpanCapture capture;
        World world;
        // The first launch fails, so the error belongs to the step that creates the initial
        // handle.
        world.stage->fail_next = fc::AgentError::internal("no graph");
        ASSERT_FALSE(world.execute());
        const std::vector<std::pair<std::string, std::string>> errors = {
            {"create_initial_task_handle", "Framework error: no graph"},
            {"execute_multi_agent_task", "Framework error: no graph"},
        };
        EXPECT_EQ(capture.log->errors(), errors);
    }
    {
        SpanCapture capture;
        World world;
        // Here the launch succeeds and the run itself reports the error, which moves the inner
        // record to execute_workflow.
        world.script({{fa::framework_event::ErrorOccurred{fc::AgentError::internal("model gone"), 2}}});
        auto done = world.execute();
        ASSERT_FALSE(done);
        const std::vector<std::pair<std::string, std::string>> errors = {
            {"execute_workflow", done.error().text()},
            {"execute_multi_agent_task", done.error().text()},
        };
        EXPECT_EQ(capture.log->errors(), errors);
    }
}

// ---- the run ----

TEST(TaskServiceRun, McpToolNamesKeepTheirFirstServer) {
    auto tool = [](std::string name) {
        toolcall::AgentExtensionTool t;
        t.name = std::move(name);
        return t;
    };
    // The first two servers share the label "files", so their "read" tools get the same built
    // name. The third server has no tools.
    toolcall::AgentExtension first{"s1", "files", std::nullopt, {tool("read"), tool("write")}};
    toolcall::AgentExtension clash{"s2", "files", std::nullopt, {tool("read")}};
    toolcall::AgentExtension empty{"s3", "idle", std::nullopt, {}};
    bridge_test::LogCapture log;
    auto maps = build_mcp_tool_maps(std::vector<toolcall::AgentExtension>{first, clash, empty});
    ASSERT_TRUE(maps);
    const std::string read = toolcall::build_mcp_tool_name("files", "read").name;
    // "read" and "write" of s1 remain. The "read" of s2 is skipped with a log line and does not
    // overwrite the first entry.
    ASSERT_EQ(maps->tool_names.size(), 2u);
    EXPECT_EQ(maps->tool_names.at(read), std::make_pair(std::string("s1"), std::string("read")));
    ASSERT_TRUE(maps->server_labels);
    // Only a server that contributed a tool gets a label: s2 lost its single tool to the clash and
    // s3 had none.
    EXPECT_EQ(*maps->server_labels, (std::map<std::string, std::string>{{"s1", "files"}}));
    EXPECT_EQ(log.count("MCP tool name " + read + " already exists, skip. (id: s2, label: files, tool_name: read)"), 1u);

    // No list and a list without any tools give the same answer: no maps at all, not empty ones.
    EXPECT_FALSE(build_mcp_tool_maps(std::nullopt));
    EXPECT_FALSE(build_mcp_tool_maps(std::vector<toolcall::AgentExtension>{empty}));
}

// A long message is held once: the run's configuration and the prompt's query read the task's own
// text instead of copies of it.
TEST(TaskServiceRun, TheRunConfigurationAndThePromptShareTheUsersText) {
    auto entity = std::make_shared<chat::test::RecordingEntity>();
    entity->task_input = std::make_shared<GenTaskContext>();
    entity->task_input->user_query = std::vector<chat::StandardChatMessagePart>{
        chat::ImagePart{"img-1"}, chat::TextPart{std::string(1000, 'q')}, chat::TextPart{"second"}};
    // Index 1 is the first text part, behind the image. The reference stays valid because the
    // entity keeps its task input.
    const std::string& text = *std::get<chat::TextPart>((*entity->task_input->user_query)[1]).text_content;

    const V2RunTaskConfig config = initial_run_config(*entity, "task-1");
    // Equal data pointers show that both read one buffer; comparing the text alone would pass for
    // a copy as well.
    EXPECT_EQ(config.original_user_input->data(), text.data());
    EXPECT_EQ(*config.original_user_input, text);

    framework::prompt::RenderContext context;
    context.set(prompt_provider::ChatContextEntry{entity});
    auto inputs = prompt_provider::formatter_inputs(std::move(context));
    const auto* plan = inputs.get<PromptPlanContext>();
    ASSERT_NE(plan, nullptr);
    // Three parts went in and two come out: the image is not part of the prompt's query, and the
    // texts keep their order.
    ASSERT_EQ(plan->user_query.size(), 2u);
    EXPECT_EQ(plan->user_query[0].text->data(), text.data());
    EXPECT_EQ(*plan->user_query[1].text, "second");
}

// The checkpoint's form of the configuration reads the same text.
TEST(TaskServiceRun, TheStoredConfigurationSharesTheUsersText) {
    V2RunTaskConfig config;
    config.original_user_input = std::string(1000, 'q');
    const auto stored = ConfigWithoutTransient::of(config);
    EXPECT_EQ(stored.original_user_input->data(), config.original_user_input->data());
    // Going back from the stored form must give the same text, so the round trip loses nothing.
    EXPECT_EQ(*stored.to_run_config().original_user_input, *config.original_user_input);
}

TEST(TaskServiceRun, ARunThatFailsEndsTheTaskWithTheRunsError) {
    World world;
    world.script({{fa::framework_event::ErrorOccurred{fc::AgentError::internal("model gone"), 2}}});
    auto done = world.execute();
    ASSERT_FALSE(done);
    // Searches for the run's message instead of comparing the whole text, which leaves the words
    // around it free to change.
    EXPECT_NE(done.error().text().find("model gone"), std::string::npos) << done.error().text();
}

TEST(TaskServiceRun, AFinishWorkInterruptFinishesTheTasksMessages) {
    World world;
    // The only script ends in the interrupt, so a resume after it would find nothing to run and
    // fail the task.
    world.script({{interrupt_of(ir::FinishWork{})}});
    ASSERT_TRUE(world.execute());
    // Exactly one: the messages must be closed, and not closed a second time when the task ends.
    EXPECT_EQ(world.sink->finished, 1);
}

}  // namespace
}  // namespace corvo::agent_v3::service
