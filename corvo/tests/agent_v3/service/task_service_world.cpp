/*
 * Runs the v3 task service against fakes that answer from prepared data and record what they were
 * asked. World::execute() builds a service and drives one request through it; FakeFactory builds
 * ScriptedAgents, whose three ways to launch all end in play(), which takes the next script from
 * the shared Stage and returns its events already queued. Scripts, failures and leftover inputs
 * must be set before the launch meant to use them.
 */
#include "task_service_world.hpp"

namespace corvo::agent_v3::service::task_test {

boost::asio::awaitable<fa::Launch> ScriptedAgent::start(fa::StartRequest request) {
    std::optional<V2RunTaskConfig> config;
    // The config arrives type-erased in a std::any. any_cast throws std::bad_any_cast for another
    // type, so a wrong config is not mistaken for a missing one, which is recorded as nullopt.
    if (request.config) config = std::any_cast<V2RunTaskConfig>(*request.config);
    Launched launched{name_, "start", request.task_id, std::move(config), {}};
    co_return co_await play(std::move(launched));
}

boost::asio::awaitable<fa::Launch> ScriptedAgent::resume(std::string key) {
    // A plain resume carries neither config nor messages. The key is kept as the task id, and
    // play() creates the task under it.
    Launched launched{name_, "resume", std::move(key), std::nullopt, {}};
    co_return co_await play(std::move(launched));
}

boost::asio::awaitable<fa::Launch> ScriptedAgent::resume_with_messages(std::string key, std::optional<fc::UserAction>,
                                                                       std::vector<fc::InputEvent> events,
                                                                       std::optional<std::any> config) {
    std::optional<V2RunTaskConfig> typed;
    if (config) typed = std::any_cast<V2RunTaskConfig>(*config);
    Launched launched{name_, "resume_with_messages", std::move(key), std::move(typed), std::move(events)};
    co_return co_await play(std::move(launched));
}

fa::ReactAgentParts ScriptedAgent::parts_of(const std::string& name, bool native) {
    fa::ReactAgentParts parts;
    parts.name = name;
    // A fresh registry for each agent keeps their tasks apart. The model name follows the agent:
    // "agent-0" gives "agent-0-model".
    parts.tasks = std::make_shared<fc::TaskRegistry>();
    parts.model_settings.model_name = name + "-model";
    parts.model_settings.native_function_call = native;
    return parts;
}

boost::asio::awaitable<fa::Launch> ScriptedAgent::play(Launched launched) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<fa::FrameworkEvent> script;
    std::vector<std::string> leave;
    {
        std::lock_guard lock(stage_->mutex);
        const std::string task_id = launched.task_id;
        stage_->launches.push_back(std::move(launched));
        // One-shot: the exchange clears the error as it is taken. The launch is already recorded
        // by now, but its script and leftover inputs are untouched, so the next launch plays the
        // script this one would have had.
        if (stage_->fail_next) co_return std::unexpected(*std::exchange(stage_->fail_next, std::nullopt));
        // An empty script is a valid run without events; an empty deque is an error, which exposes
        // a launch the test did not plan.
        if (stage_->scripts.empty()) co_return std::unexpected(fc::AgentError::internal("no script left"));
        script = std::move(stage_->scripts.front());
        stage_->scripts.pop_front();
        leave = std::exchange(stage_->leave_pending, {});
    }
    auto [sender, receiver] = fa::FrameworkEventQueue::make(executor);
    // All events are queued before the launch is returned, so the reader needs no concurrent
    // producer. A refused event fails the test, yet the loop goes on.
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

fa::FrameworkEvent interrupt_of(fc::InterruptReason reason) {
    fc::Interrupt interrupt;
    interrupt.task_id = "task-1";
    interrupt.reason = std::move(reason);
    return fa::framework_event::Interrupt{std::move(interrupt)};
}

fc::InterruptReason fallback_to(std::string config_name, bool sub_agent) {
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

boost::asio::awaitable<std::expected<SharedWorkflowAgent, AgentV3Error>> FakeFactory::create_workflow_agents(
    AgentKey key, V2RunTaskConfig run_config, chat::SharedChatContextEntity chat_context,
    std::shared_ptr<const TransientCheckpoint> transient) {
    // Recorded before the failure check, and the agent's number comes from the list size: if call
    // 0 fails and call 1 succeeds, the first agent built is "agent-1".
    calls.push_back(FactoryCall{std::move(key), std::move(run_config), std::move(chat_context), std::move(transient)});
    // The error is copied, not cleared, so later calls fail too until the test resets it, unlike
    // Stage::fail_next.
    if (fail) co_return std::unexpected(*fail);
    co_return std::make_shared<ScriptedAgent>("agent-" + std::to_string(calls.size() - 1), stage_, native);
}

boost::asio::awaitable<std::expected<V2RunTaskConfig, fc::CheckpointError>> FakeCheckpoints::load_run_config(
    std::string, std::shared_ptr<const TransientCheckpoint> transient) {
    loads.push_back(transient);
    co_return stored;
}

boost::asio::awaitable<std::expected<void, std::string>> FakeCheckpoints::delete_by_session_id(std::string session_id) {
    // Noted even when delete_result is an error, so the list holds attempts, not successes.
    deleted.push_back(std::move(session_id));
    co_return delete_result;
}

boost::asio::awaitable<std::size_t> NullSink::upsert_message(chat::MessageInfo) {
    co_return 0;
}

boost::asio::awaitable<std::expected<void, std::string>> NullSink::replace_message_at(std::size_t, chat::MessageInfo) {
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> NullSink::finish_messages() {
    ++finished;
    co_return;
}

boost::asio::awaitable<void> NullSink::emit_queuing(chat::RequestWaitInQueueEvent) {
    co_return;
}

boost::asio::awaitable<void> NullSink::emit_fee_usage(chat::FeeUsageEvent) {
    co_return;
}

boost::asio::awaitable<void> NullSink::emit_notify_usage(chat::NotifyUsageEvent) {
    co_return;
}

boost::asio::awaitable<void> NullSink::update_token_usage(chat::TokenUsage) {
    co_return;
}

boost::asio::awaitable<void> NullSink::send_agent_call(chat::AgentCall) {
    co_return;
}

boost::asio::awaitable<void> NullSink::content_filter_warning(chat::LLMContentFilterWarningEvent) {
    co_return;
}

boost::asio::awaitable<void> NullSink::switch_turn(chat::SharedChatContextEntity) {
    co_return;
}

chat::SharedChatContextEntity TurnContext::fork_with_model_info(chat::SharedCustomModel with) const {
    auto copy = std::make_shared<TurnContext>();
    copy->context = context;
    copy->model = with;
    // The list is shared, not copied: a fork of a fork writes to the same one, so the first
    // context sees them all. A null model is noted as an empty name.
    copy->forks = forks;
    forks->push_back(with ? with->config_name : "");
    return copy;
}

AgentV3ServiceImpl World::service() {
    auto services = std::make_shared<TaskExecutionServices>();
    services->factory = factory;
    auto lookups_seen = lookups;
    // A copy of the set: a model added to known_models later is unknown to this service, but the
    // next execute() sees it because it builds a new one.
    auto known = known_models;
    services->fallback_model = [lookups_seen, known](chat::AgentContext, model::RawChatFunction scene,
                                                     std::string config_name, model::ModelPick pick)
        -> boost::asio::awaitable<std::optional<model::CustomModel>> {
        const std::vector<std::string> names = {"plain", "x__v2", "x__max"};
        // Noted before the known-model check, so failed lookups are listed too. Applying the pick
        // to fixed names turns it into a value a test can compare.
        lookups_seen->push_back(LookupCall{scene, config_name, model::pick_model_name(pick, names)});
        if (!known.contains(config_name)) co_return std::nullopt;
        model::CustomModel found;
        found.config_name = config_name;
        found.model_name = config_name;
        co_return found;
    };
    return AgentV3ServiceImpl(std::move(services), checkpoints);
}

MultiAgentTaskRequest World::request() {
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

void World::script(std::vector<std::vector<fa::FrameworkEvent>> runs) {
    for (auto& events : runs) stage->scripts.push_back(std::move(events));
}

std::expected<void, AgentV3Error> World::execute() {
    // A named local, so the service outlives the coroutine that run() drives. The fakes are shared
    // between calls, so launches and unused scripts carry over to the next execute().
    auto svc = service();
    return run(svc.execute_multi_agent_task(request()));
}

std::vector<std::string> World::launch_log() const {
    std::vector<std::string> out;
    // Oldest first: a first agent that is started and then resumed gives "agent-0:start",
    // "agent-0:resume".
    for (const auto& l : stage->launches) out.push_back(l.agent + ":" + l.how);
    return out;
}

}  // namespace corvo::agent_v3::service::task_test
