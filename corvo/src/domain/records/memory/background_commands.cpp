#include "domain/records/memory/background_commands.hpp"

#include <mutex>

namespace corvo::memory {

boost::asio::awaitable<std::optional<BackgroundCommands>> InMemoryMemoryService::background_commands(
    chat::AgentContext context) {
    std::optional<BackgroundCommands> found;
    {
        std::lock_guard lock(m_);
        auto it = by_project_.find(context.project_id.value_or(""));
        if (it != by_project_.end()) found = it->second;
    }
    co_return found;
}

void InMemoryMemoryService::record_background_command(const std::string& project_id, MemoryCommandInfo command) {
    std::lock_guard lock(m_);
    auto id = command.command_id;
    by_project_[project_id][id] = std::move(command);
}

boost::asio::awaitable<std::expected<std::optional<ProjectShallowMementoEntity>, std::string>>
ShallowMementoService::get_memento(chat::AgentContext) {
    co_return std::optional<ProjectShallowMementoEntity>();
}

boost::asio::awaitable<std::expected<MementoWithChecksum, std::string>> ShallowMementoService::get_memento_with_checksum(
    chat::AgentContext) {
    co_return MementoWithChecksum();
}

boost::asio::awaitable<std::expected<ProjectShallowMementoEntity, std::string>> ShallowMementoService::update_memento(
    chat::AgentContext, std::string) {
    co_return std::unexpected(std::string("project memento is not available"));
}

}  // namespace corvo::memory
