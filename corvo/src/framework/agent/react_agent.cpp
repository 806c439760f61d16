/*
 * Turns an execution, new or loaded from the checkpoint store, into a running task. The resume
 * calls load, adjust and then launch; launch builds the run's context, registry and event queue,
 * registers the task, spawns the runner and returns without waiting for the run to end. Stopping
 * goes through a child of the agent's stop token, while a save request goes through the task's own
 * channel, which TaskEvents feeds to the runner.
 */
#include "framework/agent/react_agent.hpp"

#include "framework/agent/event_backlog.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvo::framework::agent {

namespace asio = boost::asio;

namespace {

// The task's broadcast channel as the runner's inbound events; a lagging receiver goes on with
// what is left.
class TaskEvents final : public EventSource {
public:
    explicit TaskEvents(core::Broadcast<InputEvent>::Receiver receiver) : receiver_(std::move(receiver)) {}
    // Only a closed channel yields nothing, which the runner takes as the end of its inbound
    // events; after a lag the loop simply receives again.
    asio::awaitable<std::optional<InputEvent>> next() override {
        for (;;) {
            std::expected<InputEvent, core::BroadcastRecvError> item = co_await receiver_.recv();
            if (item) co_return std::move(*item);
            if (item.error().kind == core::BroadcastRecvError::Kind::closed) co_return std::nullopt;
            CORVO_LOG_WARN("[AgentRunner] {} task events lost", item.error().lost);
        }
    }

private:
    core::Broadcast<InputEvent>::Receiver receiver_;
};

// The launched run: owns the runner and the task's registration until the run ends.
asio::awaitable<void> drive(AgentRunner& runner, std::shared_ptr<RunContext> context) {
    std::expected<void, AgentError> ran = co_await runner.run();
    // The runner reports failed steps and interrupts itself and still returns success, so an error
    // here comes from before its loop, such as an unknown start node, and is not reported twice.
    if (!ran) context->emit_framework_event(RunErrorEvent{std::move(ran.error()), runner.execution().run_state.turns});
}

// Runner and registration are taken by value so that they live in this coroutine's frame; drive
// may hold a plain reference because it is awaited here.
asio::awaitable<void> run_task(std::unique_ptr<AgentRunner> runner, core::RegisteredTask registration,
                               std::shared_ptr<RunContext> context) {
    base::Span span("run");
    span.record("task_id", registration.task().task_id());
    co_await base::in_trace(span, drive(*runner, std::move(context)));
}

}  // namespace

base::TaskSet& agent_run_tasks() {
    // Never deleted, so no static destructor can pull the set from under tasks at process exit.
    static auto* set = new base::TaskSet("[ReactAgent]");
    return *set;
}

std::string downcast_failure_text(const std::type_info& expected) {
    return "Failed to downcast to type " + type_display_name(expected);
}

ReactAgentBase::ReactAgentBase(ReactAgentParts parts) : parts_(std::move(parts)) {
    if (!parts_.registry) parts_.registry = std::make_shared<TypeRegistry>();
    if (!parts_.tasks) parts_.tasks = core::task_registry();
}

asio::awaitable<std::expected<AgentExecution, AgentError>> ReactAgentBase::load(std::string key) {
    if (!parts_.checkpoints)
        co_return std::unexpected(AgentError(core::CheckpointError(core::checkpoint_error::NotFound{std::move(key)})));
    auto saved = co_await parts_.checkpoints->load(std::move(key));
    if (!saved) co_return std::unexpected(AgentError(std::move(saved.error())));
    co_return checkpoint::restore_execution(*saved);
}

void ReactAgentBase::apply_answer(AgentExecution& execution, std::optional<core::UserAction> answer) {
    // The answer travels inside the interrupt, which the runner turns into the input of the node
    // it restarts at. Without an interrupt it is dropped, and an empty answer overwrites a saved
    // one.
    if (execution.interrupt) execution.interrupt->answer = std::move(answer);
}

