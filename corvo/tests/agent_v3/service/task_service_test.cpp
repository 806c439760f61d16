// The v3 task service over scripted agents: fresh start or retry, the interrupt queue (resume,
// fallback models, the first error) and the tables it reads.

#include "domain/agent_v3/service/agent_v3_service_impl.hpp"
#include "domain/agent_v3/service/task_execution.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "support/chat_context_fake.hpp"
#include "../../telemetry_bridge/log_capture.hpp"

#include "infrastructure/tracing/tracing.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

namespace corvo::agent_v3::service {
namespace {

namespace fa = framework::agent;
namespace fc = framework::core;
namespace ir = fc::interrupt_reason;

template <class T>
T run(boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the task did not finish";
        std::abort();
    }
    return done.get();
}

// What one launch of an agent was asked.
struct Launched {
    std::string agent;
    std::string how;  // "start", "resume", "resume_with_messages"
    std::string task_id;
    std::optional<V2RunTaskConfig> config;
    std::vector<fc::InputEvent> pending;
};

// The runs of every agent of a test, in order: each launch takes the next script (the events its
// run sends before it ends); a launch without a script fails.
struct Stage {
    std::mutex mutex;
    std::deque<std::vector<fa::FrameworkEvent>> scripts;
    std::vector<Launched> launches;
    std::optional<fc::AgentError> fail_next;
    // Inputs left with the task of the next launch, drained by a resume.
    std::vector<std::string> leave_pending;
};

class ScriptedAgent final : public fa::ReactAgentBase {
public:
    ScriptedAgent(std::string name, std::shared_ptr<Stage> stage, bool native = false)
        : fa::ReactAgentBase(parts_of(name, native)), stage_(std::move(stage)), name_(std::move(name)) {}

    boost::asio::awaitable<fa::Launch> start(fa::StartRequest request) override {
        std::optional<V2RunTaskConfig> config;
        if (request.config) config = std::any_cast<V2RunTaskConfig>(*request.config);
        Launched launched{name_, "start", request.task_id, std::move(config), {}};
        co_return co_await play(std::move(launched));
    }
    boost::asio::awaitable<fa::Launch> resume(std::string key) override {
        Launched launched{name_, "resume", std::move(key), std::nullopt, {}};
        co_return co_await play(std::move(launched));
    }
    boost::asio::awaitable<fa::Launch> resume_with_messages(std::string key, std::optional<fc::UserAction>,
                                                            std::vector<fc::InputEvent> events,
                                                            std::optional<std::any> config) override {
        std::optional<V2RunTaskConfig> typed;
        if (config) typed = std::any_cast<V2RunTaskConfig>(*config);
        Launched launched{name_, "resume_with_messages", std::move(key), std::move(typed), std::move(events)};
        co_return co_await play(std::move(launched));
    }

protected:
    void configure_run(framework::TypeRegistry&, const fa::AgentExecution&) const override {}

private:
    static fa::ReactAgentParts parts_of(const std::string& name, bool native) {
        fa::ReactAgentParts parts;
        parts.name = name;
        parts.tasks = std::make_shared<fc::TaskRegistry>();
        parts.model_settings.model_name = name + "-model";
        parts.model_settings.native_function_call = native;
        return parts;
    }

    boost::asio::awaitable<fa::Launch> play(Launched launched) {
        auto executor = co_await boost::asio::this_coro::executor;
        std::vector<fa::FrameworkEvent> script;
        std::vector<std::string> leave;
        {
            std::lock_guard lock(stage_->mutex);
            const std::string task_id = launched.task_id;
            stage_->launches.push_back(std::move(launched));
            if (stage_->fail_next) co_return std::unexpected(*std::exchange(stage_->fail_next, std::nullopt));
            if (stage_->scripts.empty()) co_return std::unexpected(fc::AgentError::internal("no script left"));
            script = std::move(stage_->scripts.front());
            stage_->scripts.pop_front();
            leave = std::exchange(stage_->leave_pending, {});
        }
        auto [sender, receiver] = fa::FrameworkEventQueue::make(executor);
        for (auto& event : script) EXPECT_TRUE(sender.try_send(std::move(event)));
        const std::string task_id = stage_->launches.back().task_id;
        auto task = fc::FrameworkTask::create(task_id, base::CancellationToken());
        if (!leave.empty()) {
            // A direct queue nobody reads: what it refuses stays pending with the task.
            auto [refusing, gone] = fc::FrameworkTask::EventQueue::make(executor, 0);
            (void)gone;
            task.set_queue_sender(std::move(refusing));
            for (auto& text : leave) task.broadcast(fc::InputEvent{task_id, fc::task_message::SystemReminderInfo{text}});
        }
        auto result = std::make_shared<fa::LaunchResult>(fa::LaunchResult{task_id, task, std::move(receiver)});
        co_return result;
    }

