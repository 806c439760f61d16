#pragma once
// Scripted agents, their factory and checkpoints, and the world the v3 task service tests run in.

#include "domain/agent_v3/service/agent_v3_service_impl.hpp"
#include "domain/agent_v3/service/task_execution.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "support/chat_context_fake.hpp"
#include "../../telemetry_bridge/log_capture.hpp"

#include "infrastructure/tracing/tracing.hpp"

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

inline fa::FrameworkEvent interrupt_of(fc::InterruptReason reason) {
    fc::Interrupt interrupt;
    interrupt.task_id = "task-1";
    interrupt.reason = std::move(reason);
    return fa::framework_event::Interrupt{std::move(interrupt)};
}

inline fc::InterruptReason fallback_to(std::string config_name, bool sub_agent = false) {
    ir::RetryWithFallbackModel reason;
    reason.config_name = std::move(config_name);
    reason.agent_id = "coder";
    reason.is_sub_agent = sub_agent;
    reason.task_id = "task-1";
    reason.drelm_params = fc::PlanRetryDrelmEventParams{"builder_v3", "model error"};
    return reason;
}

inline fc::InterruptReason tool_confirm() {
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

}  // namespace corvo::agent_v3::service::task_test
