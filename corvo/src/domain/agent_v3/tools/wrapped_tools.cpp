#include "domain/agent_v3/tools/wrapped_tools.hpp"

#include "domain/agent_v3/tools/aliased_tool.hpp"
#include "domain/agent_v3/tools/ask_user_question_tool.hpp"
#include "domain/agent_v3/tools/command_tools.hpp"
#include "domain/agent_v3/tools/edit_tool.hpp"
#include "domain/agent_v3/tools/exit_plan_mode_tool.hpp"
#include "domain/agent_v3/tools/file_writer_tools.hpp"
#include "domain/agent_v3/tools/get_diagnostics_tool.hpp"
#include "domain/agent_v3/tools/glob_tool.hpp"
#include "domain/agent_v3/tools/grep_tool.hpp"
#include "domain/agent_v3/tools/ls_tool.hpp"
#include "domain/agent_v3/tools/marker_tools.hpp"
#include "domain/agent_v3/tools/read_tool.hpp"
#include "domain/agent_v3/tools/web_fetch_tool.hpp"
#include "domain/agent_v3/tools/write_tool.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/v3_adapter/v3_tool_adapter.hpp"

namespace corvo::agent_v3::tools {

namespace {

using toolcall::ToolName;

// The typed tool inside a catalogue tool, sharing its ownership.
template <class T>
std::shared_ptr<const T> typed_of(const std::shared_ptr<framework::tool::Tool>& made) {
    std::shared_ptr<framework::tool::Tool> tool = without_alias(made);
    const auto* wrapper = dynamic_cast<const framework::tool::TypedToolWrapper<T>*>(tool.get());
    if (!wrapper) return nullptr;
    return std::shared_ptr<const T>(tool, &wrapper->typed());
}

template <class T>
void add(WrappedTools& out, const ToolCreationInput& input, ToolName code, bool streams = false) {
    const std::string name = toolcall::tool_name_as_str(code);
    const ToolCatalogueItem* item = find_v3_tool(code);
    if (!item) {
        out.failures.push_back(name + ": not in this build");
        return;
    }
    auto made = item->create(input);
    if (!made) {
        out.failures.push_back(name + ": " + made.error());
        return;
    }
    auto typed = typed_of<T>(*made);
    auto definition = toolcall::build_tool_definition(code);
    if (!typed || !definition) {
        out.failures.push_back(name + ": " + (definition ? std::string("not a typed tool") : definition.error().display()));
        return;
    }
    out.tools.push_back(toolcall::v3_adapter::make_v3_tool_adapter<T>(std::move(*definition), std::move(typed),
                                                                      input.services, streams));
}

}  // namespace

WrappedTools cloud_task_wrapped_tools(const ToolCreationInput& input) {
    WrappedTools out;
    add<GlobTool>(out, input, ToolName::Glob);
    add<LSTool>(out, input, ToolName::LS);
    add<GrepTool>(out, input, ToolName::Grep);
    add<ReadTool>(out, input, ToolName::Read);
    add<EditTool>(out, input, ToolName::Edit);
    add<GetDiagnosticsTool>(out, input, ToolName::GetDiagnostics);
    add<MultiEditTool>(out, input, ToolName::MultiEdit);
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
    add<WriteTool>(out, input, ToolName::Write, true);
    add<ExitPlanModeTool>(out, input, ToolName::ExitPlanMode, true);
    return out;
}

}  // namespace corvo::agent_v3::tools