asio::awaitable<Launch> ReactAgentBase::resume_with_answer(std::string key, std::optional<core::UserAction> answer) {
    auto loaded = co_await load(std::move(key));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    apply_answer(*loaded, std::move(answer));
    Launch launched = co_await launch(std::move(*loaded), nullptr);
    co_return launched;
}

asio::awaitable<Launch> ReactAgentBase::resume(std::string key) {
    auto loaded = co_await load(std::move(key));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    Launch launched = co_await launch(std::move(*loaded), nullptr);
    co_return launched;
}

void ReactAgentBase::stop() {
    if (!stop_.is_cancelled()) stop_.cancel();
    for (const auto& child : parts_.children) child->stop();
}

void ReactAgentBase::request_checkpoint_save() const {
    std::optional<core::FrameworkTask> task;
    {
        // The lock covers only the copy; looking up and messaging the task happen outside it.
        std::lock_guard lock(launched_mutex_);
        task = launched_;
    }
    std::optional<core::FrameworkTask> running = task ? parts_.tasks->get_task_control(task->task_id()) : std::nullopt;
    // A resumed execution can run again under the same task id, so a matching id alone does not
    // prove that this is the run launched here.
    if (!running || !running->same_task(*task)) {
        CORVO_LOG_WARN("Save checkpoint error: agent {} has no running task", parts_.name);
        return;
    }
    core::send_task_message(*running, core::TaskMessage(core::task_message::SaveCheckpoint{}));
}

asio::awaitable<Launch> ReactAgentBase::launch(AgentExecution execution, std::shared_ptr<RunContext> context) {
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = FrameworkEventQueue::make(executor);

    // A copy, because the configured settings are const and shared between runs while the agent
    // table is rebuilt for each.
    auto settings = std::make_shared<AgentSettings>(parts_.settings ? *parts_.settings : AgentSettings{});
    settings->agents.clear();
    for (const auto& child : parts_.children) settings->agents.emplace_back(child->name(), child);
    if (!context) context = std::make_shared<RunContext>(execution.task_id, nullptr, execution.session);
    context->set_settings(std::move(settings));
    context->set_session(execution.session);
    if (parts_.tools) context->set_tools(parts_.tools);
    context->share_agent_calls(execution.agent_calls);
    context->set_event_sender(std::move(sender));
    auto backlog = std::make_shared<EventBacklog>();
    context->set_event_backlog(backlog);

    // Values set for this run go into a child registry, so runs of one agent do not overwrite each
    // other's in the shared parent.
    auto registry = TypeRegistry::child_of(parts_.registry);
    registry->set_global(SessionRef{execution.task_id, execution.session, execution.sub_agent_call_description});
    registry->set_global(RunHistoryPendings{execution.history_pendings, execution.history_pending_results});
    configure_run(*registry, execution);
    context->set_registry(std::move(registry));

    // Checked before the task is registered or spawned, so this exit leaves no control entry
    // behind.
    if (!parts_.graph) co_return std::unexpected(AgentError(core::agent_error::GraphNotInitialized{}));

    base::CancellationToken token = stop_.child();
    core::FrameworkTask task = core::FrameworkTask::create(execution.task_id, token);
    // The execution is moved away here, so everything read from it must come earlier. Subscribing
    // before the task is registered lets the runner receive messages sent as soon as others can
    // find it.
    auto runner = std::make_unique<AgentRunner>(parts_.graph, parts_.checkpoints, std::move(execution), context,
                                                std::make_unique<TaskEvents>(task.subscribe()), token);
    core::RegisteredTask registration = parts_.tasks->register_task_control(task, parts_.name);
    {
        std::lock_guard lock(launched_mutex_);
        launched_ = task;
    }
    auto result =
        std::make_shared<LaunchResult>(LaunchResult{task.task_id(), task, std::move(receiver), std::move(backlog)});
    // The runner's loop, event receiver and checkpoint writer share state without locks; the
    // strand keeps them from running at the same time on a multi-threaded executor.
    agent_run_tasks().spawn(run_task(std::move(runner), std::move(registration), context), asio::make_strand(executor));
    co_return result;
}

}  // namespace corvo::framework::agent
