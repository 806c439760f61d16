#include "domain/memory/memory_facade.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include <vector>

namespace corvo::memory {

namespace {

constexpr std::string_view command_template =
    "<command>\n- command_id: {{ command_id }}\n- script: {{ script }}\n- cwd: {{ cwd }}\n{%- if preview_url %}\n"
    "- visible url: {{ preview_url }}\n{%- endif %}\n</command>";
constexpr std::string_view commands_header =
    "<background_commands>\n**The following commands are currently active in backgrounds.**\nWhen you need to start "
    "a new server, you MUST first check the background commands and avoid creating duplicate commands.\nThe command "
    "info maybe outdated, you can use available tools with the corresponding command_id to view their output and "
    "status:\n";
constexpr std::string_view commands_footer = "\n</background_commands>";

boost::asio::awaitable<std::expected<ide_command::RunTerminalResult, std::string>> ask_ide(
    chat::AgentContext context, ide_command::CheckCommandStatusParams params) {
    auto reply = co_await ide_command::invoke_check_run_command_status_command(std::move(context), std::move(params));
    if (!reply) co_return std::unexpected(reply.error().display());
    co_return std::move(reply->data);
}

}  // namespace

MemoryServiceImpl::MemoryServiceImpl(CommandStatusCheck check) : check_(std::move(check)) {
    if (!check_) check_ = ask_ide;
}

void MemoryServiceImpl::add_background_command(const chat::AgentContext& context, std::string command_id,
                                               std::string script, std::string cwd, std::string toolcall_id) {
    if (!context.project_id) return;
    MemoryCommandInfo info{std::move(script), command_id, std::move(cwd), std::string(), std::move(toolcall_id)};
    std::lock_guard lock(mutex_);
    by_project_[*context.project_id].insert_or_assign(std::move(command_id), std::move(info));
}

std::optional<std::string> MemoryServiceImpl::find_command_id_by_toolcall_id(const chat::AgentContext& context,
                                                                             const std::string& toolcall_id) {
    if (!context.project_id) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto project = by_project_.find(*context.project_id);
    if (project == by_project_.end()) return std::nullopt;
    for (const auto& [id, command] : project->second)
        if (command.toolcall_id == toolcall_id) return command.command_id;
    return std::nullopt;
}

void MemoryServiceImpl::set_command_preview_url(const chat::AgentContext& context, std::string command_id,
                                                std::string preview_url) {
    if (!context.project_id) return;
    std::lock_guard lock(mutex_);
    auto project = by_project_.find(*context.project_id);
    if (project == by_project_.end()) return;
    auto command = project->second.find(command_id);
    if (command != project->second.end()) command->second.preview_url = std::move(preview_url);
}

std::optional<BackgroundCommands> MemoryServiceImpl::list_background_commands(const chat::AgentContext& context) {
    std::lock_guard lock(mutex_);
    auto project = by_project_.find(context.project_id.value_or(""));
    if (project == by_project_.end()) return std::nullopt;
    return project->second;
}

boost::asio::awaitable<void> MemoryServiceImpl::prune_finished_commands(chat::AgentContext context) {
    auto commands = list_background_commands(context);
    if (!commands) co_return;
    std::vector<std::string> finished;
    for (const auto& [id, command] : *commands) {
        ide_command::CheckCommandStatusParams params;
        params.command_id = command.command_id;
        params.output_character_count = 1;
        params.output_priority = "bottom";
        auto status = co_await check_(context, std::move(params));
        const bool running = status && status->status == ide_command::TerminalCommandStatus::Running && !status->exit_code;
        if (!running) finished.push_back(id);
    }
    if (finished.empty()) co_return;
    std::lock_guard lock(mutex_);
    auto project = by_project_.find(context.project_id.value_or(""));
    if (project == by_project_.end()) co_return;
    for (const auto& id : finished) project->second.erase(id);
}

boost::asio::awaitable<std::optional<std::string>> MemoryServiceImpl::render_background_commands(
    chat::AgentContext context) {
    auto commands = list_background_commands(context);
    if (!commands) co_return std::nullopt;
    std::string joined;
    bool any = false;
    for (const auto& [id, command] : *commands) {
        auto rendered = util::render_prompt_template(command_template, command);
        if (!rendered) continue;
        if (any) joined += '\n';
        joined += *rendered;
        any = true;
    }
    if (!any) co_return std::string();
    co_return std::string(commands_header) + joined + std::string(commands_footer);
}

boost::asio::awaitable<std::optional<BackgroundCommands>> MemoryServiceImpl::background_commands(
    chat::AgentContext context) {
    co_return list_background_commands(context);
}

}  // namespace corvo::memory
