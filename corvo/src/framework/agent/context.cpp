/*
 * Connects one agent run to its surroundings: it starts and resumes sub-agents, reports events and
 * writes history. Starting a sub-agent leads from the lookup by name through a new record in the
 * run store to an event, a list entry, a child context and the agent's own start; a successful
 * launch is then kept under its task id. Child contexts share the settings, tools and result map
 * of their parent, while the call list and the cached root answer are separate. Failures of the
 * stores come back as AgentError values.
 */
#include "framework/agent/context.hpp"

#include "framework/agent/agent.hpp"
#include "framework/agent/event_backlog.hpp"
#include "framework/agent/history/entries.hpp"
#include "framework/agent/history/recorder.hpp"

#include "corvo/base/log.hpp"

namespace corvo::framework::agent {

namespace asio = boost::asio;

// A null `settings` becomes a default AgentSettings, since the methods below dereference settings_
// unchecked; such a context has no agents and no stores.
RunContext::RunContext(std::string agent_run_id, std::shared_ptr<const AgentSettings> settings, MessageSession session)
    : agent_run_id_(std::move(agent_run_id)),
      settings_(settings ? std::move(settings) : std::make_shared<const AgentSettings>()),
      session_(std::move(session)) {}

void RunContext::set_tools(std::shared_ptr<const ToolIndex> tools, std::optional<std::set<std::string>> tool_names) {
    tools_ = std::move(tools);
    tool_names_ = std::move(tool_names);
}

void RunContext::emit_framework_event(FrameworkEvent event) const {
    // Offered in place: an event is large, and a by-value send would move it once more.
    if (events_ && events_.offer(event) == base::SendStatus::sent && backlog_) backlog_->sent();
}

asio::awaitable<std::expected<bool, AgentError>> RunContext::is_root_agent_run() const {
    // A negative value means not looked up yet. Errors below return before the store to root_run_,
    // so a failed lookup is tried again by the next call instead of being remembered.
    if (const int known = root_run_->load(std::memory_order_acquire); known >= 0) co_return known == 1;
    if (!settings_->run_store) co_return std::unexpected(AgentError::internal("Agent run store not available"));
    auto run = co_await settings_->run_store->get_run(agent_run_id_);
    if (!run) co_return std::unexpected(AgentError::internal("Failed to get agent run by id: " + run.error()));
    // The lookup itself worked here, but the store holds no run with this id.
    if (!*run) co_return std::unexpected(AgentError::internal("Agent run not found"));
    const auto& parent = (*run)->parent_agent_run_id;
    const bool root = !parent || parent->empty();
    root_run_->store(root ? 1 : 0, std::memory_order_release);
    co_return root;
}

std::shared_ptr<Agent> RunContext::find_agent(std::string_view name) const {
    for (const auto& [agent_name, agent] : settings_->agents)
        if (agent_name == name) return agent;
    return nullptr;
}

asio::awaitable<std::expected<std::shared_ptr<LaunchResult>, AgentError>> RunContext::create_agent_run(
    SubAgentCall call, StartRequest request) {
    std::shared_ptr<Agent> agent = find_agent(call.subagent_type);
    if (!agent) co_return std::unexpected(AgentError(core::agent_error::AgentNotFound{call.subagent_type}));
    if (!settings_->run_store) co_return std::unexpected(AgentError::internal("Agent run store not available"));
    // The id is left empty because the store assigns it; this context's run becomes the parent.
    AgentRunRecord record{{}, agent_run_id_, call.subagent_type};
    auto created = co_await settings_->run_store->create_run(std::move(record));
    if (!created) co_return std::unexpected(AgentError::internal("Failed to create agent run: " + created.error()));
    const std::string run_id = *created;
    emit_framework_event(AgentRunCreatedEvent{agent->display_name(), run_id, call.description});
    // Event and list entry come before the start, so both remain even when the start fails; only
    // the result is missing then.
    push_agent_call(call.subagent_type, run_id, call.description, call.index);
    request.task_id = run_id;
    request.context = child(run_id);
    Launch launched = co_await agent->start(std::move(request));
    if (launched) keep_result(*launched);
    co_return launched;
}

asio::awaitable<std::expected<std::shared_ptr<LaunchResult>, AgentError>> RunContext::resume_agent_by_name(
    std::string name, std::string key) {
    std::shared_ptr<Agent> agent = find_agent(name);
    if (!agent) co_return std::unexpected(AgentError(core::agent_error::AgentNotFound{std::move(name)}));
    Launch launched = co_await agent->resume(std::move(key));
    // The result is filed under its own task_id, not under the `key` passed in.
    if (launched) keep_result(*launched);
    co_return launched;
}

asio::awaitable<std::expected<std::shared_ptr<LaunchResult>, AgentError>> RunContext::resume_agent_run(
    std::shared_ptr<Agent> agent, AgentCallInfo call) {
    if (!agent) co_return std::unexpected(AgentError(core::agent_error::AgentNotFound{call.agent_id}));
    bool listed = false;
    // Calls are matched by task_id alone: resuming a listed task again adds no second entry and
    // leaves the listed description and index as they were.
    for (const AgentCallInfo& known : list_agent_calls())
        if (known.task_id == call.task_id) listed = true;
    if (!listed) push_agent_call(call.agent_id, call.task_id, call.sub_agent_call_description, call.index);
    Launch launched = co_await agent->resume(call.task_id);
    if (launched) keep_result(*launched);
    co_return launched;
}

void RunContext::keep_result(std::shared_ptr<LaunchResult> result) {
    std::lock_guard lock(results_->mutex);
    // A later launch of the same task replaces the earlier result. The map is shared with child
    // contexts, so a parent also finds what its sub-agents launched, and the lock has to cover
    // them all.
    results_->by_task.insert_or_assign(result->task_id, std::move(result));
}

std::shared_ptr<LaunchResult> RunContext::sub_agent_result(const std::string& task_id) const {
    std::lock_guard lock(results_->mutex);
    auto it = results_->by_task.find(task_id);
    return it == results_->by_task.end() ? nullptr : it->second;
}

std::vector<AgentCallInfo> RunContext::list_agent_calls() const { return agent_calls_->snapshot(); }

void RunContext::clear_agent_calls() {
    std::lock_guard lock(agent_calls_->mutex);
    agent_calls_->value.clear();
}

void RunContext::push_agent_call(std::string agent_id, std::string task_id, std::optional<std::string> description,
                                 std::uint64_t index) {
    std::lock_guard lock(agent_calls_->mutex);
    agent_calls_->value.push_back(AgentCallInfo{index, std::move(agent_id), std::move(task_id), std::move(description)});
}

bool RunContext::is_listed_tool(std::string_view name) const {
    if (!tools_ || !tool_names_) return false;
    // The called name is resolved first, so the set must hold resolved names: if "a" resolves to
    // "b", the set needs "b". An unknown name, or a run without a name set, gives false.
    std::optional<std::string> mapped = tools_->resolve(name);
    return mapped && tool_names_->contains(*mapped);
}

asio::awaitable<std::expected<void, AgentError>> RunContext::save_history_step(
    Message message, std::shared_ptr<HistoryPendings> pendings, std::shared_ptr<HistoryPendingResults> results) {
    history::HistoryRecorder recorder(*this, std::move(pendings), std::move(results));
    // Awaited here rather than handed back, because the recorder is a local that has to outlive
    // its save.
    std::expected<void, AgentError> saved = co_await recorder.save_history_step(std::move(message));
    co_return saved;
}

asio::awaitable<std::expected<void, AgentError>> RunContext::save_agent_history(Message message) const {
    if (!settings_->history_store) co_return std::expected<void, AgentError>{};
    history::HistoryMessageRecord record;
    // Without a session the three ids keep the record's defaults, and the message is still saved.
    if (auto session = session_.get()) {
        record.session_id = session->session_id;
        record.message_id = session->message_id;
        record.user_message_id = session->user_message_id;
    }
    record.settings_key = settings_->settings_key;
    record.agent_run_id = agent_run_id_;
    record.message = std::move(message);
    HistoryStoreEntry entry = history::history_entry_from_record(record);
    auto saved = co_await settings_->history_store->save_messages(std::move(entry));
    if (!saved)
        co_return std::unexpected(AgentError(core::HistoryError(core::history_error::StorageError{std::move(saved.error())})));
    co_return std::expected<void, AgentError>{};
}

std::shared_ptr<RunContext> RunContext::child(std::string agent_run_id) const {
    // The root answer is deliberately not copied: a cached 1 from a root parent would be wrong for
    // its child. The event sender, backlog and registry are not passed on either, so the child's
    // events are dropped until it is given a sender.
    auto context = std::make_shared<RunContext>(std::move(agent_run_id), settings_, MessageSession());
    context->tools_ = tools_;
    context->tool_names_ = tool_names_;
    context->results_ = results_;
    return context;
}

void log_checkpoint_result(const std::expected<void, core::CheckpointError>& result) {
    if (!result) CORVO_LOG_WARN("Save checkpoint error: {}", result.error().text());
}

}  // namespace corvo::framework::agent
