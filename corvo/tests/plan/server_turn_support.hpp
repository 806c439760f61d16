/*
 * Builds the pieces of one turn so that they fit together: service_for points a plan service at a
 * mock server's URL, task_for makes a task over that service, and plan_context_for describes the
 * turn for an Entity. The task and the plan context carry the same literal ids "task-1", "s1" and
 * "u1", which the tests then look for in the requests. Entity answers from public fields that a
 * test may change at will, but plan_context_for copies the entity's agent context, so that field
 * has to be set before the call. Agents stands in for the agent store and records what was asked
 * of it.
 */
#pragma once
// What the server-driven turn tests share: the mock agent server's events, a client for it, the
// fakes of the provider, the chat entity and the agent service, and the plan service and task
// made over them.

#include "domain/agent/agent_provider.hpp"
#include "../http/agent_server_client.hpp"
#include "../http/mock_backend.hpp"
#include "../http/support.hpp"
#include "support/chat_context_fake.hpp"

#include "domain/adapter/cloud_agent.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/plan/simple_service_v2/chat_memory_trigger.hpp"
#include "domain/plan/simple_service_v2/header_info.hpp"
#include "domain/plan/simple_service_v2/model_config_event.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/web_search/search_service.hpp"
#include "infrastructure/http/plain_client.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace corvo::plan {
namespace {

namespace bj = boost::json;
using agent_v3::AgentType;
using http_test::MockBackend;
using http_test::run;
using namespace std::chrono_literals;

using http_test::agent_client;
using http_test::completion;
using http_test::done;
using http_test::sse_event;

// A stream end that leaves the task open: task_completion is false, so a poller that reads this
// asks again after its interval instead of ending.
const std::string still_idle =
    sse_event("turn_completion", R"({"agent_type":"chat","agent_run_id":"r","task_completion":false})");

// Waits, a bounded time, for `done`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
    // The steady clock keeps the limit correct when the system time is changed during a test.
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        // The limit is checked after a failed call of `done`, so `done` runs at least once even
        // when `within` is zero.
        if (std::chrono::steady_clock::now() > until) return false;
        // This blocks the calling thread, so whatever makes `done` true has to run on another one.
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline std::shared_ptr<agent::AgentProvider> server_turn_provider(std::string id = "agent-7", AgentType type = AgentType::custom) {
    agent::Agent record;
    record.type = type;
    // The id is copied here before the next line moves it away; in the other order the name would
    // come from a moved-from string.
    record.name = id;
    record.agent_id = std::move(id);
    return agent::provider_of_record(std::move(record), nullptr);
}

// The defaults describe a chat agent with an empty id. A test that changes `type` for another kind
// of agent may need to change `provider` too, since nothing ties the two together.
class Entity final : public testing::ChatContextEntityFake {
public:
    AgentType type = AgentType::chat;
    std::shared_ptr<agent::AgentProvider> provider = server_turn_provider("", AgentType::chat);
    chat::AgentContext context;
    base::CancellationToken token;
    std::shared_ptr<agent_v3::GenTaskContext> input = std::make_shared<agent_v3::GenTaskContext>();
    // Atomic because the turn may be opened on a runtime thread while the test reads the count
    // from its own.
    std::atomic<int> new_turns{0};
    std::vector<chat::ContentPart> request_parts;

    const std::vector<chat::ContentPart>& original_request() const override { return request_parts; }
    AgentType agent_type() const override { return type; }
    std::shared_ptr<agent::AgentProvider> agent_provider() const override { return provider; }
    const chat::AgentContext& agent_context() const override { return context; }
    base::CancellationToken child_cancellation_token() const override { return token.child(); }
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return input; }
    boost::asio::awaitable<std::expected<chat::SharedChatContextEntity, chat::ChatServiceError>> new_turn_in_stream(
        chat::NewTurnInStreamArgs args) override {
        (void)args;
        // Counts the call and reports success with a default-constructed entity, so tests can
        // check that a turn was opened but get no usable new entity from it.
        ++new_turns;
        co_return chat::SharedChatContextEntity();
    }
};

// An agent store in memory. `fetched` keeps the ids in the order they were asked for, repeats
// included, which lets a test check both the order and the number of lookups.
class Agents final : public agent::AgentService {
public:
    std::map<std::string, agent::Agent> known;
    std::vector<std::string> fetched;
    boost::asio::awaitable<std::expected<agent::Agent, agent::CustomAgentError>> get_agent_by_id(
        chat::AgentContext, std::string agent_id) override {
        // Recorded before the lookup, so ids that are not found show up as well.
        fetched.push_back(agent_id);
        auto found = known.find(agent_id);
        if (found == known.end()) co_return std::unexpected(agent::agent_not_found(agent_id));
        co_return found->second;
    }
    void add(std::string id, AgentType type, std::vector<std::string> members) {
        agent::Agent a;
        a.agent_id = id;
        a.name = id;
        a.type = type;
        a.members = std::move(members);
        // The id serves as the key here, which is why it was copied into the record above. Adding
        // the same id again replaces the earlier record.
        known[id] = std::move(a);
    }
};

inline std::shared_ptr<SimplePlanServiceImpl> service_for(const std::string& url, std::shared_ptr<agent::AgentService> agents = nullptr) {
    SimplePlanServiceHooks hooks;
    // The URL is captured by value because the hook lives on in the service after this function
    // returns. The context is ignored, so all clients go to the one mock server.
    hooks.client = [url](const chat::AgentContext&) { return agent_client(url); };
    return std::make_shared<SimplePlanServiceImpl>(std::move(agents), nullptr, std::move(hooks));
}

// The service may be null for tests that need the task merely as a holder of state, such as its
// MCP servers.
inline SharedTaskEntity task_for(std::shared_ptr<SimplePlanService> service) {
    TaskEntity::Ids ids;
    ids.task_id = "task-1";
    ids.chat_session_id = "s1";
    ids.user_message_id = "u1";
    ids.message_id = "m1";
    ids.agent_run_id = "run-root";
    return std::make_shared<TaskEntity>(std::move(ids), std::move(service), base::task_runtime().executor());
}

inline PlanContext plan_context_for(const std::shared_ptr<Entity>& entity, model::CustomModel model = {}) {
    PlanContext p;
    p.task_id = "task-1";
    p.chat_session_id = "s1";
    p.user_message_id = "u1";
    p.chat_context_entity = entity;
    // A copy taken now: later changes to entity->context do not reach this plan context.
    p.agent_context = std::make_shared<const chat::AgentContext>(entity->context);
    p.current_model_info = std::make_shared<const model::CustomModel>(std::move(model));
    return p;
}

// A Boost.JSON object iterates in insertion order, so this gives the keys in the order they were
// written.
inline std::vector<std::string> keys_of(const bj::object& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o) out.emplace_back(k);
    return out;
}

}  // namespace
}  // namespace corvo::plan
