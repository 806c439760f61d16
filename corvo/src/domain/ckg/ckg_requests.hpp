#pragma once
// The requests the IDE sends to the code knowledge graph handler. Each reads from an object by
// key or from an array of its values in member order; optional members may be missing or null.

#include "corvo/base/json_codec.hpp"
#include "domain/ckg/ckg_records.hpp"
#include "infrastructure/protocol/int_code.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::ckg {

struct CKGInitRequest {
    bool ignore_file_limit = false;
    std::vector<CKGProject> projects;
    std::string workspace_id;
    std::string global_storage_path;
    std::string device_id;
    std::optional<std::string> first_workspace_path;
    std::optional<bool> specify_storage_path;
    bool operator==(const CKGInitRequest&) const = default;
};
CORVO_JSON_RECORD(CKGInitRequest, (),
                  (ignore_file_limit, projects, workspace_id, global_storage_path, device_id, first_workspace_path,
                   specify_storage_path))

// The login state codes are the graph service's own: 0, 1 or 2; anything else is refused.
using LoginStatusCode = protocol::IntCode<0, 1, 2>;

struct CKGSetupRequest {
    std::optional<LoginStatusCode> login_status;
    bool operator==(const CKGSetupRequest&) const = default;
};
CORVO_JSON_RECORD(CKGSetupRequest, (), (login_status))

struct CKGUpdatePortRequest {
    std::uint32_t port = 0;
    bool operator==(const CKGUpdatePortRequest&) const = default;
};
CORVO_JSON_RECORD(CKGUpdatePortRequest, (), (port))

struct CKGGetBuildStatusRequest {
    std::optional<std::string> workspace_id;
    bool operator==(const CKGGetBuildStatusRequest&) const = default;
};
CORVO_JSON_RECORD(CKGGetBuildStatusRequest, (), (workspace_id))

// With clear_code_indexing_cache and a workspace, the client first forgets the workspace's
// remembered initialisation.
struct CKGCancelIndexRequest {
    std::string project_id;
    std::optional<std::string> workspace_id;
    bool clear_code_indexing_cache = false;
    bool operator==(const CKGCancelIndexRequest&) const = default;
};
CORVO_JSON_RECORD(CKGCancelIndexRequest, (), (project_id, workspace_id, clear_code_indexing_cache))

struct CKGDeleteIndexRequest {
    std::string project_id;
    std::optional<std::string> workspace_id;
    bool clear_code_indexing_cache = false;
    bool operator==(const CKGDeleteIndexRequest&) const = default;
};
CORVO_JSON_RECORD(CKGDeleteIndexRequest, (), (project_id, workspace_id, clear_code_indexing_cache))

struct CKGCursorMoveRequest {
    std::string project_id;
    std::string file;
    std::int32_t line = 0;
    std::string user_id;
    std::string version;
    bool operator==(const CKGCursorMoveRequest&) const = default;
};
CORVO_JSON_RECORD(CKGCursorMoveRequest, (), (project_id, file, line, user_id, version))

struct CKGDocumentActionFile {
    std::string file_path;
    std::string project_path;  // the project that holds the file
    bool operator==(const CKGDocumentActionFile&) const = default;
};
CORVO_JSON_RECORD(CKGDocumentActionFile, (), (file_path, project_path))

// `method` is kept as sent: the client matches it against the action names exactly, and any
// other text is an action that does nothing.
struct CKGDocumentActionRequest {
    std::string method;
    std::vector<std::string> file_paths;
    std::vector<CKGDocumentActionFile> files;
    bool operator==(const CKGDocumentActionRequest&) const = default;
};
CORVO_JSON_RECORD(CKGDocumentActionRequest, (), (method, file_paths, files))

struct CKGIsCKGEnabledForNonWorkspaceScenarioRequest {
    std::string user_id;
    bool operator==(const CKGIsCKGEnabledForNonWorkspaceScenarioRequest&) const = default;
};
CORVO_JSON_RECORD(CKGIsCKGEnabledForNonWorkspaceScenarioRequest, (), (user_id))

}  // namespace corvo::ckg

CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGInitRequest);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGSetupRequest);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGUpdatePortRequest);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGGetBuildStatusRequest);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGCancelIndexRequest);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGDeleteIndexRequest);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGCursorMoveRequest);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGDocumentActionFile);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGDocumentActionRequest);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CKGIsCKGEnabledForNonWorkspaceScenarioRequest);
