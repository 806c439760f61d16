#include "domain/toolcall/toolcall_neighbours.hpp"

#include "corvo/base/log.hpp"

namespace corvo::toolcall {

namespace {
const std::string apply_missing = "apply service is not available";
const std::string snapshot_missing = "agent snapshot service is not available";
}  // namespace

std::optional<std::string> ApplyOperations::find_similar_region(std::string_view, std::string_view,
                                                                std::string_view) const {
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::string, std::string>> UnavailableApplyOperations::fast_apply(
    chat::AgentContext, FastApplyRequest, model::CustomModel) {
    co_return std::unexpected(apply_missing);
}

boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>>
UnavailableApplyOperations::search_replace_structure_blocks(chat::AgentContext, StructureApplyRequest,
                                                            model::CustomModel, std::uint8_t, std::uint8_t) {
    co_return std::unexpected(apply_missing);
}

boost::asio::awaitable<std::expected<std::vector<EditBlock>, std::vector<std::string>>>
UnavailableApplyOperations::find_replaceable_blocks(chat::AgentContext, FindBlocksRequest,
                                                    model::CustomModel) {
    co_return std::unexpected(std::vector<std::string>{apply_missing});
}

boost::asio::awaitable<std::expected<std::string, std::string>> UnavailableApplyOperations::search_replace(
    chat::AgentContext, SearchReplaceRequest, model::CustomModel, std::uint8_t, std::uint8_t) {
    co_return std::unexpected(apply_missing);
}

void RememberedCommands::remember(std::string chat_session_id, std::string toolcall_id, std::string command_id) {
    std::lock_guard lock(mutex_);
    commands_[std::move(chat_session_id)].push_back({std::move(toolcall_id), std::move(command_id), {}, {}, {}});
}

void RememberedCommands::remember(const chat::AgentContext& context, BackgroundCommand command) {
    if (!context.chat_session_id) return;
    std::lock_guard lock(mutex_);
    commands_[*context.chat_session_id].push_back(std::move(command));
}

std::optional<std::string> RememberedCommands::command_id_of(const chat::AgentContext& context,
                                                             std::string_view toolcall_id) {
    if (!context.chat_session_id) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = commands_.find(*context.chat_session_id);
    if (it == commands_.end()) return std::nullopt;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
        if (c->toolcall_id == toolcall_id) return c->command_id;
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::optional<ProjectShallowMementoEntity>, std::string>>
ShallowMementoService::get_project_shallow_memento(chat::AgentContext) {
    co_return std::unexpected(std::string("project memento is not available"));
}

boost::asio::awaitable<std::expected<ProjectShallowMementoEntity, std::string>>
ShallowMementoService::rewrite_project_shallow_memento(chat::AgentContext, std::string) {
    co_return std::unexpected(std::string("project memento is not available"));
}

namespace {
const std::string core_memory_missing = "core memory is not available";
}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::optional<AddedCoreMemory>>, std::string>>
CoreMemoryToolService::add_core_memories(chat::AgentContext, CoreMemoryScope, std::string, std::vector<NewCoreMemory>) {
    co_return std::unexpected(core_memory_missing);
}
boost::asio::awaitable<std::expected<void, std::string>> CoreMemoryToolService::update_core_memory(
    chat::AgentContext, CoreMemoryScope, std::string, std::string, NewCoreMemory) {
    co_return std::unexpected(core_memory_missing);
}
boost::asio::awaitable<std::expected<void, std::string>> CoreMemoryToolService::delete_core_memory(
    chat::AgentContext, CoreMemoryScope, std::string, std::string) {
    co_return std::unexpected(core_memory_missing);
}
boost::asio::awaitable<std::expected<std::optional<StoredCoreMemory>, std::string>>
CoreMemoryToolService::get_core_memory(chat::AgentContext, CoreMemoryScope, std::string) {
    co_return std::unexpected(core_memory_missing);
}
boost::asio::awaitable<std::expected<CoreMemoryScope, std::string>> CoreMemoryToolService::get_core_memory_scope_by_id(
    std::string) {
    co_return std::unexpected(core_memory_missing);
}

void RememberedCommands::record_preview_url(const chat::AgentContext& context, std::string_view command_id,
                                            std::string url) {
    if (!context.chat_session_id) return;
    std::lock_guard lock(mutex_);
    auto it = commands_.find(*context.chat_session_id);
    if (it == commands_.end()) return;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
        if (c->command_id == command_id) {
            c->preview_url = std::move(url);
            return;
        }
}

std::optional<std::string> RememberedCommands::preview_url_of(const chat::AgentContext& context,
                                                              std::string_view command_id) {
    if (!context.chat_session_id) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = commands_.find(*context.chat_session_id);
    if (it == commands_.end()) return std::nullopt;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
        if (c->command_id == command_id && !c->preview_url.empty()) return c->preview_url;
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, GetDiagnosticsRightResult>>, std::string>>
UnavailableDiagnosticService::diagnostics_of_files(chat::AgentContext, std::vector<DiagnosticsLocation>,
                                                   std::uint16_t) {
    co_return std::unexpected(std::string("Failed to get diagnostics: diagnostics service is not available"));
}

}  // namespace corvo::toolcall
