#include "domain/run_policy/toolcall_log_entry.hpp"

namespace corvo::run_policy {

void apply_toolcall_start(std::map<std::string, ToolcallLogEntry>& entries, ToolcallStart start, std::int64_t now_ms) {
    auto it = entries.find(start.toolcall_id);
    if (it != entries.end()) {
        auto& e = it->second;
        e.tool_name = std::move(start.tool_name);
        e.params = std::move(start.params);
        e.thought = std::move(start.thought);
        e.reasoning = std::move(start.reasoning);
        e.updated_at = now_ms;
        return;
    }
    ToolcallLogEntry e;
    e.toolcall_id = start.toolcall_id;
    e.tool_name = std::move(start.tool_name);
    e.params = std::move(start.params);
    e.status = framework::tool::ToolcallStatus::running;
    e.thought = std::move(start.thought);
    e.reasoning = std::move(start.reasoning);
    e.agent_type = std::move(start.agent_type);
    e.created_at = now_ms;
    e.updated_at = now_ms;
    entries.emplace(std::move(start.toolcall_id), std::move(e));
}

}  // namespace corvo::run_policy
