#pragma once
// One entry of a task's tool-call log (one JSON line per tool call, keys in declaration order), and
// the start of a call: a new entry running, or the refresh of the entry the id already has. The
// logger that holds the entries and rewrites the file keeps them behind its lock.

#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace corvo::run_policy {

struct ToolcallLogEntry {
    std::string toolcall_id;
    std::string tool_name;
    boost::json::value params;
    std::optional<std::string> result;
    framework::tool::ToolcallStatus status = framework::tool::ToolcallStatus::running;
    std::string thought;
    std::optional<std::string> reasoning;
    std::string agent_type;
    std::optional<std::string> error_message;
    std::int64_t created_at = 0;  // milliseconds since the Unix epoch
    std::int64_t updated_at = 0;
    bool operator==(const ToolcallLogEntry&) const = default;
};
CORVO_JSON_RECORD(ToolcallLogEntry, (),
                  (toolcall_id, tool_name, params, result, status, thought, reasoning, agent_type, error_message,
                   created_at, updated_at))
constexpr json::RecordOptions corvo_json_options(const ToolcallLogEntry*) { return {.null_for_absent = true}; }

struct ToolcallStart {
    std::string toolcall_id;
    std::string tool_name;
    boost::json::value params;
    std::string thought;
    std::optional<std::string> reasoning;
    std::string agent_type;
};

// A new entry (status running, no result or error, both times `now_ms`), or for a known id its tool
// name, parameters, thought and reasoning replaced and `updated_at` moved to `now_ms`.
void apply_toolcall_start(std::map<std::string, ToolcallLogEntry>& entries, ToolcallStart start, std::int64_t now_ms);

}  // namespace corvo::run_policy

CORVO_JSON_RECORD_EXTERN(corvo::run_policy::ToolcallLogEntry);
