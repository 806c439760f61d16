/*
 * Keeps two families of records apart: the Backend ones travel to and from the server, the others
 * are what callers see. Callers work against the abstract interface, and the gateway class behind
 * it turns a caller's request into a backend one and the backend's reply into the caller's
 * records. Each record is followed by the list of its JSON members, and the codecs are declared
 * extern at the end so that a single source file compiles them.
 */
#pragma once
// Team agents as the back end serves them for the user's team: one page of the list, and the full
// definitions of chosen agents, with every object-storage avatar ("vessa://..." or "vessa-...")
// turned into a downloadable URL by one resource-URL call. A separate interface beside
// LLMAdapter; the list's records are LLMAdapter's.

#include "domain/adapter/gateway_calls.hpp"
#include "domain/records/adapter/llm_adapter.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::adapter {

// Plain numbers, not optionals: the gateway has already replaced absent paging values before this
// record is sent.
struct BackendTeamAgentListRequest {
    std::uint32_t page_size = 10;
    std::uint32_t page_index = 0;
};
// The codec knows just the members named here, so a field added to the struct must be added to
// this list too.
CORVO_JSON_RECORD(BackendTeamAgentListRequest, (), (page_size, page_index))

struct BackendTeamAgentListItem {
    std::string agent_id;
    std::string name;
    std::int32_t version = 0;
    std::int32_t agent_env = 0;
    // Fills both `agent_state` and `agent_status` of the caller's list item.
    std::int32_t agent_state = 0;
    std::string created_by;
    std::int64_t last_updated_at = 0;
    // May be absent, a storage reference or an ordinary URL; the conversion treats the three
    // differently.
    std::optional<std::string> avatar;
    std::optional<std::string> description;
};
CORVO_JSON_RECORD(BackendTeamAgentListItem, (),
                  (agent_id, name, version, agent_env, agent_state, created_by, last_updated_at, avatar, description))

struct BackendTeamAgentListResponse {
    std::vector<BackendTeamAgentListItem> agents;
    // The server's own figure, passed on as received and not computed from the size of `agents`.
    std::int32_t count = 0;
    // Passed on without being tested, so a call that succeeded can still carry a non-zero code
    // here.
    std::int32_t code = 0;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(BackendTeamAgentListResponse, (), (agents, count, code, message))

struct BackendTeamAgentDetailsRequest {
    std::vector<std::string> agent_ids;
};
CORVO_JSON_RECORD(BackendTeamAgentDetailsRequest, (), (agent_ids))

struct BackendTeamAgentDetailsItem {
    std::string agent_id;
    std::string name;
    std::string prompt;
    std::vector<std::string> tools;
    // Text carried through to the caller without being parsed.
    std::optional<std::string> mcps;
    // Converted one by one to TeamAgentSub, order kept.
    std::vector<BackendTeamAgentSubAgent> sub_agent;
    std::optional<std::string> avatar;
    std::optional<std::string> description;
    std::int32_t version = 0;
    std::int32_t agent_env = 0;
    std::int32_t agent_state = 0;
    std::string created_by;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};
CORVO_JSON_RECORD(BackendTeamAgentDetailsItem, (),
                  (agent_id, name, prompt, tools, mcps, sub_agent, avatar, description, version, agent_env, agent_state,
                   created_by, created_at, updated_at))

struct BackendTeamAgentDetailsResponse {
    std::vector<BackendTeamAgentDetailsItem> agents;
    std::int32_t count = 0;
    std::int32_t code = 0;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(BackendTeamAgentDetailsResponse, (), (agents, count, code, message))

struct TeamAgentDetailsRequest {
    // Same shape as the backend request but a separate type, so a change in the server's format
    // stays within the gateway's conversion.
    std::vector<std::string> agent_ids;
};
CORVO_JSON_RECORD(TeamAgentDetailsRequest, (), (agent_ids))

struct TeamAgentSub {
    std::string unique_name;
    std::optional<std::string> description;
};
CORVO_JSON_RECORD(TeamAgentSub, (), (unique_name, description))

struct TeamAgentDetailsItem {
    std::string agent_id;
    std::string name;
    std::string prompt;
    std::vector<std::string> tools;
    std::optional<std::string> mcps;
    std::vector<TeamAgentSub> sub_agent;
    // Keeps the value as the server sent it, even when it is a storage reference that a client
    // cannot open directly.
    std::optional<std::string> avatar;
    std::optional<std::string> description;
    std::int32_t version = 0;
    std::int32_t agent_env = 0;
    std::int32_t agent_state = 0;
    std::string created_by;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    // Has no counterpart in the backend record; the gateway fills it. It equals `avatar` for an
    // ordinary URL and is absent when there is no avatar or its reference could not be resolved.
    std::optional<std::string> avatar_url;
};
CORVO_JSON_RECORD(TeamAgentDetailsItem, (),
                  (agent_id, name, prompt, tools, mcps, sub_agent, avatar, description, version, agent_env, agent_state,
                   created_by, created_at, updated_at, avatar_url))

struct TeamAgentDetailsResponse {
    std::vector<TeamAgentDetailsItem> agents;
    std::int32_t count = 0;
    std::int32_t code = 0;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(TeamAgentDetailsResponse, (), (agents, count, code, message))

// True for an avatar that is an object-storage reference rather than a URL.
bool is_object_storage_reference(std::string_view avatar);

// An error result means that the request for the agents failed. Unresolved avatars are not
// reported as an error, so callers must expect items without a URL.
class TeamAgentGateway {
public:
    // Virtual so that an implementation deleted through this interface runs its own destructor.
    virtual ~TeamAgentGateway() = default;
    virtual GatewayCallResult<TeamAgentListResponse> team_agent_list(chat::AgentContext context,
                                                                     TeamAgentListRequest request) = 0;
    virtual GatewayCallResult<TeamAgentDetailsResponse> team_agent_details(chat::AgentContext context,
                                                                           TeamAgentDetailsRequest request) = 0;
};

// Keeps no state between calls beyond its GatewayCalls. Both methods are coroutines that read
// `calls_` again after their first suspension, so the object must outlive the awaitables it
// returns.
class GatewayTeamAgents final : public TeamAgentGateway {
public:
    GatewayTeamAgents() = default;
    explicit GatewayTeamAgents(GatewayCalls calls) : calls_(std::move(calls)) {}

    GatewayCallResult<TeamAgentListResponse> team_agent_list(chat::AgentContext context,
                                                             TeamAgentListRequest request) override;
    GatewayCallResult<TeamAgentDetailsResponse> team_agent_details(chat::AgentContext context,
                                                                   TeamAgentDetailsRequest request) override;

private:
    // Copied into the avatar lookup, so the type has to stay copyable.
    GatewayCalls calls_;
};

}  // namespace corvo::adapter

// These stand outside the namespace with full names. A record added above needs a line here and
// its match in the codec source.
CORVO_JSON_RECORD_EXTERN(corvo::adapter::BackendTeamAgentListRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::BackendTeamAgentListItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::BackendTeamAgentListResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::BackendTeamAgentDetailsRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::BackendTeamAgentDetailsItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::BackendTeamAgentDetailsResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::TeamAgentDetailsRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::TeamAgentSub);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::TeamAgentDetailsItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::TeamAgentDetailsResponse);
