#include "handler/inline_handlers.hpp"

#include "domain/adapter/team_agent_gateway.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

namespace corvo::handler::detail_team_agent {

struct TeamAgentListReq {
    std::optional<std::int32_t> page_index;
    std::optional<std::int32_t> page_size;
};
CORVO_JSON_RECORD(TeamAgentListReq, (), (page_index, page_size))

// The page as the IDE reads it: every item key present (null when absent), the agents and the
// count only.
struct TeamAgentListItemReply {
    std::string agent_id;
    std::string name;
    std::int32_t version = 0;
    std::int32_t agent_state = 0;
    std::int32_t agent_env = 0;
    std::optional<std::int32_t> agent_status;
    std::string created_by;
    std::int64_t last_updated_at = 0;
    std::optional<std::string> avatar;
    std::optional<std::string> avatar_url;
    std::optional<std::string> description;
};
CORVO_JSON_RECORD(TeamAgentListItemReply, (),
                  (agent_id, name, version, agent_state, agent_env, agent_status, created_by, last_updated_at, avatar,
                   avatar_url, description))
constexpr json::RecordOptions corvo_json_options(const TeamAgentListItemReply*) { return {.null_for_absent = true}; }

struct TeamAgentListReply {
    std::vector<TeamAgentListItemReply> agents;
    std::int32_t count = 0;
};
CORVO_JSON_RECORD(TeamAgentListReply, (), (agents, count))

TeamAgentListReply to_reply(adapter::TeamAgentListResponse page) {
    TeamAgentListReply out;
    out.count = static_cast<std::int32_t>(page.count);
    out.agents.reserve(page.agents.size());
    for (auto& a : page.agents)
        out.agents.push_back({std::move(a.agent_id), std::move(a.name), static_cast<std::int32_t>(a.version),
                              static_cast<std::int32_t>(a.agent_state), static_cast<std::int32_t>(a.agent_env),
                              a.agent_status ? std::optional<std::int32_t>(static_cast<std::int32_t>(*a.agent_status))
                                             : std::nullopt,
                              std::move(a.created_by), static_cast<std::int64_t>(a.last_updated_at),
                              std::move(a.avatar), std::move(a.avatar_url), std::move(a.description)});
    return out;
}

}  // namespace corvo::handler::detail_team_agent

namespace corvo::handler {

boost::asio::awaitable<void> team_agent_router(Request request, std::shared_ptr<BaseHandler> base,
                                               AgentContextRef context) {
    if (request.method != "list") {
        (void)co_await base->send_error(new_status(1010003, "unknown team_agent method: " + request.method));
        co_return;
    }
    auto args = validate_dto<detail_team_agent::TeamAgentListReq>(request.data);
    if (!args) {
        (void)co_await base->send_error(std::move(args.error()));
        co_return;
    }
    adapter::TeamAgentListRequest call;
    call.page_index = args->page_index;
    call.page_size = args->page_size;
    auto adapter = base->service<adapter::TeamAgentGateway>();
    auto result = co_await adapter->team_agent_list(*context, std::move(call));
    if (!result) {
        (void)co_await base->send_error(request_error_to_status(std::move(result.error())));
        co_return;
    }
    auto reply = detail_team_agent::to_reply(std::move(*result));
    (void)co_await base->send_success(reply);
}

}  // namespace corvo::handler
