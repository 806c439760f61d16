/*
 * Lets a test play either a single planning turn on a response it made up, or the whole planning
 * node with a scripted model and fake neighbours. The World constructor wires the parts together;
 * the test then changes the configuration, the agent or the fakes, and both entry points register
 * the current values before they run. Results come back as return values, while side effects are
 * read from the lists and counters of the fake steps, from the world's event queue, or from a
 * capture of monitoring events. Fakes are held by shared pointer, so test and tested code see the
 * same objects.
 */
#pragma once
// The world of one planning step played by a test: a run context with its registry (run
// configuration, agent definition, planning parts), an agent-run store that says whether the run
// is a root run, a scripted model client, neighbour steps that keep what they were asked, and the
// tool-call fakes for the corrective results.

#include "agent_v3/planning/scripted_model.hpp"
#include "agent_v3/toolcall_fakes.hpp"

#include "domain/agent_v3/agents/subagent/planning/planning_node.hpp"
#include "domain/agent_v3/agents/subagent/planning/planning_steps.hpp"
#include "domain/agent_v3/agents/subagent/planning/planning_turn.hpp"
#include "domain/agent_v3/llm_provider/run_config.hpp"
#include "framework/agent/context.hpp"
#include "infrastructure/tracing/tracing.hpp"

#include "corvo/base/runtime.hpp"
#include "../../support/scoped_env.hpp"
#include "../../support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvo::agent_v3::agents::subagent::planning::test {

namespace bj = boost::json;
namespace core = framework::core;
namespace fl = framework::llm;
namespace le = framework::core::llm_error;
using agent_v3::test::call_of;

using corvo::test_support::run;

using corvo::test_support::ScopedEnv;

// With parent left unset, the run it reports is a root run. The two fields can be changed at any
// point before the lookup, since they are read when get_run runs.
class FakeRunStore final : public framework::agent::AgentRunStore {
public:
    std::optional<std::string> parent;  // set: the run is a sub-agent's
    // Makes get_run fail with "store down"; create_run does not look at it.
    bool fail = false;
    boost::asio::awaitable<std::expected<std::string, std::string>> create_run(framework::agent::AgentRunRecord) override;
    boost::asio::awaitable<std::expected<std::optional<framework::agent::AgentRunRecord>, std::string>> get_run(
        std::string id) override;
};

// A history provider whose presence alone matters: the turn records go through the steps.
class NullHistoryProvider final : public SubAgentHistoryProvider {
public:
    using Run = HistoryRunContext;
    // Short name for the provider's result type. The overrides below are coroutines, which is why
    // they use co_return even for a plain error.
    template <class T>
    using R = framework::agent::HistoryResult<T>;
    // Every operation that can report an error does so with this one. If a turn went to the
    // provider instead of the steps, it would get a failure and not an empty success that nobody
    // notices.
    static core::HistoryError unused() { return core::history_error::StorageError{"unused"}; }
    R<void> save_messages(framework::agent::SaveRequest, Run) override { co_return std::unexpected(unused()); }
    R<std::vector<framework::Message>> load_history(framework::agent::HistoryRequest, Run) override {
        co_return std::unexpected(unused());
    }
    R<std::vector<framework::Message>> load_history_no_compact(framework::agent::HistoryRequest, Run) override {
        co_return std::unexpected(unused());
    }
    R<void> save_exception_message(std::string, AgentError, std::shared_ptr<framework::agent::RunContext>, bool,
                                   Run) override {
        co_return std::unexpected(unused());
    }
    R<std::vector<framework::Message>> render_compress_prompt(bool, std::string, framework::agent::HistoryRequest,
                                                              Run) override {
        co_return std::unexpected(unused());
    }
    R<framework::agent::CompactDecision> check_compact_decision(framework::agent::HistoryRequest, Run) override {
        co_return std::unexpected(unused());
    }
    R<void> update_compact_token_usage(framework::agent::HistoryRequest, std::uint64_t, Run) override {
        co_return std::unexpected(unused());
    }
    R<void> add_accumulated_summary(framework::agent::HistoryRequest, std::string, std::optional<std::uint64_t>,
                                    std::optional<std::uint64_t>, Run) override {
        co_return std::unexpected(unused());
    }
    R<void> start_async_compaction(framework::agent::HistoryRequest, bool, Run) override {
        co_return std::unexpected(unused());
    }
    boost::asio::awaitable<void> cancel_async_compaction(std::string) override { co_return; }
    // This call and the cancellation above have no error to return, so they act as if no
    // background compaction existed.
    boost::asio::awaitable<bool> has_async_compaction(std::string) override { co_return false; }
};

