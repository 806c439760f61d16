#pragma once
// The plan file that plan mode wrote for a chat session, recorded when the plan is saved and read
// back when the turn that left plan mode is stored. One registry per process; it locks itself.

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace corvo::plan {

class PlanFileRegistry {
public:
    void record(std::string session_id, std::string path);
    // The recorded path, or the empty text when none is recorded.
    std::string path_for_session(const std::string& session_id) const;
    // Forgets the session's path and its clearable mark.
    void remove(const std::string& session_id);
    // Marks the session's path as one to forget once the turn that left plan mode is stored.
    void mark_clearable(const std::string& session_id);
    bool is_clearable(const std::string& session_id) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> paths_;
    std::unordered_set<std::string> clearable_;
};

PlanFileRegistry& plan_file_registry();

}  // namespace corvo::plan
