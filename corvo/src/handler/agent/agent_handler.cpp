/*
 * Answers agent requests: handle finds the request's method in a table, runs its coroutine and
 * sends the outcome as an error, an empty success or data. A method typically validates the
 * request data into a record, calls the agent service or the team gateway, and folds the result
 * into an Answer. The methods send nothing themselves; they only return, and handle does the
 * sending. They share no state beyond the Call, whose references point into handle's own coroutine
 * frame or at objects it keeps for the run.
 */
#include "handler/agent/agent_handler.hpp"

#include "domain/adapter/team_agent_gateway.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/records/agent/custom_agent_requests.hpp"
#include "handler/agent_request_rules.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

#include "corvo/base/log.hpp"

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace corvo::handler::detail_agent_handler {

// limit and page echo what the request carried, absent values included, while agents and total
// come from the service.
struct GetAgentListRes {
    std::vector<agent::Agent> agents;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> page;
    std::uint64_t total = 0;
};
CORVO_JSON_RECORD(GetAgentListRes, (), (agents, limit, page, total))
constexpr json::RecordOptions corvo_json_options(const GetAgentListRes*) { return {.null_for_absent = true}; }

struct GetAllSubAgentsRes {
    std::vector<agent::Agent> agents;
};
CORVO_JSON_RECORD(GetAllSubAgentsRes, (), (agents))

struct CreateOrPolishAgentViaLLMResponse {
    std::string name;
    std::string prompt;
    std::optional<std::string> sub_agent_unique_name;
    std::optional<std::string> sub_agent_description;
};
CORVO_JSON_RECORD(CreateOrPolishAgentViaLLMResponse, (), (name, prompt, sub_agent_unique_name, sub_agent_description))
constexpr json::RecordOptions corvo_json_options(const CreateOrPolishAgentViaLLMResponse*) {
    return {.null_for_absent = true};
}

namespace asio = boost::asio;

// What a method answers: its data (null: the plain success), or the status of its failure.
using Answer = std::expected<bj::value, ErrorResponse>;

// Holds references only, so it is valid just as long as the handle coroutine that built it. A
// method may use it across its own co_awaits, because handle waits for it, but must not pass it to
// work that outlives the method.
struct Call {
    const Request& request;
    const chat::AgentContext& context;
    BaseHandler& base;
    agent::AgentService& agents;
};

// Folds a service result into an Answer. A void success becomes JSON null, which handle sends as
// an empty success; a value that encodes to null would be sent the same way.
template <class T>
Answer answer_of(std::expected<T, agent::CustomAgentError> r) {
    if (!r) return std::unexpected(agent_error_to_status(r.error()));
    if constexpr (std::is_void_v<T>) {
        return bj::value(nullptr);
    } else {
        return json::encode(*r);
    }
}

// Text for the log line in update: abc gives Some("abc") and no value gives None. Quotes inside
// the value are not escaped.
std::string debug_optional(const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : std::string("None");
}

// Shared by create and update. The record is taken by value so that its fields can be moved out,
// and the user id comes from the context, never from the request.
agent::CreateOrUpdateAgentArgs upsert_args(agent::CreateOrUpdateAgentReq r, const chat::AgentContext& context,
                                           agent_v3::AgentType type) {
    agent::CreateOrUpdateAgentArgs a;
    a.user_id = context.user_info.user_id;
    a.name = std::move(r.name);
    a.prompt = std::move(r.prompt);
    // An absent description and an empty one are the same from here on.
    a.description = r.description.value_or("");
    a.built_in_tool_list = std::move(r.built_in_tool_list.items);
    a.mcp_list = std::move(r.mcp_list);
    a.unique_name = std::move(r.unique_name);
    a.agent_id = std::move(r.agent_id);
    a.avatar_id = std::move(r.avatar_id);
    a.parent_agent_id = std::move(r.parent_agent_id);
    // Without members in the request, a.members keeps its default instead of being assigned.
    if (r.members) a.members = std::move(r.members->ids);
    a.can_be_sub_agent = r.can_be_sub_agent;
    a.type = type;
    // The presence of enterprise_install alone sets both flags. The tenant is resolved from the
    // context and may still be absent, so the flags do not imply a tenant id.
    if (r.enterprise_install) {
        a.is_enterprise = a.auto_install_enterprise = true;
        a.enterprise_agent_id = std::move(r.enterprise_install->enterprise_agent_id);
        a.enterprise_user_id = std::move(r.enterprise_install->enterprise_user_id);
        a.enterprise_version = r.enterprise_install->enterprise_version;
        a.enterprise_tenant_id = resolve_tenant_id(context);
    }
    return a;
}

asio::awaitable<Answer> create(Call c) {
    auto r = validate_dto<agent::CreateOrUpdateAgentReq>(c.request.data);
    // The error is already an ErrorResponse and is passed on unconverted, before any service is
    // called; the other validating methods do the same.
    if (!r) co_return std::unexpected(std::move(r.error()));
    // A request without a type creates a custom agent. The type is read here, before the record is
    // moved into upsert_args.
    const auto type = r->type.value_or(agent_v3::AgentType::custom);
    co_return answer_of(co_await c.agents.create(upsert_args(std::move(*r), c.context, type)));
}

asio::awaitable<Answer> update(Call c) {
    auto r = validate_dto<agent::CreateOrUpdateAgentReq>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Logged before the call below, which moves the fields out of the record.
    CORVO_LOG_INFO("[EnterpriseAgent][Handler] update agent: name={}, agent_id={}, enterprise_install={}", r->name,
                   debug_optional(r->agent_id), json::debug_form(r->enterprise_install));
    // The type passed is custom whatever the request's own type field holds, unlike in create.
    co_return answer_of(co_await c.agents.update(upsert_args(std::move(*r), c.context, agent_v3::AgentType::custom)));
}

// An enterprise agent leaves the team catalogue too; a failed lookup is a plain delete.
asio::awaitable<Answer> delete_agent(Call c) {
    auto r = validate_dto<agent::DeleteAgentReq>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // agent_id is passed without a move, since the delete that follows needs it again.
    auto found = co_await c.agents.get_agent_by_id(c.context, r->agent_id);
    if (found && found->is_enterprise) co_return answer_of(co_await c.agents.enterprise_delete(c.context, r->agent_id));
    co_return answer_of(co_await c.agents.delete_agent(c.context, r->agent_id));
}

asio::awaitable<Answer> get_agents(Call c) {
    auto r = validate_dto<agent::GetAgentListReq>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto listed = co_await c.agents.list(c.context, r->page, r->limit);
    if (!listed) co_return std::unexpected(agent_error_to_status(listed.error()));
    // The initialisers follow the field order, limit before page, while list takes page first.
    // Both are of one type, so swapping them would still compile.
    co_return json::encode(GetAgentListRes{std::move(listed->agents), r->limit, r->page, listed->total});
}

asio::awaitable<Answer> enterprise_publish(Call c) {
    auto r = validate_dto<agent::EnterprisePublishReq>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return answer_of(co_await c.agents.enterprise_publish(c.context, std::move(*r)));
}

asio::awaitable<Answer> remove_mcp_server(Call c) {
    auto r = validate_dto<agent::RemoveMcpServerReq>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return answer_of(co_await c.agents.remove_mcp_server(c.context, std::move(r->mcp_server_ids)));
}

asio::awaitable<Answer> update_mcp_agent_relations(Call c) {
    auto r = validate_dto<agent::UpdateMcpAgentRelationsReq>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return answer_of(co_await c.agents.update_mcp_agent_relations(
        c.context, std::move(r->mcp_server_id), std::move(r->agent_ids), std::move(r->all_agent_ids)));
}

asio::awaitable<Answer> update_agent_mcp_servers(Call c) {
    auto r = validate_dto<agent::UpdateAgentMcpServersReq>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return answer_of(
        co_await c.agents.update_agent_mcp_servers(c.context, std::move(r->agent_id), std::move(r->mcp_servers)));
}

// The counterpart of answer_of for gateway calls, whose errors are HTTP request errors with their
// own mapping to a status. It has no void case, so T must be encodable.
template <class T>
Answer gateway_answer(std::expected<T, http::HTTPRequestError> r) {
    if (!r) return std::unexpected(request_error_to_status(std::move(r.error())));
    return json::encode(*r);
}

asio::awaitable<Answer> team_agent_list(Call c) {
    auto r = validate_dto<agent::TeamAgentListReq>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    adapter::TeamAgentListRequest call;
    call.page_index = r->page_index;
    call.page_size = r->page_size;
    // Looked up only after validation, so malformed data is answered without touching the gateway.
    auto gateway = c.base.service<adapter::TeamAgentGateway>();
    co_return gateway_answer(co_await gateway->team_agent_list(c.context, std::move(call)));
}

asio::awaitable<Answer> team_agent_details(Call c) {
    auto r = validate_dto<agent::TeamAgentDetailsReq>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    adapter::TeamAgentDetailsRequest call;
    call.agent_ids = std::move(r->agent_ids);
    auto gateway = c.base.service<adapter::TeamAgentGateway>();
    co_return gateway_answer(co_await gateway->team_agent_details(c.context, std::move(call)));
}

asio::awaitable<Answer> update_sub_agent_relation(Call c) {
    auto r = validate_dto<agent::UpdateSubAgentRelationReq>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The match is exact: "add" and "remove" are accepted, while "Add" falls through to the error
    // at the end.
    if (r->type == "add")
        co_return answer_of(
            co_await c.agents.add_relation(c.context, std::move(r->parent_agent_id), std::move(r->agent_id)));
    if (r->type == "remove")
        co_return answer_of(
            co_await c.agents.remove_relation(c.context, std::move(r->parent_agent_id), std::move(r->agent_id)));
    // r->type is still intact here, because the branches above move only the two ids. The code is
    // the one handle uses for an unknown method.
    co_return std::unexpected(new_status(1010003, "invalid relation type: " + r->type));
}

// The request's data is not read.
asio::awaitable<Answer> get_all_sub_agents(Call c) {
    auto subs = co_await c.agents.get_all_sub_agents(c.context);
    // answer_of is not used because the list must be wrapped in a record, giving an object with an
    // agents field instead of a bare array.
    if (!subs) co_return std::unexpected(agent_error_to_status(subs.error()));
    co_return json::encode(GetAllSubAgentsRes{std::move(*subs)});
}

asio::awaitable<Answer> create_or_polish_agent_via_llm(Call c) {
    auto r = validate_dto<agent::CreateOrPolishAgentViaLLMRequest>(c.request.data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto written = co_await c.agents.create_or_polish_agent_via_llm(c.context, std::move(*r));
    if (!written) co_return std::unexpected(agent_error_to_status(written.error()));
    // Maps the service's names to the response's by position: agent_name to name, system_prompt to
    // prompt, identifier to sub_agent_unique_name, when_to_use to sub_agent_description.
    // Reordering the struct's fields would silently mix up the texts.
    co_return json::encode(CreateOrPolishAgentViaLLMResponse{std::move(written->agent_name),
                                                             std::move(written->system_prompt),
                                                             std::move(written->identifier),
                                                             std::move(written->when_to_use)});
}

// A plain function pointer suffices, since everything a method needs arrives in its Call; this
// also lets the table be constexpr.
struct Method {
    std::string_view name;
    asio::awaitable<Answer> (*run)(Call);
};

// The names are the strings requests carry, so renaming a function leaves clients unaffected but
// editing a string does not. A new method needs an entry here to be reachable from handle.
constexpr Method methods[] = {
    {"create", &create},
    {"delete", &delete_agent},
    {"get_agents", &get_agents},
    {"update", &update},
    {"enterprise_publish", &enterprise_publish},
    {"remove_mcp_server", &remove_mcp_server},
    {"update_mcp_agent_relations", &update_mcp_agent_relations},
    {"update_agent_mcp_servers", &update_agent_mcp_servers},
    {"team_agent_list", &team_agent_list},
    {"team_agent_details", &team_agent_details},
    {"update_sub_agent_relation", &update_sub_agent_relation},
    {"get_all_sub_agents", &get_all_sub_agents},
    {"create_or_polish_agent_via_llm", &create_or_polish_agent_via_llm},
};

}  // namespace corvo::handler::detail_agent_handler

namespace corvo::handler {

// The user's own tenant id wins; common_params is the fallback. An empty user tenant id with
// {"tenant_id": "t1"} in common_params gives t1, whereas the number 7 or an empty string there
// gives nothing.
std::optional<std::string> resolve_tenant_id(const chat::AgentContext& context) {
    if (const auto& t = context.user_info.tenant_id; t && !t->empty()) return *t;
    if (context.common_params)
        if (const auto* v = context.common_params->if_contains("tenant_id"); v && v->is_string() && !v->get_string().empty())
            return std::string(v->get_string());
    return std::nullopt;
}

// The request and both shared pointers are taken by value, so the coroutine frame keeps them alive
// across every suspension. base and context must not be null, as both are dereferenced without a
// check.
boost::asio::awaitable<void> AgentHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                      std::shared_ptr<const chat::AgentContext> context,
                                                      base::CancellationToken) {
    namespace d = detail_agent_handler;
    CORVO_LOG_DEBUG("[AgentHandler] message incomming {}", json::debug_form(request));
    const d::Method* method = find_method(d::methods, request.method);
    // Checked before the service lookup, so an unknown method is answered without needing an
    // AgentService.
    if (!method) {
        CORVO_LOG_ERROR("[AgentHandler] unknown method: {}", request.method);
        (void)co_await base->send_error(new_status(1010003, "unknown method " + request.method));
        co_return;
    }
    auto agents = base->service<agent::AgentService>();
    // Binds to the frame's own request and to the pointed-to objects; nothing is copied.
    d::Call call{request, *context, *base, *agents};
    auto answer = co_await method->run(call);
    // The error must be ruled out first, since the null test below reads the value.
    if (!answer) {
        (void)co_await base->send_error(std::move(answer.error()));
        co_return;
    }
    // Null is how a method reports success without data, as answer_of does for a void result.
    if (answer->is_null()) {
        (void)co_await base->send_empty_success();
        co_return;
    }
    (void)co_await base->send_success(std::move(*answer));
}

}  // namespace corvo::handler
