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

// What a kind of agent decides elsewhere, one flag a decision, so that each set of kinds is written
// once, here, under the name of what it decides.
struct AgentTypeTraits {
    bool runs_v3_agent = false;     // its local task runs on the v3 agent; its chat process is "v3"
    bool enriched_as_v3 = false;    // a plan step's prompt variables are those of a v3 agent
    bool ui_builder_family = false; // the UI builder and its steps: no todo tools
    bool builder_memento = false;   // the UI and vond builders: the vond kind of shallow memento
};

constexpr AgentTypeTraits agent_type_traits(AgentType type) {
    using T = AgentType;
    AgentTypeTraits t;
    switch (type) {
    case T::ui_builder: t.runs_v3_agent = t.ui_builder_family = t.builder_memento = true; break;
    case T::ui_builder_requirement:
    case T::ui_builder_project_preparation:
    case T::ui_builder_coding: t.ui_builder_family = t.builder_memento = true; break;
    case T::vond_builder: t.runs_v3_agent = t.enriched_as_v3 = t.builder_memento = true; break;
    case T::vond_builder_search:
    case T::vond_builder_document:
    case T::vond_builder_project_preparation:
    case T::vond_builder_web_development: t.builder_memento = true; break;
    case T::vond_coder:
    case T::builder_v3:
    case T::builder_with_mcp_v3:
    case T::chat_v3:
    case T::custom_v3:
    case T::refactor_scoper:
    case T::refactor_finder:
    case T::refactor_planner:
    case T::refactor_incrementer:
    case T::code_reviewer:
    case T::code_review_summary: t.runs_v3_agent = t.enriched_as_v3 = true; break;
    case T::dsl_agent: t.enriched_as_v3 = true; break;
    default: break;
    }
    return t;
}

// The kind whose wire name equals `name` exactly (case and white space included), or nothing.
std::optional<AgentType> agent_type_from_str(std::string_view name);
std::string_view agent_type_as_str(AgentType type);

}  // namespace corvo::agent_v3
