#include "domain/agent_v3/tools/tool_catalogue.hpp"

#include "domain/agent_v3/tools/apply_patch_tool.hpp"
#include "domain/agent_v3/tools/ask_user_question_tool.hpp"
#include "domain/agent_v3/tools/catalogue_creation.hpp"
#include "domain/agent_v3/tools/command_tools.hpp"
#include "domain/agent_v3/tools/complete_tool.hpp"
#include "domain/agent_v3/tools/aliased_tool.hpp"
#include "domain/agent_v3/tools/exit_plan_mode_tool.hpp"
#include "domain/agent_v3/tools/marker_tools.hpp"
#include "domain/agent_v3/tools/task_tool.hpp"
#include "domain/agent_v3/tools/web_search_tool.hpp"
#include "domain/agent_v3/tools/write_tool.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/toolcall/tool_definition.hpp"

#include <array>

namespace corvo::agent_v3::tools {

namespace {

using Made = std::expected<std::shared_ptr<framework::tool::Tool>, std::string>;

std::expected<toolcall::ToolDefinition, std::string> definition_of(toolcall::ToolName code) {
    auto definition = toolcall::build_tool_definition(code);
    if (!definition) return std::unexpected(definition.error().display());
    return std::move(*definition);
}

Made make_write(const ToolCreationInput& input) {
    auto environment = required_service<WriteToolEnvironmentFactory>(input, write_tool_name);
    if (!environment) return std::unexpected(std::move(environment.error()));
    auto definition = definition_of(toolcall::ToolName::Write);
    if (!definition) return std::unexpected(definition.error());
    return framework::tool::make_tool<WriteTool>(definition->description, definition->parameters,
                                                 std::move(*environment));
}

Made make_exit_plan_mode(const ToolCreationInput& input) {
    auto environment = required_service<PlanDocumentEnvironmentFactory>(input, exit_plan_mode_tool_name);
    if (!environment) return std::unexpected(std::move(environment.error()));
    auto plan_files = required_service<std::shared_ptr<plan::PlanFileRegistry>>(input, exit_plan_mode_tool_name);
    if (!plan_files) return std::unexpected(std::move(plan_files.error()));
    auto definition = definition_of(toolcall::ToolName::ExitPlanMode);
    if (!definition) return std::unexpected(definition.error());
    // The model's own reminders when the services can look them up.
    const auto* reminders = input.services ? input.services->try_get_global<PlanReminderLookup>() : nullptr;
    // The tool box also holds it under the snake_case name of its definition record.
    return with_alias(framework::tool::make_tool<ExitPlanModeTool>(definition->description, definition->parameters,
                                                                   std::move(*environment), **plan_files,
                                                                   reminders ? *reminders : PlanReminderLookup{}),
                      "exit_plan_mode");
}

template <auto Make>
Made make_command_front(const ToolCreationInput& input, toolcall::ToolName code, toolcall::ToolName legacy,
                        std::string_view tool) {
    auto definition = definition_of(code);
    if (!definition) return std::unexpected(definition.error());
    auto run = legacy_run(input, legacy, tool);
    if (!run) return std::unexpected(std::move(run.error()));
    return Make(definition->description, definition->parameters, std::move(*run));
}

Made make_run_command(const ToolCreationInput& input) {
    return make_command_front<make_run_command_tool>(input, toolcall::ToolName::RunCommand,
                                                     toolcall::ToolName::run_command, run_command_tool_name);
}

Made make_check_command_status(const ToolCreationInput& input) {
    return make_command_front<make_check_command_status_tool>(input, toolcall::ToolName::CheckCommandStatus,
                                                              toolcall::ToolName::check_command_status,
                                                              check_command_status_tool_name);
}

Made make_stop_command(const ToolCreationInput& input) {
    return make_command_front<make_stop_command_tool>(input, toolcall::ToolName::StopCommand,
                                                      toolcall::ToolName::stop_command, stop_command_tool_name);
}

Made make_complete(const ToolCreationInput& input) {
    auto definition = definition_of(toolcall::ToolName::Complete);
    if (!definition) return std::unexpected(definition.error());
    auto run = legacy_run(input, toolcall::ToolName::finish, complete_tool_name, finish_run_argument);
    if (!run) return std::unexpected(std::move(run.error()));
    return make_complete_tool(definition->description, definition->parameters, std::move(*run));
}

Made make_ask_user_question(const ToolCreationInput&) {
    auto definition = definition_of(toolcall::ToolName::AskUserQuestion);
    if (!definition) return std::unexpected(definition.error());
    return make_ask_user_question_tool(definition->description, definition->parameters);
}

Made make_apply_patch(const ToolCreationInput& input) {
    auto contexts = legacy_contexts(input, apply_patch_tool_name);
    if (!contexts) return std::unexpected(std::move(contexts.error()));
    auto definition = definition_of(toolcall::ToolName::ApplyPatch);
    if (!definition) return std::unexpected(definition.error());
    return make_apply_patch_tool(definition->description, definition->parameters,
                                 apply_patch_environments(std::move(*contexts)));
}

// The catalogue form of a creation function that has a form without services too.
constexpr CreatedTool (*from_input(CreatedTool (*create)(const ToolCreationInput&)))(const ToolCreationInput&) {
    return create;
}

const std::array<ToolCatalogueItem, 31> catalogue = {{
    {write_tool_name, toolcall::ToolName::Write, make_write},
    {exit_plan_mode_tool_name, toolcall::ToolName::ExitPlanMode, make_exit_plan_mode},
    {task_tool_name, toolcall::ToolName::Task, from_input(create_task_tool)},
    {run_command_tool_name, toolcall::ToolName::RunCommand, make_run_command},
    {check_command_status_tool_name, toolcall::ToolName::CheckCommandStatus, make_check_command_status},
    {stop_command_tool_name, toolcall::ToolName::StopCommand, make_stop_command},
    {ask_user_question_tool_name, toolcall::ToolName::AskUserQuestion, make_ask_user_question},
    {complete_tool_name, toolcall::ToolName::Complete, make_complete},
    {apply_patch_tool_name, toolcall::ToolName::ApplyPatch, make_apply_patch},
    {get_diagnostics_tool_name, toolcall::ToolName::GetDiagnostics, create_get_diagnostics_tool},
    {search_codebase_tool_name, toolcall::ToolName::SearchCodebase, from_input(create_search_codebase_tool)},
    {web_fetch_tool_name, toolcall::ToolName::WebFetch, create_web_fetch_tool},
    {web_search_tool_name, toolcall::ToolName::WebSearch, from_input(create_web_search_tool)},
    {compact_fake_tool_name, toolcall::ToolName::CompactFake, from_input(create_compact_fake_tool)},
    {notify_user_tool_name, toolcall::ToolName::NotifyUser, from_input(create_notify_user_tool)},
    {knowledge_tool_name, toolcall::ToolName::Knowledge, create_knowledge_tool},
    {todo_write_tool_name, toolcall::ToolName::TodoWrite, from_input(create_todo_write_tool)},
    {open_preview_tool_name, toolcall::ToolName::OpenPreview, from_input(create_open_preview_tool)},
    {run_mcp_tool_name, toolcall::ToolName::run_mcp, create_run_mcp_tool},
    {read_tool_name, toolcall::ToolName::Read, create_read_tool},
    {edit_tool_name, toolcall::ToolName::Edit, create_edit_tool},
    {multi_edit_tool_name, toolcall::ToolName::MultiEdit, create_multi_edit_tool},
    {search_replace_tool_name, toolcall::ToolName::SearchReplace, from_input(create_search_replace_tool)},
    {delete_file_tool_name, toolcall::ToolName::DeleteFile, from_input(create_delete_file_tool)},
    {ls_tool_name, toolcall::ToolName::LS, create_ls_tool},
    {glob_tool_name, toolcall::ToolName::Glob, create_glob_tool},
    {grep_tool_name, toolcall::ToolName::Grep, create_grep_tool},
    {write_to_file_tool_name, toolcall::ToolName::write_to_file, create_write_to_file_tool},
    {"write_to_product_document", toolcall::ToolName::write_to_product_document, create_write_to_product_document_tool},
    {"WriteRefactorOutput", toolcall::ToolName::write_refactor_output, create_write_refactor_output_tool},
    {skill_tool_name, toolcall::ToolName::Skill, create_skill_tool},
}};

}  // namespace

std::span<const ToolCatalogueItem> v3_tool_catalogue() { return catalogue; }

const ToolCatalogueItem* find_v3_tool(toolcall::ToolName code) {
    for (const auto& item : catalogue)
        if (item.code == code) return &item;
    return nullptr;
}

}  // namespace corvo::agent_v3::tools
