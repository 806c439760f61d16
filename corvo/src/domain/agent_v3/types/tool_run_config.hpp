#pragma once
// The tool run configuration a v3 tool reads from its call's extensions: the run record of the
// tool call it serves, then the run text and a counter.

#include "domain/toolcall/toolcall_entity.hpp"
#include "framework/tool/tool_context.hpp"

#include <cstdint>
#include <string>

namespace corvo::agent_v3 {

struct V2ToolRunConfig {
    toolcall::ToolcallEntity run_record;
    std::string run_text;
    std::uint64_t run_counter = 0;
};

// Stores `config` in the input's extensions under V2ToolRunConfig, replacing an earlier one, and
// answers the input.
framework::tool::ToolContext attach_tool_call_context(framework::tool::ToolContext input, V2ToolRunConfig config);

}  // namespace corvo::agent_v3
