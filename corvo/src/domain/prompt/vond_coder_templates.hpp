#pragma once
// The vond coder's prompt templates in one catalogue, built once on first use from the built-in
// texts: per coder kind its base prompt, its user-input parts, its role definition (decoded) and
// its sub-agent result template, and the 28 snippets by name.

#include "domain/prompt/sub_agent_definitions.hpp"
#include "domain/records/model/vond_templates.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::prompt {

using VondCoderType = model::VondCoderAgentKind;

struct VondCoderTemplateSet {
    std::string base_prompt;
    std::vector<std::string> user_input;                 // cut at "\n---\n"
    const SubAgentDefinition* role_definition = nullptr;  // search_agent and custom_sub_agent
    std::optional<std::string> sub_agent_result;         // the same two
};

class VondCoderTemplates {
public:
    // Every one of the four kinds has a set.
    const VondCoderTemplateSet* coder(VondCoderType type) const;
    std::optional<std::string_view> snippet(std::string_view name) const;

    std::map<VondCoderType, VondCoderTemplateSet> coders;
    std::map<std::string, std::string, std::less<>> snippets;
};

// The process's catalogue; an undecodable built-in role definition stops the process on first use.
const VondCoderTemplates& vond_coder_templates();

}  // namespace corvo::prompt
