/*
 * Adds the file tools to a wrapped tool list, one templated call for each tool type. A tool that
 * cannot be made goes to the list's failures and the next ones are still tried.
 */
#include "domain/agent_v3/tools/wrapped_tools_detail.hpp"

#include "domain/agent_v3/tools/edit_tool.hpp"
#include "domain/agent_v3/tools/get_diagnostics_tool.hpp"
#include "domain/agent_v3/tools/glob_tool.hpp"
#include "domain/agent_v3/tools/grep_tool.hpp"
#include "domain/agent_v3/tools/ls_tool.hpp"
#include "domain/agent_v3/tools/read_tool.hpp"

namespace corvo::agent_v3::tools::wrapped {

void add_file_tools(WrappedTools& out, const ToolCreationInput& input) {
    using toolcall::ToolName;
    // Each type must match its code: add looks the tool up by code, then casts it to the type, and
    // a mismatch ends as a failure entry.
    add<GlobTool>(out, input, ToolName::Glob);
    add<LSTool>(out, input, ToolName::LS);
    add<GrepTool>(out, input, ToolName::Grep);
    add<ReadTool>(out, input, ToolName::Read);
    add<EditTool>(out, input, ToolName::Edit);
    add<GetDiagnosticsTool>(out, input, ToolName::GetDiagnostics);
    add<MultiEditTool>(out, input, ToolName::MultiEdit);
}

}  // namespace corvo::agent_v3::tools::wrapped
