// The v3 task service over framework agents that run a small graph: a step of work, then a plan
// step that stops at the interrupt node with what the script says (or holds until the agent is
// stopped); the interrupt node hands every resumed run back to the plan step. Checkpoints are kept
// in memory, shared by every agent the tests build, so a second service plays a restarted process.

#include "domain/agent_v3/service/agent_v3_service_impl.hpp"
#include "domain/agent_v3/service/factory.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "framework/graph/builtin_nodes.hpp"
#include "framework/graph/compiled_graph.hpp"

#include "../../telemetry_bridge/log_capture.hpp"

#include "corvo/base/runtime.hpp"
#include "../../support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace corvo::agent_v3::service {
namespace {

namespace fa = framework::agent;
namespace fc = framework::core;
namespace fg = framework::graph;
namespace ir = fc::interrupt_reason;

// Runs the coroutine to its end through the shared test helper and returns its value, so a test
// body can call the service like a plain function. Tests that must act while the task is still
// running use co_spawn with a future instead.
template <class T>
T run(boost::asio::awaitable<T> work) {
    return corvo::test_support::run_on_own_strand(std::move(work));
}

// What the plan step does on the model the run is configured for: stop with an interrupt, or hold.
struct Script {
    // Guards seen_models and the call of plan. The two step counters are atomic because the steps
    // raise them outside this lock.
    std::mutex mutex;
    // Gets the name of the configured model and the number of this plan step, counted from 1 over
    // every agent that shares the script. An empty result means hold.
    std::function<std::optional<fc::InterruptReason>(const std::string& model, int call)> plan;
    std::vector<std::string> seen_models;
    std::atomic<int> work_steps = 0;
    std::atomic<int> plan_steps = 0;
    // Fulfilled when a plan step starts to hold. A promise can be set only once, so a script may
    // answer with a hold at most once per test; a second hold would throw out of the step.
    std::promise<void> holding;
};

// Passes its input on unchanged and counts its runs. The count shows where a run began: it rises
// when a run starts at the head of the graph and stays put when a run goes on from a checkpoint
// saved after this step.
class WorkStep final : public fg::Handler<fg::GraphValue, fg::GraphValue> {
public:
    explicit WorkStep(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    std::string_view name() const override { return "work"; }
    boost::asio::awaitable<fg::Outcome<fg::GraphValue>> handle(fg::GraphValue input, fg::SharedRunContext,
                                                               fa::AgentExecution&) const override {
        ++script_->work_steps;
        co_return input;
    }

private:
    std::shared_ptr<Script> script_;
};

// Asks the script what to do and either ends with an interrupt for the graph's interrupt node or
// holds on a timer. Its input is ignored, so it behaves the same whether it is reached from the
// work step or from a resumed interrupt.
class PlanStep final : public fg::Handler<fg::GraphValue, fc::Interrupt> {
public:
    explicit PlanStep(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    std::string_view name() const override { return "plan"; }
    boost::asio::awaitable<fg::Outcome<fc::Interrupt>> handle(fg::GraphValue, fg::SharedRunContext context,
                                                              fa::AgentExecution& execution) const override {
        // The incremented value is kept as this call's own number, so the first call sees 1. The
        // script outlives a Process, so the numbering goes on after a restart: the first plan step
        // there sees 2.
        const int call = ++script_->plan_steps;
        // Read from the run's registry on every call and not kept in the node, because one
        // compiled graph serves several agents with different configurations. Without a
        // configuration the model name is empty.
        const V2RunTaskConfig* config = context->registry()->try_get_global<V2RunTaskConfig>();
        const std::string model = config ? config->gen_task_context.model_info.config_name : "";
        std::optional<fc::InterruptReason> reason;
        {
            // The lock covers only the script call and ends before the co_await below. A coroutine
            // may resume on another thread, and a mutex must be unlocked by the thread that locked
            // it.
            std::lock_guard lock(script_->mutex);
            script_->seen_models.push_back(model);
            reason = script_->plan(model, call);
        }
        if (!reason) {
            // Signalled before the wait begins, so a test that sees the future ready knows the
            // plan step was reached and its script has answered.
            script_->holding.set_value();
            // Two minutes is longer than the 60 seconds the tests wait, so a stop that does not
            // get through shows up as a timed-out wait in the test and not as a run that ended by
            // itself.
            boost::asio::steady_timer held(co_await boost::asio::this_coro::executor, std::chrono::minutes(2));
            co_await held.async_wait(boost::asio::use_awaitable);
            // Reached only when the timer runs out undisturbed; an aborted wait throws from the
            // co_await above.
            co_return std::unexpected(fc::AgentError::internal("never stopped"));
        }
        // The interrupt carries the id of the running task, taken from the execution, whatever
        // task id the script may have put into the reason itself.
        fc::Interrupt interrupt;
        interrupt.task_id = execution.task_id;
        interrupt.reason = std::move(*reason);
        co_return interrupt;
    }

private:
    std::shared_ptr<Script> script_;
};

// Wires work to plan, plan to interrupt, and interrupt back to plan, then compiles the graph once
// for all agents of a factory. The nodes share the script, so its counters add up over those
// agents.
std::shared_ptr<const fg::CompiledGraph> plan_graph(std::shared_ptr<Script> script) {
    fg::StateGraph graph;
    auto work = graph.add_node(std::unique_ptr<fg::Handler<fg::GraphValue, fg::GraphValue>>(std::make_unique<WorkStep>(script)));
    auto plan = graph.add_node(std::unique_ptr<fg::Handler<fg::GraphValue, fc::Interrupt>>(std::make_unique<PlanStep>(script)));
    using Resume = fg::InterruptHandler<fg::GraphValue>;
    // The resume handler drops the interrupt and yields a null value. That is enough because the
    // plan step, the only node behind it, never looks at its input.
    auto interrupt = graph.add_interrupt_node(Resume([](fg::SharedRunContext, fa::AgentExecution&, fc::Interrupt)
                                                         -> boost::asio::awaitable<fg::Outcome<fg::GraphValue>> {
        co_return fg::GraphValue(nullptr);
    }));
    // EXPECT and not ASSERT, since the fatal form returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(work && plan && interrupt);
    EXPECT_TRUE(graph.add_edge(*work, *plan));
    EXPECT_TRUE(graph.add_edge(*plan, *interrupt));
    // This edge makes a resumed run go on at the plan step. If it led to the work step, work_steps
    // would rise with each resume and the tests that expect 1 would fail.
    EXPECT_TRUE(graph.add_edge(*interrupt, *plan));
    auto compiled = fg::compile(std::move(graph));
    EXPECT_TRUE(compiled) << (compiled ? "" : compiled.error().text());
    return std::make_shared<const fg::CompiledGraph>(std::move(*compiled));
}

// Every build is a new framework agent over the same graph, store and task registry.
class GraphFactory final : public AgentV3Factory {
public:
    // The graph is built here from the script and reused by every build, while the store comes
    // from outside so that two factories can share it.
    GraphFactory(std::shared_ptr<Script> script, std::shared_ptr<framework::agent::checkpoint::CheckpointStore> store)
        : graph_(plan_graph(std::move(script))), store_(std::move(store)) {}
    // The three vectors grow together in one call: entry i of configs, with_transient and built
    // belongs to the same build. Their sizes therefore tell how many agents the service asked for.
    std::vector<V2RunTaskConfig> configs;
    std::vector<bool> with_transient;
    std::vector<SharedWorkflowAgent> built;

