#include "domain/agent/builtin_agents.hpp"
#include "domain/plan/simple_service_v2/mcp_tool_map.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvo::plan {

namespace {

using agent_v3::AgentType;

bool is_custom(AgentType type) { return type == AgentType::custom || type == AgentType::custom_v3; }

bool is_v3_turn(AgentType type) {
    auto version = agent::get_cloud_agent_version(type);
    return version && *version == agent::CloudAgentVersion::v3;
}

const agent::Agent* find_agent(const std::vector<agent::Agent>& list, std::string_view id) {
    for (const auto& a : list)
        if (a.agent_id == id) return &a;
    return nullptr;
}

}  // namespace

bool is_excluded_agent_tool(std::string_view name) {
    static constexpr std::array<std::string_view, 6> excluded{"finish",  "response_to_user", "no_need_execute",
                                                              "run_mcp", "run_agent",        "CompactFake"};
    return std::find(excluded.begin(), excluded.end(), name) != excluded.end();
}

AgentMcpCap agent_mcp_cap(const TurnContextHooks& hooks, chat::SharedChatContextEntity chat) {
    if (!hooks.cap_mcp_tools) return {};
    return [cap = hooks.cap_mcp_tools, chat = std::move(chat)](McpServerList servers, agent::Agent agent) {
        return cap(chat, std::move(servers), std::move(agent));
    };
}

boost::asio::awaitable<std::expected<CustomAgentInfos, task::TaskExecError>> get_custom_agent_infos(
    agent::AgentService& agents, chat::AgentContext context, std::string agent_id, bool decouple,
    AgentType turn_agent_type, std::shared_ptr<TaskEntity> task, AgentMcpCap cap) {
    CORVO_LOG_INFO("[get_custom_agent_infos] start, agent_id={}", agent_id);
    auto root = co_await agents.get_agent_by_id(context, agent_id);
    if (!root) co_return std::unexpected(task::TaskExecError::agent(root.error().display()));
    CORVO_LOG_INFO("[get_custom_agent_infos] got root_agent, members_count={}", root->members.size());

    std::vector<agent::Agent> list;
    list.push_back(std::move(*root));
    for (std::size_t l = 0; l < list.size(); ++l) {
        const std::vector<std::string> members = list[l].members;
        for (const auto& m : members) {
            if (find_agent(list, m)) continue;
            CORVO_LOG_INFO("[get_custom_agent_infos] fetching sub_agent: {}", m);
            auto fetched = co_await agents.get_agent_by_id(context, m);
            if (!fetched) co_return std::unexpected(task::TaskExecError::agent(fetched.error().display()));
            list.push_back(std::move(*fetched));
        }
    }
    CORVO_LOG_INFO("[get_custom_agent_infos] agent_list built, total_agents={}", list.size());

    CORVO_LOG_INFO("[get_custom_agent_infos] before read_all_mcp_servers");
    const auto mcp_servers = task ? task->read_all_mcp_servers() : std::nullopt;
    const auto extensions = task ? task->mcp_extensions() : std::nullopt;
    CORVO_LOG_INFO("[get_custom_agent_infos] after read_all_mcp_servers");

    CustomAgentInfos out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& a = list[i];
        if (!is_custom(a.type)) {
            std::vector<std::string> custom_members;
            for (const auto& m : a.members) {
                const auto* member = find_agent(list, m);
                if (member && is_custom(member->type)) custom_members.push_back(m);
            }
            if (!custom_members.empty()) out.agent_members[a.agent_id] = std::move(custom_members);
            continue;
        }
        CORVO_LOG_INFO("[get_custom_agent_infos] processing custom agent: {}", a.agent_id);
        out.agent_members[a.agent_id] = a.members;
        agent::CustomAgentInfo info;
        info.agent_id = a.agent_id;
        info.unique_name = a.unique_name;
        info.name = a.name;
        info.agent_type = a.type;
        info.prompt = a.prompt;
        info.description = a.description;
        if (decouple || is_v3_turn(turn_agent_type)) {
            if (is_v3_turn(turn_agent_type)) info.agent_type = AgentType::custom_v3;
        }
        if (decouple && task) {
            for (auto& name : task->task_tools_for_key(""))
                if (!is_excluded_agent_tool(name)) info.tool_name.push_back(std::move(name));
        } else {
            for (const auto& tool : a.built_in_tool_list)
                if (!is_excluded_agent_tool(tool.value)) info.tool_name.push_back(tool.value);
        }
        // The MCP groups an agent may use: the task's servers capped for it (without a capping
        // hook, those it lists by name).
        std::optional<std::vector<adapter::McpInfo>> groups;
        if (cap && extensions) {
            auto capped = co_await cap(extensions, a);
            if (capped && !capped->empty()) groups = mcp_infos_of(*capped);
        } else if (mcp_servers && !a.mcp_list.empty()) {
            std::vector<adapter::McpInfo> picked;
            for (const auto& server : *mcp_servers)
                for (const auto& wanted : a.mcp_list)
                    if (wanted.name == server.server_name) picked.push_back(server);
            if (!picked.empty()) groups = std::move(picked);
        }
        if (groups) {
            std::map<std::string, std::vector<std::string>> names;
            for (const auto& group : *groups) {
                std::vector<std::string> tools;
                for (const auto& tool : group.tools) tools.push_back(tool.name);
                names[group.server_name] = std::move(tools);
            }
            info.mcp_tool_name = std::move(names);
        }
        if (i != 0) {
            if (groups) out.subagent_mcp_map[a.agent_id] = *groups;
            out.subagent_mcp_infos.push_back(groups);
        }
        out.custom_agent_list.push_back(std::move(info));
    }
    co_return out;
}

}  // namespace corvo::plan