    std::shared_ptr<Stage> stage_;
    std::string name_;
};

fa::FrameworkEvent interrupt_of(fc::InterruptReason reason) {
    fc::Interrupt interrupt;
    interrupt.task_id = "task-1";
    interrupt.reason = std::move(reason);
    return fa::framework_event::Interrupt{std::move(interrupt)};
}

fc::InterruptReason fallback_to(std::string config_name, bool sub_agent = false) {
    ir::RetryWithFallbackModel reason;
    reason.config_name = std::move(config_name);
    reason.agent_id = "coder";
    reason.is_sub_agent = sub_agent;
    reason.task_id = "task-1";
    reason.drelm_params = fc::PlanRetryDrelmEventParams{"builder_v3", "model error"};
    return reason;
}

fc::InterruptReason tool_confirm() {
    fc::InterruptReason reason = ir::ToolConfirm{};
    return reason;
}

struct FactoryCall {
    AgentKey key;
    V2RunTaskConfig config;
    chat::SharedChatContextEntity chat_context;
    std::shared_ptr<const TransientCheckpoint> transient;
};

// Builds a new scripted agent for every call ("agent-0", "agent-1", ...), or fails.
class FakeFactory final : public AgentV3Factory {
public:
    explicit FakeFactory(std::shared_ptr<Stage> stage) : stage_(std::move(stage)) {}
    std::vector<FactoryCall> calls;
    std::optional<AgentV3Error> fail;
    bool native = false;

    boost::asio::awaitable<std::expected<SharedWorkflowAgent, AgentV3Error>> create_workflow_agents(
        AgentKey key, V2RunTaskConfig run_config, chat::SharedChatContextEntity chat_context,
        std::shared_ptr<const TransientCheckpoint> transient) override {
        calls.push_back(FactoryCall{std::move(key), std::move(run_config), std::move(chat_context), std::move(transient)});
        if (fail) co_return std::unexpected(*fail);
        co_return std::make_shared<ScriptedAgent>("agent-" + std::to_string(calls.size() - 1), stage_, native);
    }

private:
    std::shared_ptr<Stage> stage_;
};

class FakeCheckpoints final : public TaskCheckpoints {
public:
    std::expected<V2RunTaskConfig, fc::CheckpointError> stored =
        std::unexpected(fc::CheckpointError(fc::checkpoint_error::NotFound{"task-1"}));
    std::expected<void, std::string> delete_result;
    std::vector<std::string> deleted;
    std::vector<std::shared_ptr<const TransientCheckpoint>> loads;

    boost::asio::awaitable<std::expected<V2RunTaskConfig, fc::CheckpointError>> load_run_config(
        std::string, std::shared_ptr<const TransientCheckpoint> transient) override {
        loads.push_back(transient);
        co_return stored;
    }
    boost::asio::awaitable<std::expected<void, std::string>> delete_by_session_id(std::string session_id) override {
        deleted.push_back(std::move(session_id));
        co_return delete_result;
    }
};

class NullSink final : public TaskMessageSink {
public:
    int finished = 0;
    boost::asio::awaitable<std::size_t> upsert_message(chat::MessageInfo) override { co_return 0; }
    boost::asio::awaitable<std::expected<void, std::string>> replace_message_at(std::size_t, chat::MessageInfo) override {
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> finish_messages() override {
        ++finished;
        co_return;
    }
    boost::asio::awaitable<void> emit_queuing(chat::RequestWaitInQueueEvent) override { co_return; }
    boost::asio::awaitable<void> emit_fee_usage(chat::FeeUsageEvent) override { co_return; }
    boost::asio::awaitable<void> emit_notify_usage(chat::NotifyUsageEvent) override { co_return; }
    boost::asio::awaitable<void> update_token_usage(chat::TokenUsage) override { co_return; }
    boost::asio::awaitable<void> send_agent_call(chat::AgentCall) override { co_return; }
    boost::asio::awaitable<void> content_filter_warning(chat::LLMContentFilterWarningEvent) override { co_return; }
    boost::asio::awaitable<void> switch_turn(chat::SharedChatContextEntity) override { co_return; }
};

// The turn's chat context: a fork for another model remembers that model.
class TurnContext final : public corvo::testing::ChatContextEntityFake {
public:
    chat::AgentContext context;
    chat::SharedCustomModel model;
    std::shared_ptr<std::vector<std::string>> forks = std::make_shared<std::vector<std::string>>();