    boost::asio::awaitable<std::expected<SharedWorkflowAgent, AgentV3Error>> create_workflow_agents(
        AgentKey, V2RunTaskConfig run_config, chat::SharedChatContextEntity,
        std::shared_ptr<const TransientCheckpoint> transient) override {
        // Recorded as a copy, because the configuration itself is moved into the created agent
        // further down.
        configs.push_back(run_config);
        // Only the presence of the transient part is kept. The tests use it to tell a fresh start
        // (false) from a resume or a retry (true).
        with_transient.push_back(transient != nullptr);
        workflow::CreatedAgent created;
        created.parts.name = "builder";
        created.graph = graph_;
        created.run_config = std::move(run_config);
        auto agent = make_workflow_agent(created, store_, tasks_, nullptr);
        built.push_back(agent);
        co_return agent;
    }

private:
    std::shared_ptr<const fg::CompiledGraph> graph_;
    std::shared_ptr<framework::agent::checkpoint::CheckpointStore> store_;
    // One registry per factory. A second Process thus shares the saved checkpoints with the first
    // but knows none of its running tasks, as after a real restart.
    std::shared_ptr<fc::TaskRegistry> tasks_ = std::make_shared<fc::TaskRegistry>();
};

// Accepts whatever the service sends and keeps only the number of finish_messages calls, which is
// how the tests see that a task's messages were closed.
class CountingSink final : public TaskMessageSink {
public:
    // Atomic because the service may raise it from a runtime thread while the test thread reads
    // it.
    std::atomic<int> finished = 0;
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

// One process: its factory and service over the shared store.
struct Process {
    std::shared_ptr<GraphFactory> factory;
    std::shared_ptr<AgentV3ServiceImpl> service;
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();

