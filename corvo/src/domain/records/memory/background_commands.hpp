#pragma once
// The memory service's record of background commands (dev servers and the like) started per
// project, which model calls hand to the back end with their prompt meta; and the project memento's
// string limit.

#include "corvo/base/json_codec.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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

class ShallowMementoService {
public:
    virtual ~ShallowMementoService() = default;
    virtual std::uint64_t get_memento_string_limit() const = 0;
};

class ShallowMementoServiceImpl final : public ShallowMementoService {
public:
    std::uint64_t get_memento_string_limit() const override { return 2000; }
};

}  // namespace corvo::memory

CORVO_JSON_RECORD_EXTERN(corvo::memory::MemoryCommandInfo);