    const chat::AgentContext& agent_context() const override { return context; }
    chat::SharedCustomModel get_model_info() const override { return model; }
    chat::SharedChatContextEntity fork_with_model_info(chat::SharedCustomModel with) const override {
        auto copy = std::make_shared<TurnContext>();
        copy->context = context;
        copy->model = with;
        copy->forks = forks;
        forks->push_back(with ? with->config_name : "");
        return copy;
    }
};

struct LookupCall {
    model::RawChatFunction scene;
    std::string config_name;
    std::optional<std::string> picked;  // of the names "plain", "x__v2", "x__max"
};

struct World {
    std::shared_ptr<Stage> stage = std::make_shared<Stage>();
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>(stage);
    std::shared_ptr<FakeCheckpoints> checkpoints = std::make_shared<FakeCheckpoints>();
    std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
    std::shared_ptr<TurnContext> chat = std::make_shared<TurnContext>();
    std::shared_ptr<std::vector<LookupCall>> lookups = std::make_shared<std::vector<LookupCall>>();
    std::set<std::string> known_models = {"model-b"};

    AgentV3ServiceImpl service() {
        auto services = std::make_shared<TaskExecutionServices>();
        services->factory = factory;
        auto lookups_seen = lookups;
        auto known = known_models;
        services->fallback_model = [lookups_seen, known](chat::AgentContext, model::RawChatFunction scene,
                                                         std::string config_name, model::ModelPick pick)
            -> boost::asio::awaitable<std::optional<model::CustomModel>> {
            const std::vector<std::string> names = {"plain", "x__v2", "x__max"};
            lookups_seen->push_back(LookupCall{scene, config_name, model::pick_model_name(pick, names)});
            if (!known.contains(config_name)) co_return std::nullopt;
            model::CustomModel found;
            found.config_name = config_name;
            found.model_name = config_name;
            co_return found;
        };
        return AgentV3ServiceImpl(std::move(services), checkpoints);
    }

    MultiAgentTaskRequest request() {
        MultiAgentTaskRequest r;
        r.user_query_text = "build it";
        r.task_id = "task-1";
        r.chat_session_id = "session-1";
        r.message_id = "message-1";
        r.user_message_id = "user-message-1";
        r.run_config.task_id = "task-1";
        r.run_config.agent_type = AgentType::builder_v3;
        r.run_config.gen_task_context.chat_session_id = "session-1";
        r.run_config.gen_task_context.model_info.config_name = "vendor//model-a";
        r.agent_key = AgentType::builder_v3;
        r.task_message_handle = sink;
        r.chat_context = chat;
        return r;
    }

    void script(std::vector<std::vector<fa::FrameworkEvent>> runs) {
        for (auto& events : runs) stage->scripts.push_back(std::move(events));
    }

    std::expected<void, AgentV3Error> execute() {
        auto svc = service();
        return run(svc.execute_multi_agent_task(request()));
    }