// The neighbours of the step. The stream processor folds the stream's last text and its calls.
class FakeSteps final : public PlanningSteps {
public:
    // Only "queue", "compact" and "stream" are entered here. Usage records, summaries, reports and
    // timing points have their own members, so their order relative to these steps is not kept.
    std::vector<std::string> calls;  // the steps in the order they ran
    // One entry for each request, including those answered with an error, so its size is the
    // number of attempts.
    std::vector<CompactionRequest> compactions;
    std::vector<std::vector<framework::ToolCall>> streamed_calls;
    std::optional<AgentError> queue_error;
    std::optional<AgentError> compaction_error;
    // A count of 0 means success even while compaction_error is set, and without compaction_error
    // the count has no effect.
    int compaction_failures = -1;  // how many compactions fail with compaction_error; -1: all
    // This and step_model are copied into each successful turn input, next to a single human
    // message "question".
    CompactionKind compaction_kind = CompactionKind::NotCompacted;
    model::CustomModel step_model;
    // Put on the response after the stream has been read, so it plays a model failure without
    // scripting one in the stream.
    std::optional<core::LLMError> stream_llm_error;
    // Must not be null for turns that need a tool execution: a null pointer is answered with the
    // internal error "no execution".
    std::shared_ptr<const ToolcallExecutionContext> execution;
    std::vector<std::uint64_t> turn_usages;
    std::vector<std::string> summaries;
    // The interface's methods are const, so what they record has to be mutable, as here, or be
    // reached through self().
    mutable std::vector<std::string> timing;
    mutable int request_reports = 0;
    mutable int success_reports = 0;

    boost::asio::awaitable<std::expected<void, AgentError>> take_queued_messages(
        SharedRunContext, AgentExecution& execution) const override;
    boost::asio::awaitable<std::expected<TurnInput, AgentError>> compact_history(
        SharedRunContext, AgentExecution&, CompactionRequest request) const override;
    boost::asio::awaitable<std::expected<PlanningResponse, AgentError>> process_stream(
        StreamRequest request) const override;
    std::expected<std::shared_ptr<const ToolcallExecutionContext>, AgentError> tool_execution(
        const SharedRunContext&, const AgentExecution&) const override;
    boost::asio::awaitable<std::expected<void, AgentError>> record_turn_usage(std::shared_ptr<const RunView>, bool,
                                                                              std::uint64_t tokens) const override;
    boost::asio::awaitable<std::expected<void, AgentError>> store_compaction_summary(
        std::shared_ptr<const RunView>, bool, std::string summary, std::optional<std::uint64_t>,
        std::optional<std::uint64_t>) const override;
    void report_model_request(const SharedRunContext&, const ModelCallReport&) const override;
    void report_model_success(const SharedRunContext&, const ModelCallReport&) const override;
    void add_timing_event(std::string_view point) const override;

private:
    // Casting const away is allowed because the object itself is not const: World creates it with
    // make_shared<FakeSteps>. A FakeSteps declared const would make the writes undefined
    // behaviour.
    FakeSteps& self() const { return const_cast<FakeSteps&>(*this); }
};

// The monitoring events of one test, each as its text, number and flag fields.
class EventCapture final : public tracing::Layer {
public:
    // Reading this directly takes no lock, so it should wait until the tested code has stopped
    // emitting; named() can be called earlier.
    std::vector<std::map<std::string, std::string>> events;
    // Turns each field into text so that tests compare strings only: the number 7 becomes "7" and
    // a flag "true" or "false". A value of a type not handled here gets no entry, and of two
    // fields with one name the later wins.
    void on_event(const tracing::Event& event, tracing::SpanData*) override {
        std::map<std::string, std::string> fields;
        for (const auto& f : event.fields) {
            if (const auto* text = std::get_if<std::string>(&f.value)) fields[f.name] = *text;
            if (const auto* n = std::get_if<std::uint64_t>(&f.value)) fields[f.name] = std::to_string(*n);
            if (const auto* b = std::get_if<bool>(&f.value)) fields[f.name] = *b ? "true" : "false";
            if (const auto* t = std::get_if<tracing::Formatted>(&f.value)) fields[f.name] = t->text;
        }
        // The map is local until this point, so the lock need cover only the append to the shared
        // list.
        std::lock_guard lock(m_);
        events.push_back(std::move(fields));
    }
    // Returns copies in the order of arrival, so the result stays valid while further events come
    // in. An event that lacks the field is skipped, which differs from having it with an empty
    // text.
    std::vector<std::map<std::string, std::string>> named(const std::string& field, const std::string& value) {
        std::lock_guard lock(m_);
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& e : events) {
            auto it = e.find(field);
            if (it != e.end() && it->second == value) out.push_back(e);
        }
        return out;
    }

