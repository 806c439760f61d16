#pragma once
// The agent's memory of the commands it left running in the background, per project: remembered
// when started, forgotten once the IDE no longer reports them running, rendered for the prompt.

#include "domain/records/memory/background_commands.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace corvo::memory {

// Asks the IDE how a command is doing; a failed call is an error text.
using CommandStatusCheck = std::function<boost::asio::awaitable<std::expected<ide_command::RunTerminalResult, std::string>>(
    chat::AgentContext, ide_command::CheckCommandStatusParams)>;

class MemoryServiceImpl final : public MemoryService {
public:
    // Without a check, the IDE's check-run-command-status command.
    explicit MemoryServiceImpl(CommandStatusCheck check = {});

    // A command stored again under its id is replaced whole (its preview URL cleared). A context
    // without a project id keeps nothing.
    void add_background_command(const chat::AgentContext& context, std::string command_id, std::string script,
                                std::string cwd, std::string toolcall_id);
    std::optional<std::string> find_command_id_by_toolcall_id(const chat::AgentContext& context,
                                                              const std::string& toolcall_id);
    void set_command_preview_url(const chat::AgentContext& context, std::string command_id, std::string preview_url);
    // Forgets every command the IDE does not report running without an exit code.
    boost::asio::awaitable<void> prune_finished_commands(chat::AgentContext context);
    // None for a project never seen; the empty text once all its commands are gone.
    boost::asio::awaitable<std::optional<std::string>> render_background_commands(chat::AgentContext context);
    std::optional<BackgroundCommands> list_background_commands(const chat::AgentContext& context);

    boost::asio::awaitable<std::optional<BackgroundCommands>> background_commands(chat::AgentContext context) override;

private:
    CommandStatusCheck check_;
    std::mutex mutex_;
    std::map<std::string, BackgroundCommands> by_project_;
};

}  // namespace corvo::memory
