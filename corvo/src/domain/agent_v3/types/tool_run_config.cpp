#include "domain/agent_v3/types/tool_run_config.hpp"

namespace corvo::agent_v3 {

framework::tool::ToolContext attach_tool_call_context(framework::tool::ToolContext input, V2ToolRunConfig config) {
    if (!input.extensions) input.extensions = std::make_shared<framework::TypeRegistry>();
    input.extensions->set_global<V2ToolRunConfig>(std::move(config));
    return input;
}

}  // namespace corvo::agent_v3
