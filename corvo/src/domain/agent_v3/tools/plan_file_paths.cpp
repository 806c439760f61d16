/*
 * Keeps a process-wide map from session id to plan path, with one mutex guarding each read and
 * write. Entries are not removed here, and recording a session again replaces its path.
 */
#include "domain/agent_v3/tools/plan_file_paths.hpp"

#include <map>
#include <mutex>

namespace corvo::agent_v3::tools {

namespace {

struct PlanFiles {
    std::mutex m;
    // The transparent comparator lets find take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> paths;
};

PlanFiles& plan_files() {
    static PlanFiles files;
    return files;
}

}  // namespace

void record_plan_file_path(std::string session_id, std::string path) {
    auto& files = plan_files();
    std::lock_guard lock(files.m);
    files.paths.insert_or_assign(std::move(session_id), std::move(path));
}

std::optional<std::string> plan_file_path_of(std::string_view session_id) {
    auto& files = plan_files();
    std::lock_guard lock(files.m);
    auto it = files.paths.find(session_id);
    if (it == files.paths.end()) return std::nullopt;
    // Returns a copy made under the lock, so a later record cannot change it.
    return it->second;
}

}  // namespace corvo::agent_v3::tools
