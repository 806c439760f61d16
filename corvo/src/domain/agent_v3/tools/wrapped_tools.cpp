/*
 * Builds the two wrapped tool lists from one creation input, using the same add step for each
 * tool. Failures are collected beside the tools, so a list may come back shorter than the calls
 * made here.
 */
#include "domain/agent_v3/tools/wrapped_tools.hpp"

#include "domain/agent_v3/tools/ask_user_question_tool.hpp"
#include "domain/agent_v3/tools/command_tools.hpp"
#include "domain/agent_v3/tools/exit_plan_mode_tool.hpp"
#include "domain/agent_v3/tools/file_writer_tools.hpp"
#include "domain/agent_v3/tools/marker_tools.hpp"
#include "domain/agent_v3/tools/web_fetch_tool.hpp"
#include "domain/agent_v3/tools/wrapped_tools_detail.hpp"
#include "domain/agent_v3/tools/write_tool.hpp"

namespace corvo::agent_v3::tools {

using toolcall::ToolName;
using wrapped::add;

WrappedTools cloud_task_wrapped_tools(const ToolCreationInput& input) {
    WrappedTools out;
    // The file tools go in first because the order of these calls is the order of the finished
    // list.
    wrapped::add_file_tools(out, input);
    add<CompactFakeTool>(out, input, ToolName::CompactFake);
    add<CheckCommandStatusTool>(out, input, ToolName::CheckCommandStatus);
    add<WebFetchTool>(out, input, ToolName::WebFetch);
    add<AskUserQuestionTool>(out, input, ToolName::AskUserQuestion);
    add<WriteRefactorOutputTool>(out, input, ToolName::write_refactor_output);
    add<NotifyUserTool>(out, input, ToolName::NotifyUser);
    return out;
}

WrappedTools task_streaming_wrapped_tools(const ToolCreationInput& input) {
    WrappedTools out;
    // The last argument turns on the adapter's streaming; the other list leaves it at its default
    // of false.
    add<WriteTool>(out, input, ToolName::Write, true);
    add<ExitPlanModeTool>(out, input, ToolName::ExitPlanMode, true);
    return out;
}

}  // namespace corvo::agent_v3::tools