    // Puts a service together from a factory over the given store, a fallback lookup and a
    // checkpoint holder. Script, store and the deleted list belong to the caller and outlive this
    // object, so a later Process can pick up what this one left.
    Process(std::shared_ptr<Script> script, std::shared_ptr<framework::agent::checkpoint::CheckpointStore> store,
            std::shared_ptr<std::vector<std::string>> deleted) {
        factory = std::make_shared<GraphFactory>(script, store);
        auto services = std::make_shared<TaskExecutionServices>();
        services->factory = factory;
        // Finds every model: it answers with a model that bears just the requested name. Asking
        // for "model-b" therefore always succeeds, and the retry limit is the only thing that can
        // end a row of fallbacks.
        services->fallback_model = [](chat::AgentContext, model::RawChatFunction, std::string config_name,
                                      model::ModelPick) -> boost::asio::awaitable<std::optional<model::CustomModel>> {
            model::CustomModel found;
            found.config_name = config_name;
            co_return found;
        };
        // The deletion callback only notes the session id and reports success, so the tests can
        // count how often the service asked for a session to be cleared.
        auto checkpoints = std::make_shared<StoredTaskCheckpoints>(
            store, [deleted](std::string session_id) -> boost::asio::awaitable<std::expected<void, std::string>> {
                deleted->push_back(std::move(session_id));
                co_return std::expected<void, std::string>{};
            });
        service = std::make_shared<AgentV3ServiceImpl>(std::move(services), std::move(checkpoints));
    }

