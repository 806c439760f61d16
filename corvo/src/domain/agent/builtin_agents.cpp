#include "domain/agent/builtin_agents.hpp"
#include "domain/agent/agent_entity.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "infrastructure/util/string_store.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

namespace corvo::agent {

namespace {

using agent_v3::AgentType;
namespace bj = boost::json;

struct Entry {
    std::string_view name;
    std::string_view id;
    AgentType type;
    bool listed;
    bool second_flag;
    std::vector<std::string> members;
    std::string_view description_key = {};  // the built-in YAML description document
};

// The description of the document under the key. The texts are built in: one that is missing or
// does not read is a defect of the build, and the catalogue is not built.
std::string builtin_description(std::string_view key) {
    auto info = parse_agent_prompt_info(util::get_string(key));
    if (!info) throw std::logic_error("built-in agent description " + std::string(key) + " cannot be read: " + info.error());
    return std::move(info->description);
}

BuiltinAgent make_builtin(const Entry& e, std::int64_t now) {
    BuiltinAgent b;
    b.agent.agent_id = std::string(e.id);
    b.agent.name = std::string(e.name);
    b.agent.type = e.type;
    b.agent.members = e.members;
    if (!e.description_key.empty()) b.agent.description = builtin_description(e.description_key);
    b.agent.created_at = now;
    b.agent.updated_at = now;
    b.call_schema = bj::object{};
    build_agent_tool_schema(b.call_schema);
    b.listed = e.listed;
    b.second_flag = e.second_flag;
    return b;
}

std::vector<BuiltinAgent> build_catalogue() {
    const std::int64_t now = util::unix_seconds_now();
    const std::vector<Entry> entries = {
        {"Reader", "reader", AgentType::reader, false, false, {}, "agent_reader"},
        {"Vemo Builder", "builder", AgentType::builder, true, true, {}},
        {"Vemo Builder with MCP", "builder_with_mcp", AgentType::builder_with_mcp, true, true, {}},
        {"VOND Builder", "ui_builder", AgentType::ui_builder, true, false,
         {"vond_document", "vond_coding", "vond_dev_builder"}},
        {"VOND Document", "vond_document", AgentType::ui_builder_requirement, false, false, {}, "agent_ui_builder_requirement"},
        {"VOND Project Preparation", "vond_project_preparation", AgentType::ui_builder_project_preparation, false,
         false, {}, "agent_ui_builder_project_preparation"},
        {"VOND Coding", "vond_coding", AgentType::ui_builder_coding, false, false, {}, "agent_ui_builder_coding"},
        {"Vemo Builder", "vond_dev_builder", AgentType::ui_builder_dev, false, true, {}, "agent_dev_builder"},
        {"Chat", "chat", AgentType::chat, true, false, {}},
        {"Vemo Inline Chat", "inline_chat", AgentType::inline_chat, false, false, {}},
        {"VOND Coder", "vond_coder", AgentType::vond_coder, true, false, {}},
        {"Search Agent", "agent_vond_coder_search_agent", AgentType::search, false, false, {}},
        {"VOND Builder", "vond_builder", AgentType::vond_builder, false, false, {}},
        {"Document Agent", "agent_ui_builder_requirement", AgentType::vond_builder_document, false, false, {}},
        {"Dev Agent", "agent_dev_builder", AgentType::vond_builder_dev, false, false, {}},
        {"Project Preparation Agent", "agent_ui_builder_project_preparation",
         AgentType::vond_builder_project_preparation, false, false, {}},
        {"Web Development Agent", "agent_vond_builder_web_development", AgentType::vond_builder_web_development,
         false, false, {}},
        {"Builder", "builder_v3", AgentType::builder_v3, true, false, {}},
        {"Builder with MCP", "builder_with_mcp_v3", AgentType::builder_with_mcp_v3, true, false, {}},
        {"Refactor Scoper", "refactor_scoper", AgentType::refactor_scoper, true, false, {}},
        {"Refactor Finder", "refactor_finder", AgentType::refactor_finder, true, false, {}},
        {"Refactor Planner", "refactor_planner", AgentType::refactor_planner, true, false, {}},
        {"Refactor Incrementer", "refactor_incrementer", AgentType::refactor_incrementer, true, false, {}},
        {"Chat", "chat_v3", AgentType::chat_v3, true, false, {}},
        {"Code Reviewer", "code_reviewer", AgentType::code_reviewer, true, false, {}},
        {"Code Review Summary", "code_review_summary", AgentType::code_review_summary, true, false, {}},
    };
    std::vector<BuiltinAgent> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(make_builtin(e, now));
    // The v3 builder is a bare record: no call schema of its own.
    for (auto& b : out)
        if (b.agent.type == AgentType::builder_v3) b.call_schema = bj::object{};
    return out;
}

}  // namespace

std::string_view agent_kind_display_name(AgentType type) {
    static constexpr std::array<std::string_view, 31> names = {
        "Custom",          "Builder",           "BuilderWithMcp",
        "Chat",            "InlineChat",        "Reader",
        "UIBuilder",       "UIBuilderDocument", "UIBuilderProjectPreparation",
        "UIBuilderCoding", "UIDevBuilder",      "VondCoder",
        "VondCoderSearch", "BuilderV3",         "BuilderWithMcpV3",
        "ChatV3",          "CustomV3",          "VondBuilder",
        "VondBuilderSearch", "VondBuilderDocument", "VondBuilderProjectPreparation",
        "VondBuilderDev",  "VondBuilderWebDevelopment", "RefactorScoper",
        "RefactorFinder",  "RefactorPlanner",   "RefactorIncrementer",
        "CodeReviewer",    "DSLAgent",          "CodeReviewSummary",
        "RevaveduUpdate",
    };
    const auto i = static_cast<std::size_t>(type);
    return i < names.size() ? names[i] : std::string_view{};
}

namespace {

struct DslRow {
    std::string_view id;
    std::string_view display_name;
    std::string_view dsl_name;
};
constexpr std::array<DslRow, 3> dsl_rows = {{
    {"vond_team", "VOND Team", "vond_team"},
    {"generate_revavedu", "generate_revavedu_dsl_internal", "generate_revavedu_dsl_internal"},
    {"update_revavedu", "update_revavedu_dsl_internal", "update_revavedu_dsl_internal"},
}};

const DslRow* find_dsl_row(std::string_view id) {
    for (const auto& r : dsl_rows)
        if (r.id == id) return &r;
    return nullptr;
}

}  // namespace

const std::vector<BuiltinAgent>& builtin_agents() {
    static const std::vector<BuiltinAgent> catalogue = build_catalogue();
    return catalogue;
}

const BuiltinAgent* find_builtin_agent(std::string_view agent_id) {
    for (const auto& b : builtin_agents())
        if (b.agent.agent_id == agent_id) return &b;
    return nullptr;
}

std::vector<const BuiltinAgent*> sub_agents_of(const std::vector<std::string>& member_ids) {
    std::vector<const BuiltinAgent*> out;
    if (member_ids.empty()) return out;
    for (const auto& builtin : builtin_agents())
        if (std::find(member_ids.begin(), member_ids.end(), builtin.agent.agent_id) != member_ids.end())
            out.push_back(&builtin);
    return out;
}

std::vector<Agent> builtin_agents_for_user(const std::string& user_id) {
    std::vector<Agent> out;
    for (const auto& b : builtin_agents()) {
        if (!b.listed) continue;
        out.push_back(b.agent);
        out.back().user_id = user_id;
    }
    return out;
}

void build_agent_tool_schema(bj::value& schema) {
    if (!schema.is_object()) schema = bj::object{};
    auto& obj = schema.as_object();
    obj["type"] = "object";
    auto& props = obj["properties"];
    if (!props.is_object()) props = bj::object{};
    props.as_object()["instruction"] = bj::object{
        {"description",
         "the instruction you need to provide the corresponding Agent with, such as the goal to achieve and any "
         "important considerations. Please keep it as simple as possible."},
        {"type", "string"},
    };
}

bool is_dsl_agent_id(std::string_view agent_id) { return find_dsl_row(agent_id) != nullptr; }

std::optional<std::string> dsl_name_of(std::string_view agent_id) {
    if (const auto* r = find_dsl_row(agent_id)) return std::string(r->dsl_name);
    return std::nullopt;
}

std::optional<Agent> dsl_agent_by_id(std::string_view agent_id, const std::string& user_id) {
    const auto* r = find_dsl_row(agent_id);
    if (!r) return std::nullopt;
    Agent a;
    a.agent_id = std::string(r->id);
    a.user_id = user_id;
    a.name = std::string(r->display_name);
    a.type = AgentType::dsl_agent;
    a.created_at = a.updated_at = util::unix_seconds_now();
    return a;
}

std::expected<CloudAgentVersion, std::string> get_cloud_agent_version(AgentType type) {
    const auto code = static_cast<int>(type);
    if (code == 11 || (code >= 13 && code <= 17) || (code >= 23 && code <= 29)) return CloudAgentVersion::v3;
    if (code >= 0 && code <= 3) return CloudAgentVersion::v2;
    if (code == 4) return CloudAgentVersion::v1;
    return std::unexpected("unsupport agentType: " + std::string(agent_kind_display_name(type)));
}

}  // namespace corvo::agent
