#include "domain/records/plan/plan_files.hpp"

namespace corvo::plan {

void PlanFileRegistry::record(std::string session_id, std::string path) {
    std::lock_guard lock(mutex_);
    paths_.insert_or_assign(std::move(session_id), std::move(path));
}

std::string PlanFileRegistry::path_for_session(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = paths_.find(session_id);
    return it != paths_.end() ? it->second : std::string();
}

void PlanFileRegistry::remove(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    paths_.erase(session_id);
    clearable_.erase(session_id);
}

void PlanFileRegistry::mark_clearable(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    clearable_.insert(session_id);
}

bool PlanFileRegistry::is_clearable(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    return clearable_.contains(session_id);
}

PlanFileRegistry& plan_file_registry() {
    static PlanFileRegistry registry;
    return registry;
}

}  // namespace corvo::plan
