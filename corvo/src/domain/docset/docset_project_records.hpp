#pragma once
// The virtual project of a document set in the code knowledge graph: what the IDE sends to create
// one, and the identity of a selected set's project for the retrieval.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::docset {

// Data of "init_ckg_docset_project": a set reached by URL.
struct DocsetVirtualProjectInitRequestParams {
    std::string project_id;
    std::string uri;
    bool operator==(const DocsetVirtualProjectInitRequestParams&) const = default;
};
CORVO_JSON_RECORD(DocsetVirtualProjectInitRequestParams, (), (project_id, uri))

// Data of "init_ckg_localfile_docset_project": a set built from the files the globs match below `uri`.
struct DocsetLocalFilesCreateRequestParams {
    std::string project_id;
    std::string uri;
    std::vector<std::string> relative_globs_to_load;
    bool operator==(const DocsetLocalFilesCreateRequestParams&) const = default;
};
CORVO_JSON_RECORD(DocsetLocalFilesCreateRequestParams, (), (project_id, uri, relative_globs_to_load))

// Data of "get_ckg_docset_index_status", "cancel_ckg_docset_index_build" and
// "delete_ckg_docset_index": the virtual project meant.
struct DocsetGetIndexStatusRequestParams {
    std::string project_id;
    bool operator==(const DocsetGetIndexStatusRequestParams&) const = default;
};
CORVO_JSON_RECORD(DocsetGetIndexStatusRequestParams, (), (project_id))

struct DocsetCancelIndexRequestParams {
    std::string project_id;
};
CORVO_JSON_RECORD(DocsetCancelIndexRequestParams, (), (project_id))

struct DocsetDeleteRequestParams {
    std::string project_id;
};
CORVO_JSON_RECORD(DocsetDeleteRequestParams, (), (project_id))

// A local file the content-security check kept out of a set: `glob` is its path relative to the
// set's folder.
struct BlockedFileInfo {
    std::string glob;
    std::string uri;
    std::string error_type;
    std::string rule_name;
    bool operator==(const BlockedFileInfo&) const = default;
};
CORVO_JSON_RECORD(BlockedFileInfo, (), (glob, uri, error_type, rule_name))

struct DocsetLocalFilesCreateResponse {
    std::int32_t code = 0;
    std::optional<std::string> message;
    std::optional<std::vector<BlockedFileInfo>> blocked_files;  // none when nothing was blocked
    bool operator==(const DocsetLocalFilesCreateResponse&) const = default;
};
CORVO_JSON_RECORD(DocsetLocalFilesCreateResponse, (), (code, message, blocked_files))
constexpr json::RecordOptions corvo_json_options(const DocsetLocalFilesCreateResponse*) {
    return {.null_for_absent = true};
}

// A selected set's virtual project; the globs are there, even empty, for a set of local files only.
struct DocsetProjectIdentifier {
    std::string project_id;
    std::string uri;
    std::optional<std::vector<std::string>> relative_globs_to_load;
    bool operator==(const DocsetProjectIdentifier&) const = default;
};
// Described for its debug form in the log lines; it has no wire form.
CORVO_JSON_RECORD(DocsetProjectIdentifier, (), (project_id, uri, relative_globs_to_load))

}  // namespace corvo::docset

CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetVirtualProjectInitRequestParams);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetLocalFilesCreateRequestParams);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetProjectIdentifier);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetGetIndexStatusRequestParams);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetCancelIndexRequestParams);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetDeleteRequestParams);
CORVO_JSON_RECORD_EXTERN(corvo::docset::BlockedFileInfo);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetLocalFilesCreateResponse);
