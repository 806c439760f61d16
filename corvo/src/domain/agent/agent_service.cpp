/*
 * Manages custom agents for a user: it checks requests, keeps agents and their links in the agent
 * store, mirrors enterprise agents to the team catalogue through the gateway, and asks a model to
 * draft an agent. The base class supplies failing defaults, and the implementation works over a
 * repository, a model service, a model catalogue and a gateway. Create and update share one
 * validation step, then write the agent and its parent link in a single store call. Store failures
 * are turned into the service's own error type on the way out. Deleting or publishing an
 * enterprise agent calls the gateway first and touches the local store only after that succeeds.
 */
#include "domain/agent/agent_service.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/common/repository_error.hpp"
#include "domain/model/default_model.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/prompt_assembly.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/records/model/vond_templates.hpp"
#include "infrastructure/util/object_id.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace corvo::agent {

CORVO_JSON_RECORD(CreateOrPolishAgentViaLLMDto, (), (agent_name, system_prompt, identifier, when_to_use))
constexpr json::RecordOptions corvo_json_options(const CreateOrPolishAgentViaLLMDto*) {
    // Maps the snake_case fields to the camelCase keys the model is to write, so agent_name is
    // read from "agentName" and when_to_use from "whenToUse".
    return {.naming = json::Naming::camel_case};
}

namespace {

// The result shape of the service coroutines: awaiting one yields either a value or a
// CustomAgentError, so failures travel as values.
template <class T>
using AgentCall = boost::asio::awaitable<std::expected<T, CustomAgentError>>;

// The one error for a missing store, shared by the base class defaults and by the implementation
// when it was built without a repository.
CustomAgentError unavailable() { return CustomAgentError::system("custom agent store is not available"); }

// Turns a store result into a service result by wrapping its error as an infrastructure error. The
// result is taken by value so that both the value and the error can be moved out of it.
template <class T>
std::expected<T, CustomAgentError> from_repo(common::RepoResult<T> r) {
    if (!r) return std::unexpected(CustomAgentError::infra(std::move(r.error())));
    // A void result holds nothing to move out, so success has to be built separately; the other
    // branch would not compile for void.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// Wall-clock time in whole seconds since the epoch, the unit of created_at and updated_at.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Makes an absent value distinguishable from an empty one in a log line: a missing id prints None,
// an empty one prints Some("").
std::string debug_optional(const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : std::string("None");
}

// The first page position (P - 1) x limit, P counted from 1 (0 read as 1); nothing when it does not
// fit in 64 bits.
std::optional<std::uint64_t> page_start(std::uint64_t page, std::uint64_t limit) {
    // Page 0 is raised to 1 before the subtraction, as p - 1 on an unsigned 0 would wrap to the
    // largest value. Page 3 with limit 20 gives 40.
    const std::uint64_t p = std::max<std::uint64_t>(page, 1);
    // Tests by division before multiplying, since an unsigned product would wrap silently. With
    // limit 2, the largest p - 1 that fits is 2^63 - 1. A limit of 0 skips the test, which would
    // divide by zero, and gives position 0.
    if (limit != 0 && p - 1 > std::numeric_limits<std::uint64_t>::max() / limit) return std::nullopt;
    return (p - 1) * limit;
}

}  // namespace

// Takes the args by value and empties them field by field, so a caller that still needs them must
// pass a copy, as create does.
Agent new_agent_entity(CreateOrUpdateAgentArgs args) {
    Agent a;
    a.agent_id = args.agent_id ? std::move(*args.agent_id) : "custom_" + util::new_object_id();
    a.user_id = std::move(args.user_id);
    a.name = std::move(args.name);
    // The record stores a plain string, so an absent unique name becomes the empty string, which
    // validate treats as no name at all.
    a.unique_name = args.unique_name.value_or("");
    a.prompt = std::move(args.prompt);
    a.type = args.type;
    a.description = std::move(args.description);
    a.built_in_tool_list = std::move(args.built_in_tool_list);
    a.mcp_list = std::move(args.mcp_list);
    a.avatar_id = std::move(args.avatar_id);
    // One clock read feeds both fields, so a fresh record has equal times.
    a.created_at = a.updated_at = now_seconds();
    if (args.members) a.members = std::move(*args.members);
    a.can_be_sub_agent = args.can_be_sub_agent;
    // An install marks the agent as enterprise whatever is_enterprise says, and only this branch
    // copies the enterprise ids and version.
    if (args.auto_install_enterprise) {
        a.is_enterprise = true;
        a.enterprise_agent_id = std::move(args.enterprise_agent_id);
        a.enterprise_tenant_id = std::move(args.enterprise_tenant_id);
        a.enterprise_version = args.enterprise_version;
        // Falls back to the calling user as the enterprise admin. It reads a.user_id because
        // args.user_id was moved from above. The update and delete checks later compare against
        // this field.
        a.enterprise_user_id = args.enterprise_user_id ? std::move(args.enterprise_user_id) : a.user_id;
    } else {
        a.is_enterprise = args.is_enterprise;
    }
    return a;
}

CustomAgentError agent_not_found(const std::string& agent_id) {
    return CustomAgentError::infra(common::not_found_error("AgentID not found", agent_id));
}

std::string unique_name_not_found(std::string_view unique_name) {
    return "agent not found: unique_name=" + std::string(unique_name);
}

// Fakes of the turns implement the lookups only; the other operations fail.
AgentCall<Agent> AgentService::create(CreateOrUpdateAgentArgs) { co_return std::unexpected(unavailable()); }
AgentCall<Agent> AgentService::update(CreateOrUpdateAgentArgs) { co_return std::unexpected(unavailable()); }
AgentCall<void> AgentService::delete_agent(chat::AgentContext, std::string) { co_return std::unexpected(unavailable()); }
AgentCall<void> AgentService::enterprise_delete(chat::AgentContext, std::string) {
    co_return std::unexpected(unavailable());
}
AgentCall<adapter::BackendTeamAgentCreateResponse> AgentService::enterprise_publish(chat::AgentContext,
                                                                                EnterprisePublishReq) {
    co_return std::unexpected(unavailable());
}
AgentCall<AgentList> AgentService::list(chat::AgentContext, std::optional<std::uint64_t>, std::optional<std::uint64_t>) {
    co_return std::unexpected(unavailable());
}
AgentCall<void> AgentService::remove_mcp_server(chat::AgentContext, std::vector<std::string>) {
    co_return std::unexpected(unavailable());
}
AgentCall<void> AgentService::update_mcp_agent_relations(chat::AgentContext, std::string, std::vector<std::string>,
                                                      std::vector<std::string>) {
    co_return std::unexpected(unavailable());
}
AgentCall<void> AgentService::update_agent_mcp_servers(chat::AgentContext, std::string, std::vector<MCPServer>) {
    co_return std::unexpected(unavailable());
}
AgentCall<void> AgentService::add_relation(chat::AgentContext, std::string, std::string) {
    co_return std::unexpected(unavailable());
}
AgentCall<void> AgentService::remove_relation(chat::AgentContext, std::string, std::string) {
    co_return std::unexpected(unavailable());
}
AgentCall<std::vector<Agent>> AgentService::get_all_sub_agents(chat::AgentContext) {
    co_return std::unexpected(unavailable());
}
AgentCall<CreateOrPolishAgentViaLLMDto> AgentService::create_or_polish_agent_via_llm(chat::AgentContext,
                                                                                 CreateOrPolishAgentViaLLMRequest) {
    co_return std::unexpected(unavailable());
}
// Differs from the other defaults: it reports that no agent matches instead of failing, so a
// lookup against a fake goes on as for an unknown name.
AgentCall<std::optional<std::string>> AgentService::get_by_unique_name(std::string) {
    co_return std::optional<std::string>();
}

// Each pointer may be null. A null repository or model service is tested for in the methods that
// use it, and a null model manager means default model settings and built-in prompts.
AgentServiceImpl::AgentServiceImpl(std::shared_ptr<AgentRepository> repository,
                                   std::shared_ptr<model::ModelService> models,
                                   std::shared_ptr<base::AsyncRwLock<model::ModelManager>> model_manager,
                                   adapter::GatewayCalls gateway)
    : repository_(std::move(repository)),
      models_(std::move(models)),
      model_manager_(std::move(model_manager)),
      gateway_(std::move(gateway)) {}

// Stops at the first failing check and writes nothing. The caller must have tested repository_ and
// must keep args alive until the await ends, as they are held by reference across suspensions;
// create and update own them in their coroutine frames.
AgentCall<void> AgentServiceImpl::validate(const CreateOrUpdateAgentArgs& args) {
    // An empty unique name counts as none and skips the check, so any number of agents can go
    // without one.
    if (args.unique_name && !args.unique_name->empty()) {
        auto taken = from_repo(co_await repository_->unique_name_exists(args.user_id, *args.unique_name, args.agent_id));
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        if (*taken) co_return std::unexpected(CustomAgentError::unique_name_duplicate(*args.unique_name));
    }
    // A parent id matters only for an agent that can be a sub-agent; otherwise it is neither
    // checked here nor linked by create or update.
    if (args.can_be_sub_agent && args.parent_agent_id) {
        auto found = from_repo(co_await repository_->agent_exists(args.user_id, *args.parent_agent_id));
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found) co_return std::unexpected(CustomAgentError::member_agent_not_found(*args.parent_agent_id));
    }
    if (args.members)
        for (const auto& member : *args.members) {
            // One store call per member, in list order; the first unknown id is the one named in
            // the error. An empty list passes.
            auto found = from_repo(co_await repository_->agent_exists(args.user_id, member));
            if (!found) co_return std::unexpected(std::move(found.error()));
            if (!*found) co_return std::unexpected(CustomAgentError::member_agent_not_found(member));
        }
    co_return std::expected<void, CustomAgentError>{};
}

AgentCall<Agent> AgentServiceImpl::create(CreateOrUpdateAgentArgs args) {
    base::Span span("create");
    if (!repository_) co_return std::unexpected(unavailable());
    if (auto valid = co_await validate(args); !valid) co_return std::unexpected(std::move(valid.error()));
    // Passes a copy, because args.parent_agent_id and args.name are still read below.
    Agent agent = new_agent_entity(args);
    // The parent's link to the new agent is written with it, in one transaction.
    ParentLink parent;
    if (agent.can_be_sub_agent && args.parent_agent_id)
        parent = {ParentLink::Change::add, *args.parent_agent_id};
    auto stored = co_await repository_->create(agent, std::move(parent));
    if (!stored) {
        // The name check in validate and this write are separate steps, so another write can come
        // between them and the store's constraint has the last word. It is recognised by the error
        // text, so a store that words it differently would fall through to the infrastructure
        // error.
        if (stored.error().text().find("UNIQUE constraint") != std::string::npos)
            co_return std::unexpected(CustomAgentError::name_duplicate(std::move(args.name)));
        co_return std::unexpected(CustomAgentError::infra(std::move(stored.error())));
    }
    co_return agent;
}

AgentCall<Agent> AgentServiceImpl::update(CreateOrUpdateAgentArgs args) {
    base::Span span("update");
    if (!repository_) co_return std::unexpected(unavailable());
    if (auto valid = co_await validate(args); !valid) co_return std::unexpected(std::move(valid.error()));
    // Create can do without an id but update cannot. This runs after validate, so a taken unique
    // name or an unknown member is reported before a missing id.
    if (!args.agent_id || args.agent_id->empty()) co_return std::unexpected(CustomAgentError::member_agent_not_found(""));
    // The stored record is the base for the edit, so fields not assigned below, such as created_at
    // and type, keep their stored values.
    auto read = from_repo(co_await repository_->get_agent_by_id(args.user_id, *args.agent_id));
    if (!read) co_return std::unexpected(std::move(read.error()));
    Agent agent = std::move(*read);
    CORVO_LOG_INFO(
        "[EnterpriseAgent][Service] update permission check: agent.is_enterprise={}, "
        "args.auto_install_enterprise={}, agent.enterprise_user_id={}, args.user_id={}",
        agent.is_enterprise, args.auto_install_enterprise, debug_optional(agent.enterprise_user_id), args.user_id);
    // Blocks an ordinary edit of an enterprise agent by someone other than its recorded admin.
    // Stored admin "u1" with caller "u2" is refused; the same call passes when it is an install or
    // when no admin is recorded.
    if (agent.is_enterprise && !args.auto_install_enterprise && agent.enterprise_user_id &&
        *agent.enterprise_user_id != args.user_id)
        co_return std::unexpected(
            CustomAgentError::system("Only the enterprise admin who created this agent can update it"));

    // Must be read before can_be_sub_agent is overwritten below, because the parent link depends
    // on the change from old to new.
    const bool was_sub_agent = agent.can_be_sub_agent;
    // These fields are replaced outright, so an absent avatar_id replaces the stored one too.
    // Unique name and members change only when given: an absent members list keeps the stored
    // members, while an empty one clears them.
    agent.name = args.name;
    agent.prompt = args.prompt;
    agent.description = args.description;
    agent.built_in_tool_list = args.built_in_tool_list;
    agent.mcp_list = args.mcp_list;
    agent.avatar_id = args.avatar_id;
    agent.can_be_sub_agent = args.can_be_sub_agent;
    if (args.unique_name) agent.unique_name = *args.unique_name;
    if (args.members) agent.members = *args.members;
    // Catalogue marks move only when an install names its catalogue agent. The admin falls back to
    // the caller, and an absent version keeps the stored one.
    if (args.auto_install_enterprise && args.enterprise_agent_id) {
        agent.enterprise_agent_id = args.enterprise_agent_id;
        agent.enterprise_user_id = args.enterprise_user_id ? args.enterprise_user_id : args.user_id;
        if (args.enterprise_version) agent.enterprise_version = args.enterprise_version;
    }

    // The parent link changes in the same transaction as the agent.
    ParentLink parent;
    // An agent that may no longer be a sub-agent loses its parent links. One that has just become
    // a sub-agent is linked to the given parent. One that already was a sub-agent leaves the
    // default ParentLink, even when the args name a parent.
    if (!args.can_be_sub_agent) {
        parent.change = ParentLink::Change::remove_all;
    } else if (args.parent_agent_id && !was_sub_agent) {
        parent = {ParentLink::Change::add, *args.parent_agent_id};
    }
    auto written = from_repo(co_await repository_->update(agent, std::move(parent)));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return agent;
}

