#include "handler/inline_handlers.hpp"

#include "domain/adapter/team_agent_gateway.hpp"
#include "domain/records/agent/custom_agent_requests.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

namespace corvo::handler::detail_team_agent {

using agent::TeamAgentListReq;

// The page as the IDE reads it: the agents and the count only.
struct TeamAgentListReply {
    std::vector<adapter::TeamAgentListItem> agents;
    std::int32_t count = 0;
};
CORVO_JSON_RECORD(TeamAgentListReply, (), (agents, count))

TeamAgentListReply to_reply(adapter::TeamAgentListResponse page) { return {std::move(page.agents), page.count}; }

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