private:
    std::mutex m_;
};

// Both name fields get the same text, so a test that needs them to differ must change one
// afterwards. The schema has a single property, "path", with no type and not marked as required.
inline framework::tool::ToolDefinition tool_definition(std::string name,
                                                       framework::tool::ToolDefinitionTag tag = framework::tool::tag::Plain{}) {
    framework::tool::ToolDefinition definition;
    definition.name = name;
    definition.tool_name = name;
    definition.tag = std::move(tag);
    definition.parameters = bj::object{{"type", "object"}, {"properties", bj::object{{"path", bj::object()}}}};
    return definition;
}

// The key and the definition's own name are equal by construction, which a map filled by hand
// would not ensure.
inline framework::tool::DefinitionsMap tool_map(const std::vector<std::string>& names) {
    framework::tool::DefinitionsMap map;
    for (const auto& name : names) map.insert(name, tool_definition(name));
    return map;
}

// Follows the map's own iteration order, so a comparison with a list depends on that order.
inline std::vector<std::string> names_of(const framework::tool::DefinitionsMap& map) {
    std::vector<std::string> names;
    for (const auto& [name, definition] : map) names.push_back(name);
    return names;
}

// Everything one planning step touches, with the members left open for a test to change or
// inspect. The context starts out null and is made in the constructor, as it needs the settings
// with the run store first.
struct World {
    std::shared_ptr<FakeRunStore> runs = std::make_shared<FakeRunStore>();
    std::shared_ptr<framework::TypeRegistry> registry = std::make_shared<framework::TypeRegistry>();
    std::shared_ptr<framework::agent::RunContext> context;
    std::shared_ptr<definition::SubAgentDefinition> definition = std::make_shared<definition::SubAgentDefinition>();
    std::shared_ptr<PlanningAgent> agent = std::make_shared<PlanningAgent>();
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    std::shared_ptr<FakeSteps> steps = std::make_shared<FakeSteps>();
    agent_v3::test::Agent tools;  // the corrective results' execution
    // Changing this after construction has no effect on the registry until publish, turn or step
    // is called.
    V2RunTaskConfig config;
    framework::agent::AgentExecution execution;
    framework::agent::FrameworkEventQueue::Receiver events;

    World();
    // Declared because a destructor declared by hand suppresses the implicit move. It also rules
    // out copying, so two worlds cannot end up sharing the same fakes by accident.
    World(World&&);
    ~World();

    // The values as the nodes find them in the run's registry.
    void publish();

    UserState& state();

    TurnScope scope();

    // Starts from a finished response and calls planning_turn directly, so neither the scripted
    // model nor the steps before it have to be set up.
    std::expected<PlanningResult, AgentError> turn(PlanningResponse response,
                                                   CompactionKind kind = CompactionKind::NotCompacted,
                                                   std::optional<framework::tool::DefinitionsMap> offered = std::nullopt);

    // Runs the node from its beginning; the scripted model has to hold the answers it will be
    // asked for.
    std::expected<PlanningResult, AgentError> step();

    std::vector<framework::agent::FrameworkEvent> drain_events();

    std::vector<std::uint32_t> token_usage_events();
};

// Empty on success. Comparing it with "" therefore checks for success and prints the error text
// when the check fails.
inline std::string error_text(const std::expected<PlanningResult, AgentError>& result) {
    return result ? std::string() : result.error().text();
}

// Gives the tag of the alternative the result holds, so a test can compare outcomes by name. The
// "error: " in front keeps a failure from being read as a tag.
inline std::string outcome_kind(const std::expected<PlanningResult, AgentError>& result) {
    if (!result) return "error: " + result.error().text();
    // The cast names the variant type outright, so that std::visit works on the variant and not on
    // the result type built around it.
    return std::visit([](const auto& v) { return std::string(std::decay_t<decltype(v)>::tag); },
                      static_cast<const planning_result::Variant&>(*result));
}

}  // namespace corvo::agent_v3::agents::subagent::planning::test