// Reads the agent before deleting it, both to report a missing one and to learn its recorded
// enterprise admin.
AgentCall<void> AgentServiceImpl::delete_agent(chat::AgentContext context, std::string agent_id) {
    base::Span span("delete");
    if (!repository_) co_return std::unexpected(unavailable());
    // A reference into context, which lives in this coroutine's frame and so outlasts the awaits
    // below.
    const std::string& user_id = context.user_info.user_id;
    auto agent = from_repo(co_await repository_->get_agent_by_id(user_id, agent_id));
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    if (agent->is_enterprise && agent->enterprise_user_id && *agent->enterprise_user_id != user_id)
        co_return std::unexpected(
            CustomAgentError::system("Only the enterprise admin who created this agent can delete it"));
    co_return from_repo(co_await repository_->delete_agent(user_id, std::move(agent_id)));
}

// Removes the catalogue entry before the local agent. If the gateway call fails, the local record
// and its catalogue id remain, so the deletion can be tried again.
AgentCall<void> AgentServiceImpl::enterprise_delete(chat::AgentContext context, std::string agent_id) {
    base::Span span("enterprise_delete");
    if (!repository_) co_return std::unexpected(unavailable());
    const std::string user_id = context.user_info.user_id;
    // A failed read is passed over: the local delete below reports the store.
    auto marks = co_await repository_->get_enterprise_marks(user_id, agent_id);
    if (marks && *marks) {
        const EnterpriseMarks& m = **marks;
        if (m.enterprise_user_id && *m.enterprise_user_id != user_id)
            co_return std::unexpected(
                CustomAgentError::system("Only the enterprise admin who created this agent can delete it"));
        // An agent without a catalogue id has nothing to remove remotely and goes straight to the
        // local delete.
        if (m.enterprise_agent_id) {
            adapter::BackendTeamAgentRemoveRequest remove{*m.enterprise_agent_id};
            auto removed = co_await gateway_.team_agent_remove(context, std::move(remove));
            if (!removed) {
                const auto& e = removed.error();
                // A failure of this kind keeps its status code and message for the caller; the
                // other kinds are folded into an infrastructure error as text.
                if (e.kind == http::HTTPRequestError::Kind::request)
                    co_return std::unexpected(CustomAgentError::remote(e.status_code, e.message));
                co_return std::unexpected(CustomAgentError::infra(common::system_error(http::display_text(e))));
            }
        }
    }
    // delete_agent reads the record again and applies its own admin check, so the deletion does
    // not rest on the marks read above.
    co_return co_await delete_agent(std::move(context), std::move(agent_id));
}