    std::vector<std::string> launch_log() const {
        std::vector<std::string> out;
        for (const auto& l : stage->launches) out.push_back(l.agent + ":" + l.how);
        return out;
    }
};

// ---- fresh start and retry ----

TEST(TaskServiceStart, AFreshStartDeletesTheSessionsCheckpointsThenStartsOnTheRequestsConfiguration) {
    World world;
    world.script({{}});
    ASSERT_TRUE(world.execute());
    EXPECT_EQ(world.checkpoints->deleted, std::vector<std::string>{"session-1"});
    ASSERT_EQ(world.factory->calls.size(), 1u);
    EXPECT_EQ(world.factory->calls[0].transient, nullptr);
    EXPECT_EQ(world.factory->calls[0].config.gen_task_context.model_info.config_name, "vendor//model-a");
    EXPECT_EQ(world.launch_log(), std::vector<std::string>{"agent-0:start"});
    // The transient part the load saw is the request's own generation context.
    ASSERT_EQ(world.checkpoints->loads.size(), 1u);
    ASSERT_TRUE(world.checkpoints->loads[0] && world.checkpoints->loads[0]->gen_task_context);
    EXPECT_EQ(world.checkpoints->loads[0]->gen_task_context->chat_session_id, "session-1");
}

TEST(TaskServiceStart, AStoredRunIsResumedWithItsOwnConfigurationAndNothingIsDeleted) {
    World world;
    V2RunTaskConfig stored;
    stored.task_id = "task-1";
    stored.max_turns = 77;
    world.checkpoints->stored = stored;
    world.script({{}});
    ASSERT_TRUE(world.execute());
    EXPECT_TRUE(world.checkpoints->deleted.empty());
    ASSERT_EQ(world.factory->calls.size(), 1u);
    EXPECT_EQ(world.factory->calls[0].config.max_turns, 77u);
    EXPECT_EQ(world.factory->calls[0].transient, world.checkpoints->loads[0]);
    ASSERT_EQ(world.stage->launches.size(), 1u);
    EXPECT_EQ(world.stage->launches[0].how, "resume");
    EXPECT_EQ(world.stage->launches[0].task_id, "task-1");
}

TEST(TaskServiceStart, TheModelsNativeFunctionCallSwitchIsOnlyEverTurnedOn) {
    struct Case {
        bool model_native;
        bool request_native;
        bool runs_native;
    };
    for (const Case& c : {Case{true, false, true}, Case{false, false, false}, Case{false, true, true}}) {
        World world;
        world.factory->native = c.model_native;
        world.script({{}});
        auto svc = world.service();
        MultiAgentTaskRequest request = world.request();
        request.run_config.enable_native_function_call = c.request_native;
        ASSERT_TRUE(run(svc.execute_multi_agent_task(std::move(request))));
        ASSERT_EQ(world.stage->launches.size(), 1u);
        ASSERT_TRUE(world.stage->launches[0].config);
        EXPECT_EQ(world.stage->launches[0].config->enable_native_function_call, c.runs_native)
            << c.model_native << c.request_native;
    }
}

TEST(TaskServiceStart, FailuresBeforeTheRunCarryTheirOwnPrefix) {
    {
        World world;
        world.checkpoints->stored = std::unexpected(fc::CheckpointError(fc::checkpoint_error::IOError{"disk gone"}));
        auto done = world.execute();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), "Agent retry failed: IO error: disk gone");
        EXPECT_TRUE(world.factory->calls.empty());
        EXPECT_TRUE(world.checkpoints->deleted.empty());
    }
    {
        World world;
        world.stage->fail_next = fc::AgentError::internal("no graph");
        auto done = world.execute();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), "Framework error: no graph");
    }
    {
        World world;
        world.factory->fail = AgentV3Error::creation("agent builder_v3 not registered");
        bridge_test::LogCapture log;
        auto done = world.execute();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), "Agent creation failed: agent builder_v3 not registered");
        EXPECT_TRUE(log.contains("failed to create workflow agents: Agent creation failed: agent builder_v3 not registered"));
    }
}

TEST(TaskServiceStart, AFailedCheckpointDeletionIsLoggedAndTheTaskStillRuns) {
    World world;
    world.checkpoints->delete_result = std::unexpected(std::string("locked"));
    world.script({{}});
    bridge_test::LogCapture log;
    ASSERT_TRUE(world.execute());
    EXPECT_EQ(log.count("Delete checkpoints for session_id session-1 error: locked"), 1u);
    EXPECT_EQ(world.stage->launches.size(), 1u);
}

// ---- the interrupt queue ----

