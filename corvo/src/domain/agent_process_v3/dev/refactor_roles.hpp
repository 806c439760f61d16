#pragma once
// The four refactor roles (scoper, finder, planner, incrementer): read-only analysis agents that
// the factory does not create. Each answers its record, its tools without a finish tool, the
// review model override, and its tool box straight from build_toolbox.

#include "domain/agent_process_v3/common/utils/role_support.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace corvo::agent_process_v3 {

enum class RefactorRoleKind { scoper, finder, planner, incrementer };

using RefactorRoleIdentity = RoleIdentity;
const RefactorRoleIdentity& refactor_role_identity(RefactorRoleKind kind);

class RefactorRole {
public:
    RefactorRole(RefactorRoleKind kind, agent::Agent entity, RoleDeps deps);

    RefactorRoleKind kind() const { return kind_; }
    const agent::Agent& entity() const { return entity_; }
    AgentType agent_type() const { return entity_.type; }
    std::string id() const { return entity_.agent_id; }
    std::string name() const { return entity_.name; }

    // The record's tools for the request, without a finish tool.
    std::vector<std::shared_ptr<framework::tool::Tool>> tools(const agent_v3::workflow::AgentEnvironment* env) const;
    boost::asio::awaitable<std::optional<model::CustomModel>> model_config_override(model::CustomModel model) const;
    // "show_diff" when enabled, the read and search tools, "WebSearch" (never "WebFetch"), the
    // diagnostics, preview and compaction tools, then the end-of-work tool.
    agent_v3::workflow::Created<std::shared_ptr<framework::tool::ToolBox>> build_toolbox(
        const V2RunTaskConfig& run_config, const agent_v3::workflow::AgentEnvironment* env) const;

private:
    RefactorRoleKind kind_;
    agent::Agent entity_;
    RoleDeps deps_;
};

agent_v3::workflow::Created<std::shared_ptr<RefactorRole>> make_refactor_role(RefactorRoleKind kind, RoleDeps deps);

}  // namespace corvo::agent_process_v3
