// The fixture's out-of-line parts: the fakes' coroutines, the plan service, task and plan context
// of a test, and the server's answers.
#include "cloud_entry_fixture.hpp"

#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

namespace corvo::plan::cloud_entry_test {

boost::asio::awaitable<std::optional<chat::WorkspaceItems>> Entity::take_ckg_retrieve_result() {
    // std::exchange empties the member as it hands the value out. A plain move would leave the
    // optional engaged, and a second taker would get a moved-from value instead of none.
    co_return std::exchange(chat_workspace, std::nullopt);
}
boost::asio::awaitable<void> Entity::append_references(std::vector<context::ContextResolverReference> references) {
    appended.push_back(std::move(references));
    co_return;
}

boost::asio::awaitable<std::expected<agent::Agent, agent::CustomAgentError>> Agents::get_agent_by_id(
    chat::AgentContext, std::string agent_id) {
    // Recorded before the check of known, so failed lookups show up in fetched too.
    fetched.push_back(agent_id);
    if (!known) co_return std::unexpected(agent::agent_not_found(agent_id));
    agent::Agent a;
    a.agent_id = agent_id;
    co_return a;
}

boost::asio::awaitable<ckg::SnippetRetrieval> Ckg::retrieve_relevant_snippets(chat::AgentContext,
                                                                             ckg::SnippetRetrievalParams params) {
    // The answer is copied out and not consumed, so repeated calls all get the same one.
    asked.push_back(std::move(params));
    co_return answer;
}

std::shared_ptr<SimplePlanServiceImpl> service_for(const std::string& url, SimplePlanServiceHooks hooks,
                                                   std::shared_ptr<agent::AgentService> agents) {
    // Replaces any client the caller put in the hooks. The url is captured by value because the
    // hook outlives the caller's string.
    hooks.client = [url](const chat::AgentContext&) { return agent_client(url); };
    return std::make_shared<SimplePlanServiceImpl>(std::move(agents), nullptr, std::move(hooks));
}

SharedTaskEntity task_for(std::shared_ptr<SimplePlanService> service) {
    // The ids are fixed and match those in plan_context_for, so the task and the plan context
    // describe the same turn.
    TaskEntity::Ids ids;
    ids.task_id = "task-1";
    ids.chat_session_id = "s1";
    ids.user_message_id = "u1";
    ids.message_id = "m1";
    return std::make_shared<TaskEntity>(std::move(ids), std::move(service), base::task_runtime().executor());
}

PlanContext plan_context_for(const std::shared_ptr<Entity>& entity) {
    PlanContext p;
    p.task_id = "task-1";
    p.chat_session_id = "s1";
    p.user_message_id = "u1";
    p.chat_context_entity = entity;
    // Must come before the copy below: agent_context is a snapshot, and later changes to
    // entity->context do not reach the plan.
    entity->context.user_info.user_id = "u-1";
    p.agent_context = std::make_shared<const chat::AgentContext>(entity->context);
    p.current_model_info = std::make_shared<const model::CustomModel>();
    return p;
}

// Matches the whole target, so ".../resources/" does not count a request to ".../resources/v1".
std::vector<http_test::RecordedRequest> requests_to(const MockBackend& backend, std::string_view target) {
    std::vector<http_test::RecordedRequest> out;
    for (auto& r : backend.requests())
        if (r.target == target) out.push_back(r);
    return out;
}

void serve(MockBackend& backend, std::optional<std::string> status_body) {
    // Captured by value, since the backend calls the route after serve has returned.
    backend.route([status_body](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target == status_target) {
            if (!status_body) return http_test::json_reply(500, R"({"code":5,"message":"busy"})");
            return http_test::json_reply(200, *status_body);
        }
        return http_test::sse({completion});
    });
}

}  // namespace corvo::plan::cloud_entry_test
