#include "domain/adapter/agent_server_bodies.hpp"

namespace corvo::adapter {

using agent_v3::AgentType;

std::string_view cloud_agent_version_label(agent::CloudAgentVersion version) {
    switch (version) {
        case agent::CloudAgentVersion::v1: return "V1";
        case agent::CloudAgentVersion::v2: return "V2";
        case agent::CloudAgentVersion::v3: return "V3";
    }
    return "V1";
}

std::string_view agent_scene_function(AgentType type) {
    switch (type) {
        case AgentType::chat: return "chat";
        case AgentType::inline_chat: return "inline_chat";
        case AgentType::ui_builder:
        case AgentType::ui_builder_requirement:
        case AgentType::ui_builder_project_preparation:
        case AgentType::ui_builder_coding:
        case AgentType::ui_builder_dev: return "ui_builder_v2";
        case AgentType::vond_coder:
        case AgentType::search: return "vond_coder";
        case AgentType::builder_v3:
        case AgentType::builder_with_mcp_v3:
        case AgentType::custom_v3: return "builder_v3";
        case AgentType::chat_v3: return "chat_v3";
        case AgentType::vond_builder:
        case AgentType::vond_builder_search:
        case AgentType::vond_builder_document:
        case AgentType::vond_builder_dev:
        case AgentType::vond_builder_web_development: return "vond_builder";
        case AgentType::refactor_scoper:
        case AgentType::refactor_finder:
        case AgentType::refactor_planner:
        case AgentType::refactor_incrementer: return "refactor";
        case AgentType::code_reviewer: return "code_reviewer";
        case AgentType::code_review_summary: return "code_review_summary";
        default: return "builder";
    }
}

}  // namespace corvo::adapter
