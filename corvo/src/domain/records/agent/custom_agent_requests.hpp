#pragma once
// The requests of the "agent" service as the IDE sends them: a custom agent's definition, its
// enterprise publication, relations to MCP servers and sub-agents, team agent queries, and the
// model-written agent. Decoded by name (or by position); unknown keys are skipped.

#include "corvo/base/json_codec.hpp"
#include "domain/records/agent/custom_agent_records.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent {

// The built-in tool groups a request may name.
enum class BuiltInToolGroup { readonly, edit, file_system, terminal, preview, system, web_search, browser_use, un_grouped };
BOOST_DESCRIBE_ENUM(BuiltInToolGroup, readonly, edit, file_system, terminal, preview, system, web_search, browser_use,
                    un_grouped)

// A request's built-in tool list: an unknown group name is refused, not skipped as in stored lists.
struct BuiltInToolList {
    std::vector<BuiltInToolItem> items;
};

// Member agent ids in the order they first appear; a repeated id is dropped.
struct MemberSet {
    std::vector<std::string> ids;
};

struct EnterpriseInstall {
    std::optional<std::string> enterprise_agent_id;
    std::string enterprise_user_id;
    std::optional<std::int32_t> enterprise_version;
};
CORVO_JSON_RECORD(EnterpriseInstall, (), (enterprise_agent_id, enterprise_user_id, enterprise_version))

struct EnterpriseSubAgent {
    std::string unique_name;
    std::string description;
};
CORVO_JSON_RECORD(EnterpriseSubAgent, (), (unique_name, description))

// "create" and "update".
struct CreateOrUpdateAgentReq {
    std::string name;
    std::string prompt;
    std::optional<std::string> description;
    BuiltInToolList built_in_tool_list;
    std::vector<MCPServer> mcp_list;
    std::optional<std::string> agent_id;
    std::optional<std::string> avatar_id;
    std::optional<std::string> unique_name;
    std::optional<std::string> parent_agent_id;
    bool can_be_sub_agent = false;
    std::optional<MemberSet> members;
    std::optional<agent_v3::AgentType> type;
    std::optional<EnterpriseInstall> enterprise_install;
};
CORVO_JSON_RECORD(CreateOrUpdateAgentReq, (),
                  (name, prompt, description, built_in_tool_list, mcp_list, agent_id, avatar_id, unique_name,
                   parent_agent_id, can_be_sub_agent, members, type, enterprise_install))

struct DeleteAgentReq {
    std::string agent_id;
};
CORVO_JSON_RECORD(DeleteAgentReq, (), (agent_id))

struct GetAgentListReq {
    std::optional<std::uint64_t> page;
    std::optional<std::uint64_t> limit;
};
CORVO_JSON_RECORD(GetAgentListReq, (), (page, limit))

struct EnterprisePublishReq {
    std::optional<std::string> agent_id;
    std::optional<std::string> local_agent_id;
    std::string name;
    std::string prompt;
    std::optional<std::vector<std::string>> tools;
    std::optional<std::string> mcps;
    std::optional<EnterpriseSubAgent> sub_agent;
    std::optional<std::string> avatar;
    std::optional<std::string> description;
};
CORVO_JSON_RECORD(EnterprisePublishReq, (),
                  (agent_id, local_agent_id, name, prompt, tools, mcps, sub_agent, avatar, description))

struct RemoveMcpServerReq {
    std::vector<std::string> mcp_server_ids;
};
CORVO_JSON_RECORD(RemoveMcpServerReq, (), (mcp_server_ids))

struct UpdateMcpAgentRelationsReq {
    std::string mcp_server_id;
    std::vector<std::string> agent_ids;
    std::vector<std::string> all_agent_ids;
};
CORVO_JSON_RECORD(UpdateMcpAgentRelationsReq, (), (mcp_server_id, agent_ids, all_agent_ids))

struct UpdateAgentMcpServersReq {
    std::string agent_id;
    std::vector<MCPServer> mcp_servers;
};
CORVO_JSON_RECORD(UpdateAgentMcpServersReq, (), (agent_id, mcp_servers))

// "team_agent_list" of "agent" and "list" of "team_agent".
struct TeamAgentListReq {
    std::optional<std::int32_t> page_index;
    std::optional<std::int32_t> page_size;
};
CORVO_JSON_RECORD(TeamAgentListReq, (), (page_index, page_size))

struct TeamAgentDetailsReq {
    std::vector<std::string> agent_ids;
};
CORVO_JSON_RECORD(TeamAgentDetailsReq, (), (agent_ids))

// `type` is "add" or "remove" (a field rule, not a decoding one).
struct UpdateSubAgentRelationReq {
    std::string type;
    std::string parent_agent_id;
    std::string agent_id;
};
CORVO_JSON_RECORD(UpdateSubAgentRelationReq, (), (type, parent_agent_id, agent_id))

// A model writes or polishes an agent from the user's description (10 to 10000 characters).
struct CreateOrPolishAgentViaLLMRequest {
    std::string user_input_description;
    bool can_be_sub_agent = false;
    std::optional<std::string> name;
    std::optional<std::string> prompt;
    std::optional<std::string> sub_agent_unique_name;
    std::optional<std::string> sub_agent_description;
};
CORVO_JSON_RECORD(CreateOrPolishAgentViaLLMRequest, (),
                  (user_input_description, can_be_sub_agent, name, prompt, sub_agent_unique_name,
                   sub_agent_description))

}  // namespace corvo::agent

namespace corvo::json {

template <>
struct Codec<agent::BuiltInToolList> {
    static Result<agent::BuiltInToolList> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const agent::BuiltInToolList& list) { return Codec<std::vector<agent::BuiltInToolItem>>::encode(list.items); }
};

template <>
struct Codec<agent::MemberSet> {
    static Result<agent::MemberSet> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const agent::MemberSet& set) { return Codec<std::vector<std::string>>::encode(set.ids); }
};

}  // namespace corvo::json

namespace corvo::agent {
inline std::string corvo_json_debug(const BuiltInToolList& list) { return json::debug_form(list.items); }
inline std::string corvo_json_debug(const MemberSet& set) { return json::debug_form(set.ids); }
}  // namespace corvo::agent

CORVO_JSON_RECORD_EXTERN(corvo::agent::EnterpriseInstall);
CORVO_JSON_RECORD_EXTERN(corvo::agent::EnterpriseSubAgent);
CORVO_JSON_RECORD_EXTERN(corvo::agent::CreateOrUpdateAgentReq);
CORVO_JSON_RECORD_EXTERN(corvo::agent::DeleteAgentReq);
CORVO_JSON_RECORD_EXTERN(corvo::agent::GetAgentListReq);
CORVO_JSON_RECORD_EXTERN(corvo::agent::EnterprisePublishReq);
CORVO_JSON_RECORD_EXTERN(corvo::agent::RemoveMcpServerReq);
CORVO_JSON_RECORD_EXTERN(corvo::agent::UpdateMcpAgentRelationsReq);
CORVO_JSON_RECORD_EXTERN(corvo::agent::UpdateAgentMcpServersReq);
CORVO_JSON_RECORD_EXTERN(corvo::agent::TeamAgentListReq);
CORVO_JSON_RECORD_EXTERN(corvo::agent::TeamAgentDetailsReq);
CORVO_JSON_RECORD_EXTERN(corvo::agent::UpdateSubAgentRelationReq);
CORVO_JSON_RECORD_EXTERN(corvo::agent::CreateOrPolishAgentViaLLMRequest);
