#pragma once
// The stream processor's tests over fakes: the run's tool-call repository and memory service, a
// model stream that plays a script, the world of one run that makes the processor's context, and
// a tool that is slow to end.

#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_processor.hpp"

#include "corvo/base/queue.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace stream_processor_test {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace corvo;
namespace sp = corvo::agent_v3::subagent::planning::stream_processor;
namespace cl = corvo::framework::llm;
namespace ev = corvo::framework::llm::llm_stream_event;
namespace fe = corvo::framework::agent::framework_event;
namespace fl = corvo::framework::llm;
using agent_v3::ToolCallModel;
using framework::core::AgentError;
using sp::CompactionKind;

template <class T>
T run(asio::awaitable<T> work) {
    // On a strand of its own: the races of the tests cancel one branch from the other.
    return asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work), asio::use_future).get();
}

// The runs the tests make are compiled once, in stream_processor_runs.cpp.
extern template void run<void>(asio::awaitable<void>);
extern template std::uint64_t run<std::uint64_t>(asio::awaitable<std::uint64_t>);
extern template std::expected<ToolCallModel, agent_v3::AgentV3Error> run<std::expected<ToolCallModel, agent_v3::AgentV3Error>>(
    asio::awaitable<std::expected<ToolCallModel, agent_v3::AgentV3Error>>);
extern template std::expected<sp::PlanningResponse, AgentError> run<std::expected<sp::PlanningResponse, AgentError>>(
    asio::awaitable<std::expected<sp::PlanningResponse, AgentError>>);
extern template std::vector<framework::agent::FrameworkEvent> run<std::vector<framework::agent::FrameworkEvent>>(
    asio::awaitable<std::vector<framework::agent::FrameworkEvent>>);

// The cache-backed repository of the run; builds can be made to fail by call id, saves are kept.
class FakeRepository final : public agent_v3::ToolCallRepository {
public:
    agent_v3::ToolCallCreator creator{"agent-1", "run-1"};
    std::set<std::string> failing_builds;
    bool fail_all_builds = false;
    std::optional<std::string> failing_save;
    std::atomic<int> builds{0};
    std::mutex m;
    std::vector<std::string> saved;  // model tool-call ids, in order

    asio::awaitable<std::expected<ToolCallModel, agent_v3::ToolCallRepositoryError>> build_tool_call_record(
        framework::ToolCall call) override;
    asio::awaitable<std::expected<ToolCallModel, agent_v3::ToolCallRepositoryError>> get_tool_call_record(
        std::string id) override;
    asio::awaitable<std::expected<void, agent_v3::ToolCallRepositoryError>> save_tool_call_record(
        ToolCallModel record) override;
    asio::awaitable<std::expected<ToolCallModel, agent_v3::ToolCallRepositoryError>> create_tool_call_record(
        framework::ToolCall call) override;
};

class FakeMemory final : public sp::CoreMemoryHits {
public:
    std::vector<std::pair<std::string, std::string>> calls;  // plan item id, text
    std::map<std::string, std::uint64_t> hits;               // by the text's first line
    std::set<std::string> failing;                           // plan item ids

    asio::awaitable<std::expected<std::uint64_t, std::string>> hit_core_memories(chat::AgentContext,
                                                                                std::string plan_item_id,
                                                                                std::string text) override;
};

cl::LLMStreamItem text(std::string t, std::optional<std::string> reasoning = std::nullopt);
framework::ToolCall tool_call(std::string id, std::string name, std::string args, std::uint64_t index = 0);
cl::LLMStreamItem call(std::string id, std::string args, std::uint64_t index = 0,
                       std::optional<std::string> reasoning = std::nullopt);
cl::LLMStreamItem finish(std::optional<std::string> reasoning = std::nullopt);

// Hands out its items, then either ends or waits until it is cancelled; says when it is gone.
class ScriptedStream final : public cl::ReplyStream {
public:
    struct Probe {
        std::atomic<int> reads{0};
        std::atomic<bool> destroyed{false};
        // Set: after the items the stream waits (as a model that keeps thinking does) and ends
        // when this token fires (as the v3 model stream does on the run's cancellation).
        std::optional<base::CancellationToken> hang_until;
    };
    ScriptedStream(std::vector<cl::LLMStreamItem> items, std::shared_ptr<Probe> probe)
        : items_(std::move(items)), probe_(std::move(probe)) {}
    ~ScriptedStream() override { probe_->destroyed = true; }

    asio::awaitable<std::optional<cl::LLMStreamItem>> next() override;

private:
    std::vector<cl::LLMStreamItem> items_;
    std::size_t next_ = 0;
    std::shared_ptr<Probe> probe_;
};

struct World {
    std::shared_ptr<FakeRepository> repository = std::make_shared<FakeRepository>();
    std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
    framework::agent::FrameworkEventQueue::Receiver events;
    std::shared_ptr<framework::agent::RunContext> run_context;
    std::shared_ptr<agent_v3::V2RunTaskConfig> run_config = std::make_shared<agent_v3::V2RunTaskConfig>();
    std::shared_ptr<ScriptedStream::Probe> probe = std::make_shared<ScriptedStream::Probe>();
    std::optional<fl::ToolCallHandler> tool_executor;
    std::optional<base::CancellationToken> cancellation;
    bool throttle = false;

    World();

    std::shared_ptr<sp::StreamProcessorContext> context(std::optional<sp::DefaultTool> default_tool = std::nullopt);

    std::unique_ptr<cl::ReplyStream> stream(std::vector<cl::LLMStreamItem> items);

    // The events sent so far.
    std::vector<framework::agent::FrameworkEvent> sent();
    std::vector<framework::core::ToolcallUpdateEvent> updates();
};

std::expected<sp::PlanningResponse, AgentError> process(World& w, std::shared_ptr<sp::StreamProcessorContext> ctx,
                                                        std::vector<cl::LLMStreamItem> items,
                                                        CompactionKind kind = CompactionKind::NotCompacted);

std::string args_text(const framework::ToolCall& c);


// A streaming tool that keeps working once its arguments are complete (as a write that runs while
// the answer streams on) and says whether it got to finish that work.
struct SlowTool {
    std::atomic<int> running{0};
    std::atomic<int> started{0};
    std::atomic<bool> finished_work{false};
    std::atomic<bool> ran_after_step{false};
    std::atomic<bool> step_ended{false};
    base::AsyncQueue<int>::Sender started_tx;
    base::AsyncQueue<int>::Receiver started_rx;

    SlowTool();
    asio::awaitable<void> wait_started();

    fl::ToolCallHandler handler();

    static asio::awaitable<fl::HandlerResult> work(SlowTool* self, fl::ToolCallUpdates updates);
};

}  // namespace stream_processor_test
