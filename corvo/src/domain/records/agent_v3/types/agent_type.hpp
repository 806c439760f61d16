#pragma once
// The kinds of agent a run or a custom agent can be, stored by code and written by name.

#include <boost/describe/enum.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvo::agent_v3 {

enum class AgentType : std::uint8_t {
    custom,
    builder,
    builder_with_mcp,
    chat,
    inline_chat,
    reader,
    ui_builder,
    ui_builder_requirement,
    ui_builder_project_preparation,
    ui_builder_coding,
    ui_builder_dev,
    vond_coder,
    search,
    builder_v3,
    builder_with_mcp_v3,
    chat_v3,
    custom_v3,
    vond_builder,
    vond_builder_search,
    vond_builder_document,
    vond_builder_project_preparation,
    vond_builder_dev,
    vond_builder_web_development,
    refactor_scoper,
    refactor_finder,
    refactor_planner,
    refactor_incrementer,
    code_reviewer,
    dsl_agent,
    code_review_summary,
    revavedu_update,
};
BOOST_DESCRIBE_ENUM(AgentType, custom, builder, builder_with_mcp, chat, inline_chat, reader, ui_builder,
                    ui_builder_requirement, ui_builder_project_preparation, ui_builder_coding, ui_builder_dev,
                    vond_coder, search, builder_v3, builder_with_mcp_v3, chat_v3, custom_v3, vond_builder,
                    vond_builder_search, vond_builder_document, vond_builder_project_preparation, vond_builder_dev,
                    vond_builder_web_development, refactor_scoper, refactor_finder, refactor_planner,
                    refactor_incrementer, code_reviewer, dsl_agent, code_review_summary, revavedu_update)

// The kind whose wire name equals `name` exactly (case and white space included), or nothing.
std::optional<AgentType> agent_type_from_str(std::string_view name);
std::string_view agent_type_as_str(AgentType type);

}  // namespace corvo::agent_v3