AgentCall<adapter::BackendTeamAgentCreateResponse> AgentServiceImpl::enterprise_publish(chat::AgentContext context,
                                                                                    EnterprisePublishReq request) {
    base::Span span("enterprise_publish");
    // Taken out first because the local id is not part of the gateway request; it serves only to
    // find the local record after the reply.
    std::optional<std::string> local_agent_id = std::move(request.local_agent_id);
    adapter::BackendTeamAgentCreateRequest body;
    body.agent_id = std::move(request.agent_id);
    body.name = std::move(request.name);
    body.prompt = std::move(request.prompt);
    body.tools = std::move(request.tools);
    body.mcps = std::move(request.mcps);
    if (request.sub_agent)
        body.sub_agent = adapter::BackendTeamAgentSubAgent{std::move(request.sub_agent->unique_name),
                                                           std::move(request.sub_agent->description)};
    body.avatar = std::move(request.avatar);
    body.description = std::move(request.description);
    auto reply = co_await gateway_.team_agent_upsert_direct(context, std::move(body));
    if (!reply)
        co_return std::unexpected(CustomAgentError::infra(common::system_error(http::display_text(reply.error()))));
    // The local record is marked only when the catalogue returned an id, the request named a local
    // agent and there is a store. Without any of these, publishing still succeeds.
    if (reply->agent_id && local_agent_id && repository_) {
        EnterprisePublished published;
        published.enterprise_agent_id = *reply->agent_id;
        published.enterprise_user_id = context.user_info.user_id;
        // A reply without a version is recorded as version 0, and the number is narrowed to the
        // record's 32-bit field.
        published.enterprise_version = static_cast<std::int32_t>(reply->version.value_or(0));
        published.updated_at = reply->updated_at.value_or(now_seconds());
        // The catalogue holds the agent now: a failed local mark is logged, the reply stands.
        auto marked = co_await repository_->mark_enterprise_published(context.user_info.user_id, *local_agent_id,
                                                                      std::move(published));
        if (!marked)
            CORVO_LOG_ERROR("[EnterpriseAgent][Service] failed to mark local agent {} as published: {}",
                            *local_agent_id, marked.error().text());
    }
    co_return std::move(*reply);
}

// Pages over one virtual list, built-in agents first and stored ones after. With 3 built-in agents
// and limit 5, page 1 takes 3 built-in and 2 stored from offset 0; page 2 starts at 5 and so takes
// 5 stored from offset 2.
AgentCall<AgentList> AgentServiceImpl::list(chat::AgentContext context, std::optional<std::uint64_t> page,
                                         std::optional<std::uint64_t> limit) {
    base::Span span("list");
    if (!repository_) co_return std::unexpected(unavailable());
    const std::string& user_id = context.user_info.user_id;
    std::vector<std::string> ids;
    for (const auto& b : builtin_agents_for_user(user_id)) ids.push_back(b.agent_id);
    auto builtin = from_repo(co_await repository_->list(user_id, std::move(ids)));
    if (!builtin) co_return std::unexpected(std::move(builtin.error()));
    // Counts the built-in agents the store actually returned, not the ids asked for; the offsets
    // and the total below build on this count.
    const std::uint64_t b = builtin->size();

    AgentList out;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> wanted = limit;
    if (page && limit) {
        auto start = page_start(*page, *limit);
        // A page beyond the last 64-bit position holds nothing.
        if (!start) {
            // Asks for zero rows, purely to get the stored count, so that even a page far past the
            // end reports the right total.
            const std::optional<std::uint64_t> none_wanted = 0;
            auto stored = from_repo(co_await repository_->list_page(user_id, none_wanted, none_wanted));
            if (!stored) co_return std::unexpected(std::move(stored.error()));
            out.total = b + stored->second;
            co_return out;
        }
        std::uint64_t taken = 0;
        if (*start < b) {
            // The inner minimum caps the step at what is left of the built-in agents, so adding it
            // to start cannot overflow even with a huge limit.
            const std::uint64_t end = std::min(*start + std::min(*limit, b - *start), b);
            for (std::uint64_t i = *start; i < end; ++i) out.agents.push_back(std::move((*builtin)[i]));
            taken = end - *start;
        }
        // The comparison keeps the unsigned subtraction from wrapping when the page starts inside
        // the built-in part; stored agents then begin at 0.
        offset = *start > b ? *start - b : 0;
        // Can be 0 when built-in agents fill the page, as with 12 of them and limit 5 on page 1.
        // The store is still asked, because the total needs its count.
        wanted = *limit - taken;
    } else {
        // Without both page and limit, all built-in agents are returned. A limit alone then bounds
        // the stored agents only, and a page alone has no effect.
        out.agents = std::move(*builtin);
    }
    auto stored = from_repo(co_await repository_->list_page(user_id, offset, wanted));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    out.agents.reserve(out.agents.size() + stored->first.size());
    for (auto& a : stored->first) out.agents.push_back(std::move(a));
    out.total = b + stored->second;
    co_return out;
}

