#pragma once
// The memory service's record of background commands (dev servers and the like) started per
// project, which model calls hand to the back end with their prompt meta; and the project memento's
// string limit.

#include "corvo/base/json_codec.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::memory {

struct MemoryCommandInfo {
    std::string script;
    std::string command_id;
    std::string cwd;
    std::string preview_url;
    std::string toolcall_id;
    bool operator==(const MemoryCommandInfo&) const = default;
};
CORVO_JSON_RECORD(MemoryCommandInfo, (), (script, command_id, cwd, preview_url, toolcall_id))

using BackgroundCommands = std::map<std::string, MemoryCommandInfo>;  // by command id

class MemoryService {
public:
    virtual ~MemoryService() = default;
    // The commands recorded for the context's project (the empty id when it has none), or nothing
    // when none are recorded.
    virtual boost::asio::awaitable<std::optional<BackgroundCommands>> background_commands(
        chat::AgentContext context) = 0;
};

// The commands kept in memory for the life of the process.
class InMemoryMemoryService final : public MemoryService {
public:
    boost::asio::awaitable<std::optional<BackgroundCommands>> background_commands(
        chat::AgentContext context) override;
    void record_background_command(const std::string& project_id, MemoryCommandInfo command);

private:
    std::mutex m_;
    std::map<std::string, BackgroundCommands> by_project_;
};

// The project memento of one user and workspace.
struct ProjectShallowMementoEntity {
    std::string shallow_memento_id;
    std::string user_id;
    std::string workspace_id;
    std::string memento;
};

struct MementoWithChecksum {
    std::optional<ProjectShallowMementoEntity> memento;
    std::uint32_t checksum = 0;  // CRC-32 of the text; 0 without a memento
};

class ShallowMementoRepository {
public:
    virtual ~ShallowMementoRepository() = default;
    virtual std::string_view impl_name() const = 0;
    virtual boost::asio::awaitable<std::expected<std::optional<ProjectShallowMementoEntity>, std::string>> find_memento(
        chat::AgentContext context) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> save_memento(ProjectShallowMementoEntity entity) = 0;
};

class ShallowMementoService {
public:
    virtual ~ShallowMementoService() = default;
    virtual std::uint64_t get_memento_string_limit() const = 0;
    // The context's memento, or none without a workspace or a file. Until files are kept: none.
    virtual boost::asio::awaitable<std::expected<std::optional<ProjectShallowMementoEntity>, std::string>> get_memento(
        chat::AgentContext context);
    virtual boost::asio::awaitable<std::expected<MementoWithChecksum, std::string>> get_memento_with_checksum(
        chat::AgentContext context);
    // Replaces the content, creating the memento when there is none.
    virtual boost::asio::awaitable<std::expected<ProjectShallowMementoEntity, std::string>> update_memento(
        chat::AgentContext context, std::string content);
};

// The memento in its file under the user data folder (shallow_memento.hpp), or over another store.
class ShallowMementoServiceImpl final : public ShallowMementoService {
public:
    ShallowMementoServiceImpl();
    explicit ShallowMementoServiceImpl(std::shared_ptr<ShallowMementoRepository> repository)
        : repository_(std::move(repository)) {}
    std::uint64_t get_memento_string_limit() const override { return 2000; }
    boost::asio::awaitable<std::expected<std::optional<ProjectShallowMementoEntity>, std::string>> get_memento(
        chat::AgentContext context) override;
    boost::asio::awaitable<std::expected<MementoWithChecksum, std::string>> get_memento_with_checksum(
        chat::AgentContext context) override;
    boost::asio::awaitable<std::expected<ProjectShallowMementoEntity, std::string>> update_memento(
        chat::AgentContext context, std::string content) override;

private:
    std::shared_ptr<ShallowMementoRepository> repository_;
};

}  // namespace corvo::memory

CORVO_JSON_RECORD_EXTERN(corvo::memory::MemoryCommandInfo);