TEST(TaskServiceQueue, InterruptsAreResumedOrRetriedUntilTheTaskEnds) {
    struct Case {
        const char* name;
        std::vector<std::vector<fc::InterruptReason>> runs;  // the interrupt each run ends with (none: empty)
        std::vector<std::string> launches;
        std::string error;  // empty: success
    };
    const fc::InterruptReason finish = ir::FinishWork{};
    const fc::InterruptReason ask = ir::AskUser{};
    const Case cases[] = {
        {"finish at once", {{finish}}, {"agent-0:start"}, ""},
        {"confirm then done", {{tool_confirm()}, {}}, {"agent-0:start", "agent-0:resume_with_messages"}, ""},
        {"confirm then finish", {{tool_confirm()}, {finish}}, {"agent-0:start", "agent-0:resume_with_messages"}, ""},
        {"three fallbacks",
         {{fallback_to("model-b")}, {fallback_to("model-b")}, {fallback_to("model-b")}, {}},
         {"agent-0:start", "agent-1:resume_with_messages", "agent-2:resume_with_messages", "agent-3:resume_with_messages"},
         ""},
        {"a fourth fallback in a row",
         {{fallback_to("model-b")}, {fallback_to("model-b")}, {fallback_to("model-b")}, {fallback_to("model-b")}},
         {"agent-0:start", "agent-1:resume_with_messages", "agent-2:resume_with_messages", "agent-3:resume_with_messages"},
         "Framework error: Error: exceeded maximum consecutive fallback retries (3), task execution aborted"},
        {"a resumed interrupt resets the count",
         {{fallback_to("model-b")}, {fallback_to("model-b")}, {ask}, {fallback_to("model-b")}, {fallback_to("model-b")}, {}},
         {"agent-0:start", "agent-1:resume_with_messages", "agent-2:resume_with_messages", "agent-0:resume_with_messages",
          "agent-3:resume_with_messages", "agent-4:resume_with_messages"},
         ""},
        {"an unknown fallback model", {{fallback_to("model-z")}}, {"agent-0:start"},
         "Framework error: Error: fallback model not found, cannot proceed without valid model"},
    };
    for (const Case& c : cases) {
        World world;
        for (const auto& reasons : c.runs) {
            std::vector<fa::FrameworkEvent> events;
            for (const auto& reason : reasons) events.push_back(interrupt_of(reason));
            world.stage->scripts.push_back(std::move(events));
        }
        bridge_test::LogCapture log;
        auto done = world.execute();
        EXPECT_EQ(world.launch_log(), c.launches) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(done) << c.name << ": " << (done ? "" : done.error().text());
        } else {
            ASSERT_FALSE(done) << c.name;
            EXPECT_EQ(done.error().text(), c.error) << c.name;
        }
        if (std::string(c.name) == "a fourth fallback in a row") {
            EXPECT_TRUE(log.contains("exceeded maximum consecutive fallback retries (3) for config 'model-b'"));
        }
    }
}

TEST(TaskServiceQueue, AResumeDrainsTheTasksPendingInputsAndCarriesTheRunConfiguration) {
    World world;
    world.stage->leave_pending = {"first", "second"};
    world.script({{interrupt_of(tool_confirm())}, {}});
    ASSERT_TRUE(world.execute());
    ASSERT_EQ(world.stage->launches.size(), 2u);
    const Launched& resumed = world.stage->launches[1];
    EXPECT_EQ(resumed.task_id, "task-1");
    ASSERT_EQ(resumed.pending.size(), 2u);
    EXPECT_EQ(std::get<fc::task_message::SystemReminderInfo>(resumed.pending[1].payload).message, "second");
    ASSERT_TRUE(resumed.config);
    EXPECT_EQ(resumed.config->gen_task_context.model_info.config_name, "vendor//model-a");
}

TEST(TaskServiceQueue, AFailedResumeEndsTheTaskWithTheFrameworkError) {
    World world;
    world.script({{interrupt_of(tool_confirm())}});
    // The start takes the script; the resume finds none left and fails.
    auto done = world.execute();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "Framework error: no script left");
    EXPECT_EQ(world.stage->launches.size(), 2u);
}

TEST(TaskServiceFallback, AMainAgentFallbackSwitchesTheTasksModelAndChatContext) {
    World world;
    world.script({{interrupt_of(fallback_to("model-b"))}, {}});
    ASSERT_TRUE(world.execute());
    ASSERT_EQ(world.factory->calls.size(), 2u);
    const FactoryCall& retry = world.factory->calls[1];
    EXPECT_EQ(retry.config.gen_task_context.model_info.config_name, "model-b");
    EXPECT_FALSE(retry.config.sub_agent_model_infos);
    EXPECT_FALSE(retry.config.skip_render_user_prompt);
    ASSERT_TRUE(retry.transient && retry.transient->gen_task_context);
    EXPECT_EQ(retry.transient->gen_task_context->model_info.config_name, "model-b");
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
    world.script({{interrupt_of(fallback_to("model-b", true))}, {}});
    ASSERT_TRUE(world.execute());
    ASSERT_EQ(world.factory->calls.size(), 2u);
    const FactoryCall& retry = world.factory->calls[1];
    EXPECT_EQ(retry.config.gen_task_context.model_info.config_name, "vendor//model-a");
    ASSERT_TRUE(retry.config.sub_agent_model_infos);
    ASSERT_EQ(retry.config.sub_agent_model_infos->size(), 1u);
    EXPECT_EQ(retry.config.sub_agent_model_infos->at("coder").config_name, "model-b");
    EXPECT_TRUE(retry.config.skip_render_user_prompt);
    EXPECT_TRUE(world.chat->forks->empty());
    EXPECT_EQ(retry.chat_context, world.chat);
}

