/*
 * Turns a list of agents into text lines and splices them into a template in one left-to-right
 * pass.
 */
#include "framework/core/sub_agent_description.hpp"

namespace corvo::framework::core {

std::string sub_agent_description_text(std::span<const SubAgentInfo> agents) {
    std::string out;
    for (const auto& agent : agents) {
        out += "- " + agent.name + ": " + agent.description;
        if (!agent.tools.empty()) {
            // No space is put before the bracket: name "a", description "finds", tools x and y
            // give "- a: finds(Tools: x, y)".
            out += "(Tools: ";
            for (std::size_t i = 0; i < agent.tools.size(); ++i) {
                if (i) out += ", ";
                out += agent.tools[i];
            }
            out += ")";
        }
        out += "\n";
    }
    return out;
}

std::string render_sub_agent_description(std::span<const SubAgentInfo> agents, std::string_view template_text) {
    constexpr std::string_view variable = "sub_agent_description";
    const std::string description = sub_agent_description_text(agents);
    std::string out;
    std::size_t pos = 0;
    while (pos < template_text.size()) {
        auto open = template_text.find("{{", pos);
        if (open == std::string_view::npos) break;
        auto close = template_text.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        std::string_view inside = template_text.substr(open + 2, close - open - 2);
        auto first = inside.find_first_not_of(" \t");
        auto last = inside.find_last_not_of(" \t");
        // Blanks and tabs around the name are ignored, so "{{sub_agent_description}}" matches too;
        // braces holding only blanks leave `first` at npos and are copied through.
        bool ours = first != std::string_view::npos && inside.substr(first, last - first + 1) == variable;
        out.append(template_text.substr(pos, open - pos));
        if (ours) out += description;
        else out.append(template_text.substr(open, close + 2 - open));
        // The scan goes on in the template, so braces inside an inserted description are not
        // expanded.
        pos = close + 2;
    }
    // Copies what follows the last closed pair, including a "{{" that is never closed.
    out.append(template_text.substr(std::min(pos, template_text.size())));
    return out;
}

}  // namespace corvo::framework::core