// Tries the DSL agents first, so they win over a stored agent with the same id. After that the
// store decides, and the compiled built-in agents are consulted only when there is no store.
AgentCall<Agent> AgentServiceImpl::get_agent_by_id(chat::AgentContext context, std::string agent_id) {
    base::Span span("get_agent_by_id");
    const std::string& user_id = context.user_info.user_id;
    if (auto dsl = dsl_agent_by_id(agent_id, user_id)) co_return std::move(*dsl);
    if (!repository_) {
        if (const auto* builtin = find_builtin_agent(agent_id)) {
            // Works on a copy, as the built-in record is shared and the user id belongs to this
            // call alone.
            Agent a = builtin->agent;
            a.user_id = user_id;
            co_return a;
        }
        co_return std::unexpected(agent_not_found(agent_id));
    }
    co_return from_repo(co_await repository_->get_agent_by_id(user_id, std::move(agent_id)));
}

// Like the other thin store calls here, this passes the user id from the context along and adds no
// checks of its own beyond the presence of a store.
AgentCall<void> AgentServiceImpl::remove_mcp_server(chat::AgentContext context, std::vector<std::string> mcp_server_ids) {
    base::Span span("remove_mcp_server");
    if (!repository_) co_return std::unexpected(unavailable());
    co_return from_repo(co_await repository_->remove_mcp_server(context.user_info.user_id, std::move(mcp_server_ids)));
}

AgentCall<void> AgentServiceImpl::update_mcp_agent_relations(chat::AgentContext context, std::string mcp_server_id,
                                                          std::vector<std::string> agent_ids,
                                                          std::vector<std::string> all_agent_ids) {
    base::Span span("update_mcp_agent_relations");
    if (!repository_) co_return std::unexpected(unavailable());
    co_return from_repo(co_await repository_->update_mcp_agent_relations(
        context.user_info.user_id, std::move(mcp_server_id), std::move(agent_ids), std::move(all_agent_ids)));
}

AgentCall<void> AgentServiceImpl::update_agent_mcp_servers(chat::AgentContext context, std::string agent_id,
                                                        std::vector<MCPServer> mcp_servers) {
    base::Span span("update_agent_mcp_servers");
    if (!repository_) co_return std::unexpected(unavailable());
    co_return from_repo(co_await repository_->update_agent_mcp_servers(context.user_info.user_id, std::move(agent_id),
                                                                        std::move(mcp_servers)));
}

// Links a member to a parent only after both are found for this user. Either one missing gives the
// same member-not-found error, carrying the id in question.
AgentCall<void> AgentServiceImpl::add_relation(chat::AgentContext context, std::string parent_agent_id,
                                            std::string member_agent_id) {
    base::Span span("add_relation");
    if (!repository_) co_return std::unexpected(unavailable());
    const std::string& user_id = context.user_info.user_id;
    // Pointers let one loop check both ids, parent first, without copying them; the strings are
    // moved only after the loop is done.
    const std::string* const ends[] = {&parent_agent_id, &member_agent_id};
    for (const std::string* id : ends) {
        auto found = from_repo(co_await repository_->agent_exists(user_id, *id));
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found) co_return std::unexpected(CustomAgentError::member_agent_not_found(*id));
    }
    auto added = from_repo(co_await repository_->add_relation(user_id, std::move(parent_agent_id),
                                                              std::move(member_agent_id)));
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return std::expected<void, CustomAgentError>{};
}

// Unlike add_relation, does not check that the two agents exist; the result is whatever the store
// reports.
AgentCall<void> AgentServiceImpl::remove_relation(chat::AgentContext context, std::string parent_agent_id,
                                               std::string member_agent_id) {
    base::Span span("remove_relation");
    if (!repository_) co_return std::unexpected(unavailable());
    co_return from_repo(co_await repository_->remove_relation(context.user_info.user_id, std::move(parent_agent_id),
                                                               std::move(member_agent_id)));
}

