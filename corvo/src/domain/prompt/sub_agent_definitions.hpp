#pragma once
// The vond coder's two built-in sub-agent definitions (YAML with a description and the JSON texts
// of its parameters and response), parsed once per process.

#include <string>

namespace corvo::prompt {

struct SubAgentDefinition {
    std::string description;
    std::string params;    // JSON schema text
    std::string response;  // JSON schema text
};

const SubAgentDefinition& vond_coder_custom_sub_agent_definition();
const SubAgentDefinition& vond_coder_search_agent_definition();

}  // namespace corvo::prompt
