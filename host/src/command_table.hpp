#pragma once

#include "workspace_commands.hpp"

#include <boost/json/object.hpp>

#include <expected>
#include <memory>
#include <string>

namespace corvo::host {

// How the host delivers its answer to one call.
enum class Delivery {
    now,
    never,       // the call stalls
    after_next,  // held back until the next call's answer has gone, so replies arrive out of order
};

struct CommandAnswer {
    Delivery delivery = Delivery::now;
    boost::json::object response;
};

// The IDE commands the host answers: a map from command id to the JSON value returned as the
// command's payload, and the workspace's commands, for the ids the map does not hold, when a
// workspace is set. An entry whose value is {"$corvo_host": {...}} is scripted instead:
//   {"reply": "stall"}                                      never answered
//   {"reply": "error", "status_code": N, "message": text}   a failed command (status 1 by default)
//   {"reply": "missing_results"}                            success without "results"
//   {"reply": "late", "payload": value}                     answered after the next call
//   {"reply": "cases", "cases": [{"when": {...}, "payload": value}, ...]}
//       the payload of the first case whose "when" members all equal the arguments' (null: absent)
class CommandTable {
public:
    CommandTable() = default;
    explicit CommandTable(boost::json::object payloads) : payloads_(std::move(payloads)) {}

    // The workspace's file, search and terminal commands are then performed on the folder.
    void set_workspace(std::shared_ptr<const WorkspaceCommands> workspace) { workspace_ = std::move(workspace); }

    // Loads the map from a file holding one JSON object.
    static std::expected<CommandTable, std::string> load(const std::string& path);

    // The JSON-RPC response to one "execute_command" request, whose params are [Packet] and whose
    // packet's params are the command request.
    boost::json::object answer(const boost::json::object& request) const { return reply(request).response; }
    CommandAnswer reply(const boost::json::object& request) const;

private:
    boost::json::object payloads_;
    std::shared_ptr<const WorkspaceCommands> workspace_;
};

}  // namespace corvo::host
