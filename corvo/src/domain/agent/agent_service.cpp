#include "domain/agent/agent_service.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/common/repository_error.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace corvo::agent {

namespace {

template <class T>
using Result = boost::asio::awaitable<std::expected<T, CustomAgentError>>;

CustomAgentError unavailable() { return CustomAgentError::system("custom agent store is not available"); }

template <class T>
std::expected<T, CustomAgentError> from_repo(common::RepoResult<T> r) {
    if (!r) return std::unexpected(CustomAgentError::infra(std::move(r.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string debug_optional(const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : std::string("None");
}

// The first page position (P - 1) x limit, P counted from 1 (0 read as 1); nothing when it does not
// fit in 64 bits.
std::optional<std::uint64_t> page_start(std::uint64_t page, std::uint64_t limit) {
    const std::uint64_t p = std::max<std::uint64_t>(page, 1);
    if (limit != 0 && p - 1 > std::numeric_limits<std::uint64_t>::max() / limit) return std::nullopt;
    return (p - 1) * limit;
}

}  // namespace

Agent new_agent_entity(CreateOrUpdateAgentArgs args) {
    Agent a;
    a.agent_id = args.agent_id ? std::move(*args.agent_id) : "custom_" + util::new_object_id();
    a.user_id = std::move(args.user_id);
    a.name = std::move(args.name);
    a.unique_name = args.unique_name.value_or("");
    a.prompt = std::move(args.prompt);
    a.type = args.type;
    a.description = std::move(args.description);
    a.built_in_tool_list = std::move(args.built_in_tool_list);
    a.mcp_list = std::move(args.mcp_list);
    a.avatar_id = std::move(args.avatar_id);
    a.created_at = a.updated_at = now_seconds();
    if (args.members) a.members = std::move(*args.members);
    a.can_be_sub_agent = args.can_be_sub_agent;
    if (args.auto_install_enterprise) {
        a.is_enterprise = true;
        a.enterprise_agent_id = std::move(args.enterprise_agent_id);
        a.enterprise_tenant_id = std::move(args.enterprise_tenant_id);
        a.enterprise_version = args.enterprise_version;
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
Result<Agent> AgentService::create(CreateOrUpdateAgentArgs) { co_return std::unexpected(unavailable()); }
Result<Agent> AgentService::update(CreateOrUpdateAgentArgs) { co_return std::unexpected(unavailable()); }
Result<void> AgentService::delete_agent(chat::AgentContext, std::string) { co_return std::unexpected(unavailable()); }
Result<void> AgentService::enterprise_delete(chat::AgentContext, std::string) {
    co_return std::unexpected(unavailable());
}
Result<adapter::BackendTeamAgentCreateResponse> AgentService::enterprise_publish(chat::AgentContext,
                                                                                EnterprisePublishReq) {
    co_return std::unexpected(unavailable());
}
Result<AgentList> AgentService::list(chat::AgentContext, std::optional<std::uint64_t>, std::optional<std::uint64_t>) {
    co_return std::unexpected(unavailable());
}
Result<void> AgentService::remove_mcp_server(chat::AgentContext, std::vector<std::string>) {
    co_return std::unexpected(unavailable());
}
Result<void> AgentService::update_mcp_agent_relations(chat::AgentContext, std::string, std::vector<std::string>,
                                                      std::vector<std::string>) {
    co_return std::unexpected(unavailable());
}
Result<void> AgentService::update_agent_mcp_servers(chat::AgentContext, std::string, std::vector<MCPServer>) {
    co_return std::unexpected(unavailable());
}
Result<void> AgentService::add_relation(chat::AgentContext, std::string, std::string) {
    co_return std::unexpected(unavailable());
}
Result<void> AgentService::remove_relation(chat::AgentContext, std::string, std::string) {
    co_return std::unexpected(unavailable());
}
Result<std::vector<Agent>> AgentService::get_all_sub_agents(chat::AgentContext) {
    co_return std::unexpected(unavailable());
}
Result<CreateOrPolishAgentViaLLMDto> AgentService::create_or_polish_agent_via_llm(chat::AgentContext,
                                                                                 CreateOrPolishAgentViaLLMRequest) {
    co_return std::unexpected(unavailable());
}
Result<std::optional<std::string>> AgentService::get_by_unique_name(std::string) {
    co_return std::optional<std::string>();
}

AgentServiceImpl::AgentServiceImpl(std::shared_ptr<AgentRepository> repository,
                                   std::shared_ptr<model::ModelService> models, adapter::GatewayCalls gateway)
    : repository_(std::move(repository)), models_(std::move(models)), gateway_(std::move(gateway)) {}

Result<void> AgentServiceImpl::validate(const CreateOrUpdateAgentArgs& args) {
    if (args.unique_name && !args.unique_name->empty()) {
        auto taken = from_repo(co_await repository_->unique_name_exists(args.user_id, *args.unique_name, args.agent_id));
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        if (*taken) co_return std::unexpected(CustomAgentError::unique_name_duplicate(*args.unique_name));
    }
    if (args.can_be_sub_agent && args.parent_agent_id) {
        auto found = from_repo(co_await repository_->agent_exists(args.user_id, *args.parent_agent_id));
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found) co_return std::unexpected(CustomAgentError::member_agent_not_found(*args.parent_agent_id));
    }
    if (args.members)
        for (const auto& member : *args.members) {
            auto found = from_repo(co_await repository_->agent_exists(args.user_id, member));
            if (!found) co_return std::unexpected(std::move(found.error()));
            if (!*found) co_return std::unexpected(CustomAgentError::member_agent_not_found(member));
        }
    co_return std::expected<void, CustomAgentError>{};
}

Result<Agent> AgentServiceImpl::create(CreateOrUpdateAgentArgs args) {
    base::Span span("create");
    if (!repository_) co_return std::unexpected(unavailable());
    if (auto valid = co_await validate(args); !valid) co_return std::unexpected(std::move(valid.error()));
    Agent agent = new_agent_entity(args);
    // The parent's link to the new agent is written with it, in one transaction.
    ParentLink parent;
    if (agent.can_be_sub_agent && args.parent_agent_id)
        parent = {ParentLink::Change::add, *args.parent_agent_id};
    auto stored = co_await repository_->create(agent, std::move(parent));
    if (!stored) {
        if (stored.error().text().find("UNIQUE constraint") != std::string::npos)
            co_return std::unexpected(CustomAgentError::name_duplicate(std::move(args.name)));
        co_return std::unexpected(CustomAgentError::infra(std::move(stored.error())));
    }
    co_return agent;
}

Result<Agent> AgentServiceImpl::update(CreateOrUpdateAgentArgs args) {
    base::Span span("update");
    if (!repository_) co_return std::unexpected(unavailable());
    if (auto valid = co_await validate(args); !valid) co_return std::unexpected(std::move(valid.error()));
    if (!args.agent_id || args.agent_id->empty()) co_return std::unexpected(CustomAgentError::member_agent_not_found(""));
    auto read = from_repo(co_await repository_->get_agent_by_id(args.user_id, *args.agent_id));
    if (!read) co_return std::unexpected(std::move(read.error()));
    Agent agent = std::move(*read);
    CORVO_LOG_INFO(
        "[EnterpriseAgent][Service] update permission check: agent.is_enterprise={}, "
        "args.auto_install_enterprise={}, agent.enterprise_user_id={}, args.user_id={}",
        agent.is_enterprise, args.auto_install_enterprise, debug_optional(agent.enterprise_user_id), args.user_id);
    if (agent.is_enterprise && !args.auto_install_enterprise && agent.enterprise_user_id &&
        *agent.enterprise_user_id != args.user_id)
        co_return std::unexpected(
            CustomAgentError::system("Only the enterprise admin who created this agent can update it"));

    const bool was_sub_agent = agent.can_be_sub_agent;
    agent.name = args.name;
    agent.prompt = args.prompt;
    agent.description = args.description;
    agent.built_in_tool_list = args.built_in_tool_list;
    agent.mcp_list = args.mcp_list;
    agent.avatar_id = args.avatar_id;
    agent.can_be_sub_agent = args.can_be_sub_agent;
    if (args.unique_name) agent.unique_name = *args.unique_name;
    if (args.members) agent.members = *args.members;
    if (args.auto_install_enterprise && args.enterprise_agent_id) {
        agent.enterprise_agent_id = args.enterprise_agent_id;
        agent.enterprise_user_id = args.enterprise_user_id ? args.enterprise_user_id : args.user_id;
        if (args.enterprise_version) agent.enterprise_version = args.enterprise_version;
    }

    // The parent link changes in the same transaction as the agent.
    ParentLink parent;
    if (!args.can_be_sub_agent) {
        parent.change = ParentLink::Change::remove_all;
    } else if (args.parent_agent_id && !was_sub_agent) {
        parent = {ParentLink::Change::add, *args.parent_agent_id};
    }
    auto written = from_repo(co_await repository_->update(agent, std::move(parent)));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return agent;
}

Result<void> AgentServiceImpl::delete_agent(chat::AgentContext context, std::string agent_id) {
    base::Span span("delete");
    if (!repository_) co_return std::unexpected(unavailable());
    const std::string& user_id = context.user_info.user_id;
    auto agent = from_repo(co_await repository_->get_agent_by_id(user_id, agent_id));
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    if (agent->is_enterprise && agent->enterprise_user_id && *agent->enterprise_user_id != user_id)
        co_return std::unexpected(
            CustomAgentError::system("Only the enterprise admin who created this agent can delete it"));
    co_return from_repo(co_await repository_->delete_agent(user_id, std::move(agent_id)));
}

Result<void> AgentServiceImpl::enterprise_delete(chat::AgentContext context, std::string agent_id) {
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
        if (m.enterprise_agent_id) {
            adapter::BackendTeamAgentRemoveRequest remove{*m.enterprise_agent_id};
            auto removed = co_await gateway_.team_agent_remove(context, std::move(remove));
            if (!removed) {
                const auto& e = removed.error();
                if (e.kind == http::HTTPRequestError::Kind::request)
                    co_return std::unexpected(CustomAgentError::remote(e.status_code, e.message));
                co_return std::unexpected(CustomAgentError::infra(common::system_error(http::display_text(e))));
            }
        }
    }
    co_return co_await delete_agent(std::move(context), std::move(agent_id));
}

Result<adapter::BackendTeamAgentCreateResponse> AgentServiceImpl::enterprise_publish(chat::AgentContext context,
                                                                                    EnterprisePublishReq request) {
    base::Span span("enterprise_publish");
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
    if (reply->agent_id && local_agent_id && repository_) {
        EnterprisePublished published;
        published.enterprise_agent_id = *reply->agent_id;
        published.enterprise_user_id = context.user_info.user_id;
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

Result<AgentList> AgentServiceImpl::list(chat::AgentContext context, std::optional<std::uint64_t> page,
                                         std::optional<std::uint64_t> limit) {
    base::Span span("list");
    if (!repository_) co_return std::unexpected(unavailable());
    const std::string& user_id = context.user_info.user_id;
    std::vector<std::string> ids;
    for (const auto& b : builtin_agents_for_user(user_id)) ids.push_back(b.agent_id);
    auto builtin = from_repo(co_await repository_->list(user_id, std::move(ids)));
    if (!builtin) co_return std::unexpected(std::move(builtin.error()));
    const std::uint64_t b = builtin->size();

    AgentList out;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> wanted = limit;
    if (page && limit) {
        auto start = page_start(*page, *limit);
        // A page beyond the last 64-bit position holds nothing.
        if (!start) {
            const std::optional<std::uint64_t> none_wanted = 0;
            auto stored = from_repo(co_await repository_->list_page(user_id, none_wanted, none_wanted));
            if (!stored) co_return std::unexpected(std::move(stored.error()));
            out.total = b + stored->second;
            co_return out;
        }
        std::uint64_t taken = 0;
        if (*start < b) {
            const std::uint64_t end = std::min(*start + std::min(*limit, b - *start), b);
            for (std::uint64_t i = *start; i < end; ++i) out.agents.push_back(std::move((*builtin)[i]));
            taken = end - *start;
        }
        offset = *start > b ? *start - b : 0;
        wanted = *limit - taken;
    } else {
        out.agents = std::move(*builtin);
    }
    auto stored = from_repo(co_await repository_->list_page(user_id, offset, wanted));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    for (auto& a : stored->first) out.agents.push_back(std::move(a));
    out.total = b + stored->second;
    co_return out;
}

Result<Agent> AgentServiceImpl::get_agent_by_id(chat::AgentContext context, std::string agent_id) {
    base::Span span("get_agent_by_id");
    const std::string& user_id = context.user_info.user_id;
    if (auto dsl = dsl_agent_by_id(agent_id, user_id)) co_return std::move(*dsl);
    if (!repository_) {
        if (const auto* builtin = find_builtin_agent(agent_id)) {
            Agent a = builtin->agent;
            a.user_id = user_id;
            co_return a;
        }
        co_return std::unexpected(agent_not_found(agent_id));
    }
    co_return from_repo(co_await repository_->get_agent_by_id(user_id, std::move(agent_id)));
}

Result<void> AgentServiceImpl::remove_mcp_server(chat::AgentContext context, std::vector<std::string> mcp_server_ids) {
    base::Span span("remove_mcp_server");
    if (!repository_) co_return std::unexpected(unavailable());
    co_return from_repo(co_await repository_->remove_mcp_server(context.user_info.user_id, std::move(mcp_server_ids)));
}

Result<void> AgentServiceImpl::update_mcp_agent_relations(chat::AgentContext context, std::string mcp_server_id,
                                                          std::vector<std::string> agent_ids,
                                                          std::vector<std::string> all_agent_ids) {
    base::Span span("update_mcp_agent_relations");
    if (!repository_) co_return std::unexpected(unavailable());
    co_return from_repo(co_await repository_->update_mcp_agent_relations(
        context.user_info.user_id, std::move(mcp_server_id), std::move(agent_ids), std::move(all_agent_ids)));
}

Result<void> AgentServiceImpl::update_agent_mcp_servers(chat::AgentContext context, std::string agent_id,
                                                        std::vector<MCPServer> mcp_servers) {
    base::Span span("update_agent_mcp_servers");
    if (!repository_) co_return std::unexpected(unavailable());
    co_return from_repo(co_await repository_->update_agent_mcp_servers(context.user_info.user_id, std::move(agent_id),
                                                                        std::move(mcp_servers)));
}

Result<void> AgentServiceImpl::add_relation(chat::AgentContext context, std::string parent_agent_id,
                                            std::string member_agent_id) {
    base::Span span("add_relation");
    if (!repository_) co_return std::unexpected(unavailable());
    const std::string& user_id = context.user_info.user_id;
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

Result<void> AgentServiceImpl::remove_relation(chat::AgentContext context, std::string parent_agent_id,
                                               std::string member_agent_id) {
    base::Span span("remove_relation");
    if (!repository_) co_return std::unexpected(unavailable());
    co_return from_repo(co_await repository_->remove_relation(context.user_info.user_id, std::move(parent_agent_id),
                                                               std::move(member_agent_id)));
}

Result<std::vector<Agent>> AgentServiceImpl::get_all_sub_agents(chat::AgentContext context) {
    base::Span span("get_all_sub_agents");
    if (!repository_) co_return std::unexpected(unavailable());
    co_return from_repo(co_await repository_->get_all_sub_agents(context.user_info.user_id));
}

Result<std::optional<std::string>> AgentServiceImpl::get_by_unique_name(std::string unique_name) {
    if (!repository_) co_return std::optional<std::string>();
    auto found = co_await repository_->get_by_unique_name(std::move(unique_name));
    if (found) co_return std::optional<std::string>(std::move(*found));
    if (found.error().kind == common::ServiceError::Kind::not_found) co_return std::optional<std::string>();
    co_return std::unexpected(CustomAgentError::infra(std::move(found.error())));
}

}  // namespace corvo::agent