AgentCall<std::vector<Agent>> AgentServiceImpl::get_all_sub_agents(chat::AgentContext context) {
    base::Span span("get_all_sub_agents");
    if (!repository_) co_return std::unexpected(unavailable());
    co_return from_repo(co_await repository_->get_all_sub_agents(context.user_info.user_id));
}

// Takes no user id, so the lookup is not tied to a caller. An unknown name and a missing store
// both give an empty result.
AgentCall<std::optional<std::string>> AgentServiceImpl::get_by_unique_name(std::string unique_name) {
    if (!repository_) co_return std::optional<std::string>();
    auto found = co_await repository_->get_by_unique_name(std::move(unique_name));
    if (found) co_return std::optional<std::string>(std::move(*found));
    // Only the not-found kind becomes an empty result; other store failures stay errors, so a
    // broken store is not mistaken for an unknown name.
    if (found.error().kind == common::ServiceError::Kind::not_found) co_return std::optional<std::string>();
    co_return std::unexpected(CustomAgentError::infra(std::move(found.error())));
}

namespace {

constexpr std::size_t default_answer_bound = 1u << 20;

// Reads the setting on each call. A missing value and 0 both give the default, so 0 does not mean
// unlimited.
std::size_t answer_bound() {
    auto n = base::env_u64(base::read_env_var(base::env::agent_generation_max_answer_bytes));
    return n && *n > 0 ? static_cast<std::size_t>(*n) : default_answer_bound;
}

// Drops ASCII white space at both ends and keeps it inside: two spaces, "a b" and a newline give b
// = 2, a last position of 4 and a length of 3.
std::string trimmed_copy(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto b = text.find_first_not_of(space);
    // Text of only white space must return here, as npos would be an invalid start for substr.
    if (b == std::string_view::npos) return {};
    return std::string(text.substr(b, text.find_last_not_of(space) - b + 1));
}

// Builds the values the prompt templates are rendered with. Absent fields are left out rather than
// set to empty, and the keys must match the names used in the templates.
boost::json::object generation_variables(const CreateOrPolishAgentViaLLMRequest& r) {
    boost::json::object v;
    v["user_instruction"] = r.user_input_description;
    if (r.name) v["agent_name"] = *r.name;
    if (r.prompt) v["prompt"] = *r.prompt;
    // The sub-agent name and description count only together with the flag; without it they are
    // dropped even when the request carries them.
    if (r.can_be_sub_agent) {
        v["enable_gen_sub_agent"] = true;
        if (r.sub_agent_unique_name) v["sub_agent_identifier"] = *r.sub_agent_unique_name;
        if (r.sub_agent_description) v["sub_agent_when_to_use"] = *r.sub_agent_description;
    }
    return v;
}

// Each text becomes a content part of its own, in order; an empty list gives a message with no
// content.
model::RawChatMessage generation_message(std::string role, std::vector<std::string> texts) {
    model::RawChatMessage m;
    m.role = std::move(role);
    for (auto& t : texts)
        m.content.push_back(history_v2::LLMRawMultiContent{history_v2::LLMRawContentType::text, std::move(t),
                                                           std::nullopt, std::nullopt});
    return m;
}

}  // namespace

std::string generated_agent_json(std::string_view answer) {
    // The (?s) flag lets the dot cross line breaks, and the greedy match keeps nested braces whole
    // by running to the last one before a closing fence. The pattern is static so that it is
    // compiled once.
    static const RE2 fenced("(?s)```json\\s*(\\{.*\\})\\s*```");
    std::string object;
    if (RE2::PartialMatch(answer, fenced, &object)) return object;
    return trimmed_copy(answer);
}

