#pragma once
// The list of sub-agents that the Task tool shows the model in its description.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::framework::core {

// What the list shows of one agent: its descriptor's name and description when it has one (else
// its own name and description), and the names of its tool box's tools in the box's order.
struct SubAgentInfo {
    std::string name;
    std::string description;
    std::vector<std::string> tools;
};

// One line per agent: "- <name>: <description>", then "(Tools: a, b)" when it has tools, then a
// line feed.
std::string sub_agent_description_text(std::span<const SubAgentInfo> agents);

// The template with every `{{ sub_agent_description }}` replaced by the list above; the rest of the
// template is left as it is.
std::string render_sub_agent_description(std::span<const SubAgentInfo> agents, std::string_view template_text);

}  // namespace corvo::framework::core
