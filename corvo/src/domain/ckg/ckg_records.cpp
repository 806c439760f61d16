#include "domain/ckg/ckg_records.hpp"

namespace corvo::ckg {

std::string code_name(std::int32_t code) {
    switch (code) {
        case 0: return "SUCCEED";
        case 1: return "UNKNOWN_ERROR";
        case 100: return "PANIC";
        case 101: return "USER_ID_IS_MISSING";
        case 102: return "FILE_LIMIT_EXCEED";
        case 103: return "INVALID_TOKEN";
        case 104: return "NIL_CLIENT";
        case 105: return "TIMEOUT";
        default: return std::to_string(code);
    }
}

std::string init_project_log_text(const CKGProject& project, const std::vector<std::string>& ignore_paths) {
    return "[CKG] init project " + json::debug_form(project) + ", ignore_path: " + json::debug_form(ignore_paths);
}

}  // namespace corvo::ckg