TEST(TaskServiceFallback, TheCandidateRuleFollowsTheRunningModelsName) {
    struct Case {
        bool preset;
        std::string model_name;
        std::string config_name;
        std::string picked;
    };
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
    const std::uint8_t expected[] = {1, 4, 2, 5, 5, 5, 5, 5, 6, 6, 10, 10, 8, 10, 7, 7, 7, 2, 7, 7, 13, 13, 13, 13, 12, 2, 14};
    for (std::uint8_t code = 3; code <= 29; ++code)
        EXPECT_EQ(scene_code_for_agent_type(code), expected[code - 3]) << int(code);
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
    void on_new_span(tracing::SpanData& span) override {
        Opened opened{span.name, {}};
        for (const auto& field : span.fields)
            if (const auto* text = std::get_if<std::string>(&field.value)) opened.fields[field.name] = *text;
        std::lock_guard lock(mutex_);
        spans_.push_back(std::move(opened));
    }
    void on_event(const tracing::Event& event, tracing::SpanData* parent) override {
        if (event.level != tracing::Level::error) return;
        std::string error;
        for (const auto& field : event.fields)
            if (field.name == "error")
                if (const auto* text = std::get_if<std::string>(&field.value)) error = *text;
        std::lock_guard lock(mutex_);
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
    std::optional<Opened> span(std::string_view name) const {
        for (const auto& opened : spans())
            if (opened.name == name) return opened;
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Opened> spans_;
    std::vector<std::pair<std::string, std::string>> errors_;
};

struct SpanCapture {
    std::shared_ptr<SpanLog> log = std::make_shared<SpanLog>();
    tracing::ScopedSubscriber installed{std::make_shared<const tracing::Subscriber>(
        tracing::Subscriber{{std::static_pointer_cast<tracing::Layer>(log)}})};
};

TEST(TaskServiceSpans, EachStepRunsInItsMetricSpan) {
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
        EXPECT_EQ(opened->fields["__metrics_event"], metric) << name;
    }
    auto retry = capture.log->span("create_resume_task_handle_with_retry");
    EXPECT_EQ(retry->fields["agent_type"], "builder_v3");
    EXPECT_EQ(retry->fields["retry_reason"], "model error");
    EXPECT_TRUE(capture.log->span("process_queue"));
    EXPECT_TRUE(capture.log->errors().empty());
}

TEST(TaskServiceSpans, AFailureIsRecordedOnceInTheFailingStepAndOnceInTheTasksSpan) {
    {
        SpanCapture capture;
        World world;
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
    toolcall::AgentExtension first{"s1", "files", std::nullopt, {tool("read"), tool("write")}};
    toolcall::AgentExtension clash{"s2", "files", std::nullopt, {tool("read")}};
    toolcall::AgentExtension empty{"s3", "idle", std::nullopt, {}};
    bridge_test::LogCapture log;
    auto maps = build_mcp_tool_maps(std::vector<toolcall::AgentExtension>{first, clash, empty});
    ASSERT_TRUE(maps);
    const std::string read = toolcall::build_mcp_tool_name("files", "read").name;
    ASSERT_EQ(maps->tool_names.size(), 2u);
    EXPECT_EQ(maps->tool_names.at(read), std::make_pair(std::string("s1"), std::string("read")));
    ASSERT_TRUE(maps->server_labels);
    EXPECT_EQ(*maps->server_labels, (std::map<std::string, std::string>{{"s1", "files"}}));
    EXPECT_EQ(log.count("MCP tool name " + read + " already exists, skip. (id: s2, label: files, tool_name: read)"), 1u);

    EXPECT_FALSE(build_mcp_tool_maps(std::nullopt));
    EXPECT_FALSE(build_mcp_tool_maps(std::vector<toolcall::AgentExtension>{empty}));
}

TEST(TaskServiceRun, ARunThatFailsEndsTheTaskWithTheRunsError) {
    World world;
    world.script({{fa::framework_event::ErrorOccurred{fc::AgentError::internal("model gone"), 2}}});
    auto done = world.execute();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text().find("model gone"), std::string::npos) << done.error().text();
}

TEST(TaskServiceRun, AFinishWorkInterruptFinishesTheTasksMessages) {
    World world;
    world.script({{interrupt_of(ir::FinishWork{})}});
    ASSERT_TRUE(world.execute());
    EXPECT_EQ(world.sink->finished, 1);
}

}  // namespace
}  // namespace corvo::agent_v3::service