AgentCall<CreateOrPolishAgentViaLLMDto> AgentServiceImpl::create_or_polish_agent_via_llm(
    chat::AgentContext context, CreateOrPolishAgentViaLLMRequest request) {
    base::Span span("create_or_polish_agent_via_llm");
    if (!models_) co_return std::unexpected(CustomAgentError::system("model service is not available"));
    constexpr auto function = model::RawChatFunction::custom_agent_generation;

    // The model and the prompt set, each read under a short hold of the catalogue.
    std::optional<model::CustomModel> found;
    // The guard ends with this block, so the catalogue is not held during the model call further
    // down.
    if (model_manager_) {
        auto guard = co_await model_manager_->read();
        found = model::get_model_config_by_kind(*guard, context, function, model::ModelUsage::custom_agent_generation);
    }
    model::CustomModel model_info;
    if (found) {
        model_info = std::move(*found);
    } else {
        // Without a catalogue entry the default model is used under fixed names; these names also
        // form the key of the prompt lookup below.
        model_info = model::default_model_info();
        model_info.config_name = "custom_agent_generation";
        model_info.model_name = "no_thinking_model";
    }
    model::CustomAgentGenerationPrompt prompts = model::custom_agent_generation_prompt();
    if (model_manager_) {
        // A second, separate hold: the catalogue may have changed since the model was chosen. A
        // key that is no longer there simply leaves the built-in prompts in place.
        auto guard = co_await model_manager_->read();
        const auto& sets = (*guard).maps.model_extras_a;
        auto it = sets.find(model::model_prompt_config_key(context, function, model_info.config_name,
                                                           model_info.model_name, model_info.is_preset));
        // An entry with neither system nor user text is ignored. One with either replaces the
        // whole prompt set, so its empty half is not filled from the built-in prompts. It is
        // copied because the guard ends here.
        if (it != sets.end() && !(it->second.system.empty() && it->second.user.empty())) prompts = it->second;
    }

    // The messages: the system text as rendered (empty when it cannot be), the user parts trimmed.
    const boost::json::value variables(generation_variables(request));
    auto system = util::render_prompt_template(prompts.system, variables);
    std::vector<std::string> user_parts;
    for (const auto& t : prompts.user) {
        auto rendered = util::render_prompt_template(t, variables);
        // A user template that fails to render is skipped, and so is one that renders to blank
        // text; the rest are still sent.
        if (!rendered) continue;
        if (std::string part = trimmed_copy(*rendered); !part.empty()) user_parts.push_back(std::move(part));
    }
    model::LlmRawChatArgs args;
    args.messages = {generation_message("system", {system ? std::move(*system) : std::string()}),
                     generation_message("user", std::move(user_parts))};
    args.function = function;
    args.usage = model::LLMCallFrom::custom_agent_generation;
    auto stream = co_await models_->llm_raw_chat(context, std::move(model_info), std::move(args));
    if (!stream) co_return std::unexpected(CustomAgentError::system(model::model_call_error_text(stream.error())));

    // The answer, in arrival order, within its bound.
    const std::size_t bound = answer_bound();
    std::string answer;
    for (;;) {
        auto item = co_await (*stream)->next();
        // An absent item is the end of the stream and is accepted like a DoneEvent. A present item
        // may still hold an error, hence the second test.
        if (!item) break;
        if (!*item)
            co_return std::unexpected(
                CustomAgentError::generation_stream_err("stream error: " + http::display_text(item->error())));
        const auto& event = **item;
        // Only output text is collected; kinds of event not named in this chain are passed over
        // and the loop goes on.
        if (const auto* out = std::get_if<adapter::OutputEvent>(&event)) {
            // Compares with the room left before appending, so the answer never grows past the
            // bound and no sum can overflow. With bound 10 and 8 bytes held, a 3-byte piece is
            // refused and a 2-byte one fits exactly.
            if (out->response.size() > bound - std::min(bound, answer.size()))
                co_return std::unexpected(CustomAgentError::generation_result_invalid(
                    "response exceeds the limit of " + std::to_string(bound) + " bytes"));
            answer += out->response;
        } else if (const auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
            // An error event discards the text gathered so far; a partial answer is not parsed.
            co_return std::unexpected(CustomAgentError::generation_stream_err("LLM error: " + error->message));
        } else if (std::holds_alternative<adapter::DoneEvent>(event)) {
            break;
        }
    }
    // Gives an empty answer a clear message of its own instead of a JSON parse error.
    if (answer.empty()) co_return std::unexpected(CustomAgentError::generation_result_invalid("response is empty"));
    auto parsed = json::from_text<CreateOrPolishAgentViaLLMDto>(generated_agent_json(answer));
    // Text that does not parse into the record is reported as an invalid result with the parser's
    // message; the model is not asked again.
    if (!parsed) co_return std::unexpected(CustomAgentError::generation_result_invalid(parsed.error().message));
    co_return std::move(*parsed);
}

}  // namespace corvo::agent
