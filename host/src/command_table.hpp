#pragma once

#include <boost/json/object.hpp>

#include <expected>
#include <string>

namespace corvo::host {

// The IDE commands the host performs: a map from command id to the JSON value returned as the
// command's payload.
class CommandTable {
public:
    CommandTable() = default;
    explicit CommandTable(boost::json::object payloads) : payloads_(std::move(payloads)) {}

    // Loads the map from a file holding one JSON object.
    static std::expected<CommandTable, std::string> load(const std::string& path);

    // The JSON-RPC response to one "execute_command" request, whose params are [Packet] and whose
    // packet's params are the command request.
    boost::json::object answer(const boost::json::object& request) const;

private:
    boost::json::object payloads_;
};

}  // namespace corvo::host
