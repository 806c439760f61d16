#pragma once
// The plan file recorded for each chat session by the plan-mode exit tool, looked up by session id.

#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::tools {

void record_plan_file_path(std::string session_id, std::string path);
std::optional<std::string> plan_file_path_of(std::string_view session_id);

}  // namespace corvo::agent_v3::tools
