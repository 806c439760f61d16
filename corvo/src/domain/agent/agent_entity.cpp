/*
 * Builds agent entities and reads the role definitions of the built-in ones. For a built-in agent
 * the plain entity is made first, then its members and tool schema, and last, if a role key is
 * given, the role text is looked up, parsed as YAML and stored, its description also going to the
 * agent. The lookup is passed in, and builtin_role_texts supplies one over the built-in strings.
 * Missing or unreadable roles come back as error text.
 */
#include "domain/agent/agent_entity.hpp"

#include "infrastructure/util/string_store.hpp"
#include "infrastructure/yaml/yaml_reader.hpp"

#include <boost/json.hpp>

#include <array>
#include <chrono>

namespace corvo::agent {

namespace bj = boost::json;
using agent_v3::AgentType;

// Uses the enumerator's number as an index, so the table must follow the order of AgentType from
// 0: 0 gives "Custom", 30 gives "RevaveduUpdate", and 31 or more gives "Unknown".
std::string_view agent_type_variant_name(AgentType type) {
    // The size is fixed by hand. Too many names fail to compile, but too few leave empty names at
    // the end without any complaint.
    static constexpr std::array<std::string_view, 31> names = {
        "Custom",          "Builder",           "BuilderWithMcp",
        "Chat",            "InlineChat",        "Reader",
        "UiBuilder",       "UiBuilderRequirement", "UiBuilderProjectPreparation",
        "UiBuilderCoding", "UiBuilderDev",      "VondCoder",
        "Search",          "BuilderV3",         "BuilderWithMcpV3",
        "ChatV3",          "CustomV3",          "VondBuilder",
        "VondBuilderSearch", "VondBuilderDocument", "VondBuilderProjectPreparation",
        "VondBuilderDev",  "VondBuilderWebDevelopment", "RefactorScoper",
        "RefactorFinder",  "RefactorPlanner",   "RefactorIncrementer",
        "CodeReviewer",    "DslAgent",          "CodeReviewSummary",
        "RevaveduUpdate",
    };
    // Unsigned, so a negative value would become huge and fail the bound check too.
    const auto i = static_cast<std::size_t>(type);
    return i < names.size() ? names[i] : std::string_view("Unknown");
}

// A document that does not parse and a record that does not fit both end as plain error text; the
// caller adds which role it was.
std::expected<AgentPromptInfo, std::string> parse_agent_prompt_info(std::string_view text) {
    auto doc = yaml::parse_document(text);
    if (!doc) return std::unexpected(doc.error().text());
    AgentPromptInfo info;
    static constexpr yaml::Field fields[] = {{"description", true}, {"params", false}, {"response", false}};
    auto read = yaml::read_record(**doc, "struct AgentPromptInfo", fields,
                                  [&](std::size_t i, const yaml::Node& value) -> std::expected<void, yaml::Error> {
                                      // `i` is the position in `fields`, so that array and these
                                      // branches must change together.
                                      if (i == 0) {
                                          // The description has to be readable as text and stops
                                          // the reading if it is not; params and response are
                                          // converted to JSON instead.
                                          auto t = yaml::read_text(value);
                                          if (!t) return std::unexpected(t.error());
                                          info.description = std::move(*t);
                                      } else if (i == 1) {
                                          info.params = yaml::to_json(value);
                                      } else {
                                          info.response = yaml::to_json(value);
                                      }
                                      return {};
                                  });
    if (!read) return std::unexpected(read.error().text());
    return info;
}

RoleTextLookup builtin_role_texts() {
    return [](std::string_view key) -> std::optional<std::string> {
        auto text = util::find_builtin_string(key);
        if (!text) return std::nullopt;
        // Copied into a string, so the result does not depend on the store's storage.
        return std::string(*text);
    };
}

// Without a role key the lookup is not consulted, and both the role and the agent's description
// are left as they were created.
std::expected<BuiltinEntity, std::string> new_builtin_agent_entity(std::string display_name, std::string id,
                                                                   AgentType type, bool main_agent,
                                                                   std::vector<std::string> sub_agents,
                                                                   std::optional<std::string> role_key,
                                                                   bool builder_based, const RoleTextLookup& lookup) {
    BuiltinEntity out;
    out.agent = new_agent_entity(type, std::move(display_name), std::move(id));
    out.agent.members = std::move(sub_agents);
    // Has to be an object before build_agent_tool_schema, which fills it in place.
    out.tool_schema = bj::object{};
    build_agent_tool_schema(out.tool_schema);
    out.main_agent = main_agent;
    out.builder_based = builder_based;
    if (role_key) {
        // An empty lookup counts as text not found; calling it unchecked would throw.
        std::optional<std::string> text = lookup ? lookup(*role_key) : std::nullopt;
        if (!text) return std::unexpected("role definition " + *role_key + " is missing");
        auto info = parse_agent_prompt_info(*text);
        if (!info) return std::unexpected("role definition " + *role_key + " cannot be read: " + info.error());
        // Copied before the next line moves the whole record into `role`.
        out.agent.description = info->description;
        out.role = std::move(*info);
    }
    return out;
}

Agent new_agent_entity(AgentType type, std::string display_name, std::string id) {
    Agent a;
    a.agent_id = std::move(id);
    a.name = std::move(display_name);
    a.type = type;
    // One clock reading serves both times, so a new agent has equal values, in whole seconds since
    // the epoch.
    a.created_at = a.updated_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return a;
}

// The first match in list order wins. The result points into the built-in list, so the caller does
// not own it, and is null when the type has no entry.
const BuiltinAgent* find_builtin_agent_by_type(AgentType type) {
    for (const auto& b : builtin_agents())
        if (b.agent.type == type) return &b;
    return nullptr;
}

// The views refer to string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> builtin_role_keys() {
    return {"agent_ui_builder_requirement",   "agent_ui_builder_project_preparation",
            "agent_ui_builder_coding",        "agent_dev_builder",
            "agent_vond_coder_search_agent",  "agent_vond_builder_web_development"};
}

}  // namespace corvo::agent