    // Builds the same ids every time. The restart test depends on this: the second process can
    // find the saved run only if its request names the same task and session as the first.
    MultiAgentTaskRequest request() const {
        MultiAgentTaskRequest r;
        r.user_query_text = "build it";
        r.task_id = "task-g";
        r.chat_session_id = "session-g";
        r.message_id = "m";
        r.user_message_id = "u";
        // The task id is given twice, in the request and in its run configuration, and both must
        // name the same task.
        r.run_config.task_id = "task-g";
        r.run_config.agent_type = AgentType::builder_v3;
        // The scripts compare against this name to tell the first run from one that was switched
        // to a fallback model.
        r.run_config.gen_task_context.model_info.config_name = "model-a";
        r.agent_key = AgentType::builder_v3;
        r.task_message_handle = sink;
        r.chat_context = nullptr;
        return r;
    }
};

// What survives a Process: the script with its counters, the saved checkpoints and the record of
// cleared sessions. Making a second Process from one Fixture stands for a restart.
struct Fixture {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<framework::agent::checkpoint::InMemoryCheckpointStore> store =
        std::make_shared<framework::agent::checkpoint::InMemoryCheckpointStore>();
    std::shared_ptr<std::vector<std::string>> deleted = std::make_shared<std::vector<std::string>>();
};

// The first run stops on model-a with a fallback interrupt; the service looks up model-b, builds a
// second agent and resumes the saved run there, where the script finishes the work.
TEST(TaskServiceGraph, AFallbackInterruptResumesTheSavedRunOnTheFallbackModel) {
    Fixture f;
    f.script->plan = [](const std::string& model, int) -> std::optional<fc::InterruptReason> {
        if (model == "model-a") {
            ir::RetryWithFallbackModel fallback;
            fallback.config_name = "model-b";
            fallback.task_id = "task-g";
            return fc::InterruptReason(fallback);
        }
        return fc::InterruptReason(ir::FinishWork{});
    };
    Process process(f.script, f.store, f.deleted);
    auto done = run(process.service->execute_multi_agent_task(process.request()));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(f.script->seen_models, (std::vector<std::string>{"model-a", "model-b"}));
    EXPECT_EQ(f.script->work_steps.load(), 1);  // the resumed run starts where the first one stopped
    EXPECT_EQ(process.sink->finished.load(), 1);
    ASSERT_EQ(process.factory->configs.size(), 2u);
    // The fresh start builds without a transient part, the fallback resume with one.
    EXPECT_EQ(process.factory->with_transient, (std::vector<bool>{false, true}));
    // One entry, not two: the fresh start clears the session, and the resume must not, because it
    // continues from the checkpoint stored in it.
    EXPECT_EQ(*f.deleted, std::vector<std::string>{"session-g"});
}

// The script asks for a fallback on every call, whatever the model, so nothing ever resets the
// count of fallbacks in a row.
TEST(TaskServiceGraph, AFourthFallbackInARowAbortsTheTask) {
    Fixture f;
    f.script->plan = [](const std::string&, int) -> std::optional<fc::InterruptReason> {
        ir::RetryWithFallbackModel fallback;
        fallback.config_name = "model-b";
        return fc::InterruptReason(fallback);
    };
    Process process(f.script, f.store, f.deleted);
    auto done = run(process.service->execute_multi_agent_task(process.request()));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(),
              "Framework error: Error: exceeded maximum consecutive fallback retries (3), task execution aborted");
    // The first run and three retries make four plan steps. The fourth interrupt goes over the
    // limit of 3, so no fifth agent is built and the next check also finds 4.
    EXPECT_EQ(f.script->plan_steps.load(), 4);
    EXPECT_EQ(process.factory->configs.size(), 4u);
}

TEST(TaskServiceGraph, ARunKilledWhileHeldIsRetriedFromItsCheckpointAfterARestart) {
    Fixture f;
    f.script->plan = [](const std::string&, int call) -> std::optional<fc::InterruptReason> {
        // The first call falls into the first process and holds; the second call can only come
        // from the restarted one.
        if (call == 1) return std::nullopt;  // held
        return fc::InterruptReason(ir::FinishWork{});
    };
    {
        // The inner scope destroys the first process before the second is made, so only what the
        // fixture holds is carried over.
        Process first(f.script, f.store, f.deleted);
        auto holding = f.script->holding.get_future();
        // Spawned with a future instead of the blocking helper, because the test thread has to
        // stay free to wait for the hold and then stop the agent.
        auto running = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()),
                                             first.service->execute_multi_agent_task(first.request()),
                                             boost::asio::use_future);
        ASSERT_EQ(holding.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // The process goes away: its agent stops, nothing of it is left but the saved checkpoint.
        ASSERT_EQ(first.factory->built.size(), 1u);
        // Stops the framework agent directly and not through the request's token, so the task ends
        // without the turn itself being cancelled. The checkpoint has to stay in the store for the
        // second process.
        first.factory->built[0]->stop();
        ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        (void)running.get();
    }
    Process restarted(f.script, f.store, f.deleted);
    auto done = run(restarted.service->execute_multi_agent_task(restarted.request()));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(f.script->work_steps.load(), 1);  // the step before the hold ran once
    // One step that was held and one that finished the work after the restart. The held step is
    // run again as a whole, since the checkpoint lies before it.
    EXPECT_EQ(f.script->plan_steps.load(), 2);
    EXPECT_EQ(*f.deleted, std::vector<std::string>{"session-g"});  // only the first start cleared the session
    // A retry hands the transient part to the very first build of the new process, unlike a fresh
    // start.
    ASSERT_EQ(restarted.factory->with_transient, std::vector<bool>{true});
    EXPECT_EQ(restarted.factory->configs[0].gen_task_context.model_info.config_name, "model-a");
    EXPECT_EQ(restarted.sink->finished.load(), 1);
}

TEST(TaskServiceGraph, TheTurnsStopStopsTheRunningAgent) {
    Fixture f;
    f.script->plan = [](const std::string&, int) -> std::optional<fc::InterruptReason> { return std::nullopt; };
    Process process(f.script, f.store, f.deleted);
    MultiAgentTaskRequest request = process.request();
    // Taken before the request is moved into the service. The copy has to share its state with the
    // token inside the request, or the cancel below would reach nobody.
    base::CancellationToken stop = request.stop;
    auto holding = f.script->holding.get_future();
    auto running = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()),
                                         process.service->execute_multi_agent_task(std::move(request)),
                                         boost::asio::use_future);
    ASSERT_EQ(holding.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    stop.cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto done = running.get();
    ASSERT_FALSE(done);
    // A cancelled turn ends the task with an error, not with success, and the plan step is not
    // tried again.
    EXPECT_EQ(done.error().text(), "Framework error: agent task canceled");
    EXPECT_EQ(f.script->plan_steps.load(), 1);
}

// Counts the saves it passes on and keeps the node the last one goes on at.
class CountingStore final : public framework::agent::checkpoint::CheckpointStore {
public:
    int saves() {
        std::lock_guard lock(mutex_);
        return saves_;
    }
    // True once at least `count` saves have landed.
    bool wait_for_saves(int count) {
        std::unique_lock lock(mutex_);
        // The condition is tested under the lock before sleeping, so a save that landed earlier is
        // not missed. After 60 seconds the result is false.
        return landed_.wait_for(lock, std::chrono::seconds(60), [&] { return saves_ >= count; });
    }
    // True once a checkpoint that goes on at the node has landed; gives the saves up to it.
    std::optional<int> wait_for_save_before(const std::string& node) {
        std::unique_lock lock(mutex_);
        // Compares with the latest save only. The caller must therefore ask for a node whose save
        // stays the last one, as it does while the run is held.
        if (!landed_.wait_for(lock, std::chrono::seconds(60), [&] { return last_next_ == node; })) return std::nullopt;
        return saves_;
    }
    boost::asio::awaitable<std::expected<framework::agent::checkpoint::CheckPoint, fc::CheckpointError>> load(
        std::string key) override {
        co_return co_await inner_.load(std::move(key));
    }
    boost::asio::awaitable<std::expected<void, fc::CheckpointError>> save(framework::agent::checkpoint::CheckPoint checkpoint) override {
        // Read before the checkpoint is moved into the inner store; afterwards the name could be
        // gone.
        std::string next = checkpoint.graph_state.next_node_name;
        auto saved = co_await inner_.save(std::move(checkpoint));
        {
            // Taken only after the inner save has completed, so no lock is held over a suspension
            // and a counted save is one the inner store has already answered.
            std::lock_guard lock(mutex_);
            ++saves_;
            last_next_ = std::move(next);
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        landed_.notify_all();
        co_return saved;
    }

private:
    framework::agent::checkpoint::InMemoryCheckpointStore inner_;
    std::mutex mutex_;
    std::condition_variable landed_;
    int saves_ = 0;
    std::string last_next_;
};

// A save request with no running task is only logged; with a held task it adds exactly one
// checkpoint although the graph is not moving.
TEST(ReactAgentCheckpoint, ARequestedSaveReachesTheRunningTaskOnly) {
    Fixture f;
    f.script->plan = [](const std::string&, int) -> std::optional<fc::InterruptReason> { return std::nullopt; };
    auto store = std::make_shared<CountingStore>();
    GraphFactory factory(f.script, store);
    auto agent = run(factory.create_workflow_agents(AgentType::builder_v3, V2RunTaskConfig(), nullptr, nullptr));
    ASSERT_TRUE(agent);
    {
        bridge_test::LogCapture log;
        (*agent)->request_checkpoint_save();
        EXPECT_TRUE(log.contains("Save checkpoint error: agent builder has no running task"));
    }
    fa::StartRequest start;
    start.task_id = "task-s";
    start.initial_state = UserState();
    // The configuration travels as std::any, so it has to be wrapped as exactly the type that is
    // read back.
    start.config = std::any(V2RunTaskConfig());
    auto launched = run((*agent)->start(std::move(start)));
    ASSERT_TRUE(launched);
    ASSERT_EQ(f.script->holding.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The run's own saves are written behind its steps: the last, of the step before the held one,
    // may land after the hold began.
    const std::optional<int> before = store->wait_for_save_before("plan");
    ASSERT_TRUE(before);
    (*agent)->request_checkpoint_save();
    // The held run saves at once, beside its running step.
    ASSERT_TRUE(store->wait_for_saves(*before + 1));
    // With n saves before the request, the count must be n + 1: the held step produces none of its
    // own, so any further save would come from the request.
    EXPECT_EQ(store->saves(), *before + 1);
    (*agent)->stop();
    // Reads events until the channel yields none, so the stopped run has wound up before the agent
    // and the store go out of scope. The launch result is passed as a parameter, which the
    // coroutine frame keeps alive, and not as a capture.
    while (run([](std::shared_ptr<fa::LaunchResult> r) -> boost::asio::awaitable<bool> {
        co_return (co_await r->events.recv()).has_value();
    }(*launched))) {
    }
}

}  // namespace
}  // namespace corvo::agent_v3::service
