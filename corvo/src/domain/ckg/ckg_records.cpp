#include "domain/ckg/ckg_records.hpp"

namespace corvo::ckg {

std::string init_project_log_text(const CKGProject& project, const std::vector<std::string>& ignore_paths) {
    return "[CKG] init project " + json::debug_form(project) + ", ignore_path: " + json::debug_form(ignore_paths);
}

}  // namespace corvo::ckg
