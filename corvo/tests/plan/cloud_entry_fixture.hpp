/*
 * Supplies what a test needs to run the plan service against a mock backend: fakes whose public
 * members the test sets beforehand and reads afterwards, and functions that build the service, the
 * task and the plan context. A test routes the backend, builds a service from its url, and passes
 * in an entity together with the plan context made from it. What the service sent is then read
 * back from the backend by path. The entity's agent context has to be filled in before the plan
 * context is made, because that step copies it.
 */
#pragma once
// The cloud task's entry against the mock agent server: the chat's entity and agent provider, the
// agent and code graph services, the plan service and task of a test, and the server's answers.

#include "domain/agent/agent_provider.hpp"
#include "../http/mock_backend.hpp"
#include "../http/agent_server_client.hpp"
#include "../http/support.hpp"
#include "support/chat_context_fake.hpp"

#include "domain/agent/agent_service.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "infrastructure/http/client.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::plan::cloud_entry_test {

namespace bj = boost::json;
using agent_v3::AgentType;
using http_test::MockBackend;
using http_test::run;
using namespace std::chrono_literals;

using http_test::agent_client;
using http_test::completion;
using http_test::sse_event;
// serve answers this path apart from the others, and tests count its requests to see whether the
// resume status was asked for.
inline constexpr std::string_view status_target = "/api/agent/v3/get_resume_agent_task_status";
// One request here stands for one run of the task body, so two active runs on resume show as two
// requests.
inline constexpr std::string_view create_target = "/api/agent/v3/create_agent_task";


// The agent of that id and kind; a built-in id brings the catalogue's record (its members).
inline std::shared_ptr<agent::AgentProvider> cloud_entry_provider(std::string id = "agent-7", AgentType type = AgentType::custom) {
    agent::Agent record;
    // The catalogue record has to be copied first: the lines below then overwrite its type, name
    // and id, and its other members stay.
    if (const auto* builtin = agent::find_builtin_agent(id)) record = builtin->agent;
    record.type = type;
    record.name = "mine";
    // The id is moved only here, after the catalogue lookup has read it.
    record.agent_id = std::move(id);
    return agent::provider_of_record(std::move(record), nullptr);
}

// A chat entity whose getters hand out its public members, so a test shapes the turn by assigning
// to them.
class Entity final : public testing::ChatContextEntityFake {
public:
    AgentType type = AgentType::chat;
    chat::AgentContext context;
    base::CancellationToken token;
    // Allocated from the start, so a test can set resume_request through it directly.
    std::shared_ptr<agent_v3::GenTaskContext> input = std::make_shared<agent_v3::GenTaskContext>();
    std::vector<chat::ContentPart> request_parts;
    bool in_plan = true;
    std::optional<chat::WorkspaceItems> chat_workspace;
    // One inner vector per append_references call, which keeps the batches and their order
    // visible.
    std::vector<std::vector<context::ContextResolverReference>> appended;
    // Its config_source decides about the relay: with 1 the relay hook is not called, with 2 it is
    // called once.
    chat::SharedCustomModel own_model;

    const std::vector<chat::ContentPart>& original_request() const override { return request_parts; }
    AgentType agent_type() const override { return type; }
    // Independent of type: the default provider is a custom agent while type says chat, so a test
    // that needs them to agree sets both.
    std::shared_ptr<agent::AgentProvider> provider = cloud_entry_provider();
    std::shared_ptr<agent::AgentProvider> agent_provider() const override { return provider; }
    const chat::AgentContext& agent_context() const override { return context; }
    base::CancellationToken child_cancellation_token() const override { return token.child(); }
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return input; }
    chat::SharedCustomModel get_model_info() const override { return own_model; }
    bool retrieve_workspace_in_plan() const override { return in_plan; }
    // The chat service's retrieval goes to the first taker only.
    boost::asio::awaitable<std::optional<chat::WorkspaceItems>> take_ckg_retrieve_result() override;
    boost::asio::awaitable<void> append_references(std::vector<context::ContextResolverReference> references) override;
};

// Answers with an agent that carries only the requested id, or with "not found" once known is
// false.
class Agents final : public agent::AgentService {
public:
    bool known = true;
    std::vector<std::string> fetched;
    boost::asio::awaitable<std::expected<agent::Agent, agent::CustomAgentError>> get_agent_by_id(
        chat::AgentContext, std::string agent_id) override;
};

class Ckg final : public ckg::CKGService {
public:
    std::vector<ckg::SnippetRetrievalParams> asked;
    ckg::SnippetRetrieval answer;
    boost::asio::awaitable<ckg::SnippetRetrieval> retrieve_relevant_snippets(chat::AgentContext,
                                                                           ckg::SnippetRetrievalParams params) override;
};

// The client hook is always set to one for this url; the other hooks are kept as passed.
std::shared_ptr<SimplePlanServiceImpl> service_for(const std::string& url, SimplePlanServiceHooks hooks = {},
                                                   std::shared_ptr<agent::AgentService> agents = nullptr);

SharedTaskEntity task_for(std::shared_ptr<SimplePlanService> service);

PlanContext plan_context_for(const std::shared_ptr<Entity>& entity);

std::vector<http_test::RecordedRequest> requests_to(const MockBackend& backend, std::string_view target);

// Answers the status path with `status_body` (none: status 500) and every turn start with a
// completed turn.
void serve(MockBackend& backend, std::optional<std::string> status_body);

// Sets an environment variable for the enclosing scope, or unsets it when value is null. The
// destructor unsets it whatever it held before. Only the pointer to the name is kept, so the
// string must outlive the object.
struct EnvSwitch {
    const char* name;
    EnvSwitch(const char* n, const char* value) : name(n) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvSwitch() { ::unsetenv(name); }
};

}  // namespace corvo::plan::cloud_entry_test
