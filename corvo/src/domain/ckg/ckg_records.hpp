#pragma once
// Records of the code knowledge graph: the project it indexes and the build status it reports.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::ckg {

struct CKGProject {
    std::string project_id;
    std::optional<std::string> storage_path;  // where the graph keeps the project's data
    bool operator==(const CKGProject&) const = default;
};
CORVO_JSON_RECORD(CKGProject, (), (project_id, storage_path))
constexpr json::RecordOptions corvo_json_options(const CKGProject*) { return {.null_for_absent = true}; }

// The error the service attached to a reply.
struct Error {
    std::string message;
    std::string stack;
    bool operator==(const Error&) const = default;
};
CORVO_JSON_RECORD(Error, (), (message, stack))

// The service's replies to Init and RefreshToken as the IDE receives them: its result code, and its
// error (null when it attached none).
struct InitResponse {
    std::int32_t code = 0;
    std::optional<Error> error;
    bool operator==(const InitResponse&) const = default;
};
CORVO_JSON_RECORD(InitResponse, (), (code, error))
constexpr json::RecordOptions corvo_json_options(const InitResponse*) { return {.null_for_absent = true}; }

struct RefreshTokenResponse {
    std::int32_t code = 0;
    std::optional<Error> error;
    bool operator==(const RefreshTokenResponse&) const = default;
};
CORVO_JSON_RECORD(RefreshTokenResponse, (), (code, error))
constexpr json::RecordOptions corvo_json_options(const RefreshTokenResponse*) { return {.null_for_absent = true}; }

// The payload of the service's "kesto_ai_ckg_request" event; `ckg_method` and `status` are the
// names of the method ("init", ...) and outcome ("Success", "Failed", "None").
struct CKGEventPayload {
    std::string ckg_method;
    std::string status;
    std::optional<std::string> err_msg;
    std::optional<std::string> ckg_err_code;
};
CORVO_JSON_RECORD(CKGEventPayload, (), (ckg_method, status, err_msg, ckg_err_code))

// A result code's name in telemetry: "SUCCEED", "FILE_LIMIT_EXCEED", ..., else its decimal digits.
std::string code_name(std::int32_t code);

// The line the graph client logs when it initialises a project.
std::string init_project_log_text(const CKGProject& project, const std::vector<std::string>& ignore_paths);

// Build-status codes are the graph service's own and travel as plain numbers.
struct DocumentBuildStatus {
    std::int32_t status = 0;
    std::string uri;
    std::string name;
};
CORVO_JSON_RECORD(DocumentBuildStatus, (), (status, uri, name))

// A progress that is not a finite number is written as null.
struct ProjectBuildStatus {
    std::int32_t status = 0;
    double progress = 0;
    std::int64_t success_index_files = 0;
    std::int64_t failed_index_files = 0;
    std::int64_t total_index_files = 0;
    bool empty_project = false;
    std::vector<DocumentBuildStatus> documents_status;
    std::int64_t file_limit = 0;
    bool exceeded_limit = false;
    std::int64_t actual_total_files = 0;
};
CORVO_JSON_RECORD(ProjectBuildStatus, (),
                  (status, progress, success_index_files, failed_index_files, total_index_files, empty_project,
                   documents_status, file_limit, exceeded_limit, actual_total_files))

// The build status of the projects as the IDE receives it; the client never measures the storage.
struct CKGGetBuildStatusResponse {
    std::map<std::string, ProjectBuildStatus> status;
    std::uint64_t storage_size = 0;
    std::int32_t code = 0;
    std::optional<Error> error;
    bool operator==(const CKGGetBuildStatusResponse&) const = default;
};
CORVO_JSON_RECORD(CKGGetBuildStatusResponse, (), (status, storage_size, code, error))
constexpr json::RecordOptions corvo_json_options(const CKGGetBuildStatusResponse*) { return {.null_for_absent = true}; }

struct SetPrivacyModeResponse {
    std::int32_t code = 0;
    std::optional<Error> error;
    bool operator==(const SetPrivacyModeResponse&) const = default;
};

// The reply of DeleteIndex and CancelIndex.
struct IndexActionResponse {
    bool succeed = false;
    std::int32_t code = 0;
    std::optional<Error> error;
    bool operator==(const IndexActionResponse&) const = default;
};

}  // namespace corvo::ckg

CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGProject);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::Error);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGEventPayload);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::InitResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::RefreshTokenResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::DocumentBuildStatus);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::ProjectBuildStatus);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGGetBuildStatusResponse);
