#include "domain/agent_v3/prompt_provider/plan_prompt_formatter.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json.hpp>

namespace corvo::agent_v3::prompt_provider {

std::optional<ToolBlock> format_tool_block(const ToolBlockInput& input, toolcall::ToolName tool) {
    auto found = toolcall::get_tool_by_name(*input.tools, toolcall::tool_name_text(tool));
    if (!found) return std::nullopt;
    const auto& definition = found->definition();
    if (definition.extra_flag) return std::nullopt;
    auto prompt = toolcall::get_tool_prompt(definition, *input.model, input.selection, input.view);
    boost::json::object object;
    object["description"] = prompt.description;
    object["name"] = definition.name;
    object["params"] = prompt.params;
    return ToolBlock{definition.name, "<tool>\n" + json::to_text(object) + "\n</tool>", definition.further_text_a};
}

}  // namespace corvo::agent_v3::prompt_provider
