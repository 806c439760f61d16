// The bodies of the planning world's fakes, compiled once for the planning tests.
#include "agent_v3/planning/planning_fakes.hpp"

namespace corvo::agent_v3::agents::subagent::planning::test {

// Ignores the record and hands out a fixed id, distinct from the "run-1" of the world's own
// context.
boost::asio::awaitable<std::expected<std::string, std::string>> FakeRunStore::create_run(framework::agent::AgentRunRecord) {
    co_return std::string("run-2");
}

// Any id is found: the record echoes the id asked for and takes its parent from the fake. A
// missing run, meaning an empty optional, cannot be played with this store.
boost::asio::awaitable<std::expected<std::optional<framework::agent::AgentRunRecord>, std::string>> FakeRunStore::get_run(
    std::string id) {
    if (fail) co_return std::unexpected(std::string("store down"));
    framework::agent::AgentRunRecord record;
    record.agent_run_id = std::move(id);
    record.parent_agent_run_id = parent;
    co_return std::optional<framework::agent::AgentRunRecord>(std::move(record));
}

boost::asio::awaitable<std::expected<void, AgentError>> FakeSteps::take_queued_messages(
    SharedRunContext, AgentExecution& execution) const {
    self().calls.push_back("queue");
    // The queue is emptied before the error is looked at, so a failing call has also used up the
    // messages.
    execution.run_state.message_queue.clear();
    if (queue_error) co_return std::unexpected(*queue_error);
    co_return std::expected<void, AgentError>{};
}

// The request is noted before the outcome is chosen, so failed attempts are counted too. With
// compaction_failures at 2 the first two calls fail and bring it to 0, and the third succeeds.
boost::asio::awaitable<std::expected<TurnInput, AgentError>> FakeSteps::compact_history(
    SharedRunContext, AgentExecution&, CompactionRequest request) const {
    self().calls.push_back("compact");
    self().compactions.push_back(request);
    if (compaction_error && compaction_failures != 0) {
        // Only a positive count goes down; -1 stays as it is and keeps every call failing.
        if (compaction_failures > 0) --self().compaction_failures;
        co_return std::unexpected(*compaction_error);
    }
    TurnInput input;
    input.messages.push_back(framework::Message::human("question"));
    input.kind = compaction_kind;
    input.model = step_model;
    co_return input;
}

// Reads the stream to its end. An error item is noted and reading goes on, so text and calls that
// follow it still count, and a later error replaces an earlier one.
boost::asio::awaitable<std::expected<PlanningResponse, AgentError>> FakeSteps::process_stream(
    StreamRequest request) const {
    self().calls.push_back("stream");
    PlanningResponse response;
    std::vector<framework::ToolCall> tool_calls;
    while (auto item = co_await request.stream->next()) {
        if (!*item) {
            response.llm_error = item->error();
            continue;
        }
        // The text is assigned, not appended: after events with "a" and "ab" the generation is
        // "ab", not "aab".
        if (const auto* text = std::get_if<fl::llm_stream_event::Text>(&**item))
            response.generation = text->content.str();
        if (const auto* call = std::get_if<fl::llm_stream_event::ToolCall>(&**item))
            tool_calls.push_back(call->tool_call);
    }
    // Copied before the list is moved into the response below, and stored even when empty, so that
    // entry n belongs to the n-th stream.
    self().streamed_calls.push_back(tool_calls);
    // A stream without calls leaves tool_calls unset instead of setting an empty list.
    if (!tool_calls.empty()) response.tool_calls = std::move(tool_calls);
    // Applied last, so the error set by the test wins over one that came from the stream.
    if (stream_llm_error) response.llm_error = stream_llm_error;
    co_return response;
}

// World fills in an execution, so a test has to reset it to play the failure.
std::expected<std::shared_ptr<const ToolcallExecutionContext>, AgentError> FakeSteps::tool_execution(
    const SharedRunContext&, const AgentExecution&) const {
    if (!execution) return std::unexpected(AgentError::internal("no execution"));
    return execution;
}

// Keeps the token count alone; the run view and the flag are dropped.
boost::asio::awaitable<std::expected<void, AgentError>> FakeSteps::record_turn_usage(std::shared_ptr<const RunView>,
                                                                                     bool, std::uint64_t tokens) const {
    self().turn_usages.push_back(tokens);
    co_return std::expected<void, AgentError>{};
}

boost::asio::awaitable<std::expected<void, AgentError>> FakeSteps::store_compaction_summary(
    std::shared_ptr<const RunView>, bool, std::string summary, std::optional<std::uint64_t>,
    std::optional<std::uint64_t>) const {
    self().summaries.push_back(std::move(summary));
    co_return std::expected<void, AgentError>{};
}

void FakeSteps::report_model_request(const SharedRunContext&, const ModelCallReport&) const { ++request_reports; }
void FakeSteps::report_model_success(const SharedRunContext&, const ModelCallReport&) const { ++success_reports; }
void FakeSteps::add_timing_event(std::string_view point) const { timing.emplace_back(point); }

// Builds a search agent's run that is ready to go. The settings get the run store before the
// context is made from them, and publish comes last because it registers the values filled in
// above it.
World::World() {
    auto settings = std::make_shared<framework::agent::AgentSettings>();
    settings->run_store = runs;
    context = std::make_shared<framework::agent::RunContext>("run-1", settings, framework::agent::MessageSession());
    context->set_registry(registry);
    auto [sender, receiver] = framework::agent::FrameworkEventQueue::make(base::task_runtime().executor());
    // The context takes the sending end and the world keeps the receiving one, which is how
    // drain_events sees what a step emits.
    context->set_event_sender(std::move(sender));
    events = std::move(receiver);
    definition->name = "Search Agent";
    definition->agent_id = "search";
    auto providers = std::make_shared<fl::LLMProviders>();
    (void)providers->add(fl::LLMProviderKind::LLMRawChat, model);
    agent->providers = providers;
    agent->tools = std::make_shared<framework::tool::DefinitionsMap>(tool_map({"Read", "Grep", "finish"}));
    config.max_turns = 100;
    config.max_failed_turns = 3;
    config.agent_type = AgentType::search;
    config.gen_task_context.model_info.model_name = "model-a";
    steps->execution = tools.context();
    // state() reads this value back by its type, so a UserState has to be in place before a test
    // asks for it.
    execution.run_state.state = framework::DynData::of(UserState());
    publish();
}

World::World(World&&) = default;
World::~World() = default;

// Stores the three values by type. turn and step call it again before they run, so changes a test
// makes to config after construction reach the nodes.
void World::publish() {
    registry->set_global<V2RunTaskConfig>(config);
    registry->set_global<definition::SharedSubAgentDefinition>(definition);
    registry->set_global<SharedPlanningAgent>(agent);
}

// The stored value is handed out as const, and tests need to change it in place. The pointer is
// not checked, so run_state.state must still hold a UserState.
UserState& World::state() { return *const_cast<UserState*>(execution.run_state.state.get<UserState>()); }

TurnScope World::scope() { return TurnScope{context, definition, agent, steps, nullptr}; }

// Without offered, the model is taken to have been given all of the agent's tools. The map is
// copied either way, so the turn has its own.
std::expected<PlanningResult, AgentError> World::turn(PlanningResponse response, CompactionKind kind,
                                                      std::optional<framework::tool::DefinitionsMap> offered) {
    publish();
    auto tools_offered = std::make_shared<const framework::tool::DefinitionsMap>(offered ? *offered : *agent->tools);
    return run(planning_turn(scope(), execution, std::move(response), tools_offered, kind));
}

std::expected<PlanningResult, AgentError> World::step() {
    publish();
    return run(run_planning_node(context, execution, steps));
}

// Takes the events out of the queue, so a second call returns only those that arrived since.
std::vector<framework::agent::FrameworkEvent> World::drain_events() {
    std::vector<framework::agent::FrameworkEvent> out;
    // Asking ready() first keeps the test from waiting on an empty queue, as recv would.
    while (events.ready() && !events.closed()) {
        auto next = run(events.recv());
        if (!next) break;
        out.push_back(std::move(*next));
    }
    return out;
}

// Drains the whole queue to find the usage events; events of other kinds are thrown away on the
// way. A test that needs both has to call drain_events and sort them itself.
std::vector<std::uint32_t> World::token_usage_events() {
    std::vector<std::uint32_t> totals;
    for (const auto& event : drain_events())
        if (const auto* usage = std::get_if<framework::agent::framework_event::TokenUsage>(&event))
            totals.push_back(usage->total_tokens);
    return totals;
}

}  // namespace corvo::agent_v3::agents::subagent::planning::test
