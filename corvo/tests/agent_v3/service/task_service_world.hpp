/*
 * Holds the state a test fills in before a run and reads after it, mostly as public fields of the
 * fakes. World owns one set of these objects and hands the same ones to each service and request
 * it builds, so several runs in turn see one factory, one checkpoint store and one message sink.
 * Stage links the test to the agents: the factory passes it to each agent it builds, so scripts
 * are consumed in launch order, whichever agent is launched.
 */
#pragma once
// Scripted agents, their factory and checkpoints, and the world the v3 task service tests run in.

#include "domain/agent_v3/service/agent_v3_service_impl.hpp"
#include "domain/agent_v3/service/task_execution.hpp"
#include "support/chat_context_fake.hpp"
#include "../../telemetry_bridge/log_capture.hpp"

#include "corvo/base/runtime.hpp"
#include "../../support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

namespace corvo::agent_v3::service::task_test {

namespace fa = framework::agent;
namespace fc = framework::core;
namespace ir = fc::interrupt_reason;

using corvo::test_support::run;

// What one launch of an agent was asked.
struct Launched {
    std::string agent;
    std::string how;  // "start", "resume", "resume_with_messages"
    // For both kinds of resume this is the key they were given.
    std::string task_id;
    // Empty after a plain resume, and after the other two when no config was passed.
    std::optional<V2RunTaskConfig> config;
    std::vector<fc::InputEvent> pending;
};

// The runs of every agent of a test, in order: each launch takes the next script (the events its
// run sends before it ends); a launch without a script fails.
struct Stage {
    std::mutex mutex;
    std::deque<std::vector<fa::FrameworkEvent>> scripts;
    std::vector<Launched> launches;
    // Checked before the scripts, so a launch can be made to fail with this error even when none
    // is queued.
    std::optional<fc::AgentError> fail_next;
    // Inputs left with the task of the next launch, drained by a resume.
    std::vector<std::string> leave_pending;
};

class ScriptedAgent final : public fa::ReactAgentBase {
public:
    // The base is built first, so parts_of() reads the name before the last initializer moves it
    // away. It is static because no member of this class exists yet at that point.
    ScriptedAgent(std::string name, std::shared_ptr<Stage> stage, bool native = false)
        : fa::ReactAgentBase(parts_of(name, native)), stage_(std::move(stage)), name_(std::move(name)) {}

    boost::asio::awaitable<fa::Launch> start(fa::StartRequest request) override;
    boost::asio::awaitable<fa::Launch> resume(std::string key) override;
    boost::asio::awaitable<fa::Launch> resume_with_messages(std::string key, std::optional<fc::UserAction>,
                                                            std::vector<fc::InputEvent> events,
                                                            std::optional<std::any> config) override;

protected:
    void configure_run(framework::TypeRegistry&, const fa::AgentExecution&) const override {}

private:
    static fa::ReactAgentParts parts_of(const std::string& name, bool native);
    boost::asio::awaitable<fa::Launch> play(Launched launched);

    std::shared_ptr<Stage> stage_;
    std::string name_;
};

fa::FrameworkEvent interrupt_of(fc::InterruptReason reason);
fc::InterruptReason fallback_to(std::string config_name, bool sub_agent = false);
fc::InterruptReason tool_confirm();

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
    // Read when an agent is built, so a change affects the agents of later calls only.
    bool native = false;

    boost::asio::awaitable<std::expected<SharedWorkflowAgent, AgentV3Error>> create_workflow_agents(
        AgentKey key, V2RunTaskConfig run_config, chat::SharedChatContextEntity chat_context,
        std::shared_ptr<const TransientCheckpoint> transient) override;

private:
    std::shared_ptr<Stage> stage_;
};

class FakeCheckpoints final : public TaskCheckpoints {
public:
    // By default no run config is found; a test that needs one assigns it here. The same answer
    // goes to each load, whatever id is asked for.
    std::expected<V2RunTaskConfig, fc::CheckpointError> stored =
        std::unexpected(fc::CheckpointError(fc::checkpoint_error::NotFound{"task-1"}));
    // Default-constructed, this means success.
    std::expected<void, std::string> delete_result;
    std::vector<std::string> deleted;
    // One entry for each load, null included when no transient checkpoint was passed.
    std::vector<std::shared_ptr<const TransientCheckpoint>> loads;

    boost::asio::awaitable<std::expected<V2RunTaskConfig, fc::CheckpointError>> load_run_config(
        std::string, std::shared_ptr<const TransientCheckpoint> transient) override;
    boost::asio::awaitable<std::expected<void, std::string>> delete_by_session_id(std::string session_id) override;
};

// Discards what it is sent and reports success; upsert_message answers 0 for each message. Calls
// to finish_messages() are counted, and that count is all a test can read from it.
class NullSink final : public TaskMessageSink {
public:
    int finished = 0;
    boost::asio::awaitable<std::size_t> upsert_message(chat::MessageInfo) override;
    boost::asio::awaitable<std::expected<void, std::string>> replace_message_at(std::size_t, chat::MessageInfo) override;
    boost::asio::awaitable<void> finish_messages() override;
    boost::asio::awaitable<void> emit_queuing(chat::RequestWaitInQueueEvent) override;
    boost::asio::awaitable<void> emit_fee_usage(chat::FeeUsageEvent) override;
    boost::asio::awaitable<void> emit_notify_usage(chat::NotifyUsageEvent) override;
    boost::asio::awaitable<void> update_token_usage(chat::TokenUsage) override;
    boost::asio::awaitable<void> send_agent_call(chat::AgentCall) override;
    boost::asio::awaitable<void> content_filter_warning(chat::LLMContentFilterWarningEvent) override;
    boost::asio::awaitable<void> switch_turn(chat::SharedChatContextEntity) override;
};

// The turn's chat context: a fork for another model remembers that model.
class TurnContext final : public corvo::testing::ChatContextEntityFake {
public:
    chat::AgentContext context;
    chat::SharedCustomModel model;
    // Held by pointer so that forks can share it and the const fork method can add to it.
    std::shared_ptr<std::vector<std::string>> forks = std::make_shared<std::vector<std::string>>();

    const chat::AgentContext& agent_context() const override { return context; }
    chat::SharedCustomModel get_model_info() const override { return model; }
    chat::SharedChatContextEntity fork_with_model_info(chat::SharedCustomModel with) const override;
};

struct LookupCall {
    model::RawChatFunction scene;
    std::string config_name;
    std::optional<std::string> picked;  // of the names "plain", "x__v2", "x__max"
};

struct World {
    std::shared_ptr<Stage> stage = std::make_shared<Stage>();
    // Must stay declared after stage, which it is built from: default member initializers run in
    // declaration order.
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>(stage);
    std::shared_ptr<FakeCheckpoints> checkpoints = std::make_shared<FakeCheckpoints>();
    std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
    std::shared_ptr<TurnContext> chat = std::make_shared<TurnContext>();
    std::shared_ptr<std::vector<LookupCall>> lookups = std::make_shared<std::vector<LookupCall>>();
    // With this default a fallback to "model-b" finds a model; another name finds none unless the
    // test adds it before the service is built.
    std::set<std::string> known_models = {"model-b"};

    AgentV3ServiceImpl service();
    // Returns a fresh request around the shared sink and chat, so a test can alter its copy and
    // pass it to service() itself instead of calling execute().
    MultiAgentTaskRequest request();
    void script(std::vector<std::vector<fa::FrameworkEvent>> runs);
    std::expected<void, AgentV3Error> execute();
    std::vector<std::string> launch_log() const;
};

}  // namespace corvo::agent_v3::service::task_test
