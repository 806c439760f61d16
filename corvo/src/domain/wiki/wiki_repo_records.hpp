#pragma once
// The back end's record of a workspace's repository wiki and the replies of the wiki calls that
// carry only a result. A reply's code is 0 and its message empty when the key is missing; null
// is refused for both.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::wiki {

// Every member is text, the two times included.
struct WikiRepoInfo {
    std::optional<std::string> repo_id;
    std::optional<std::string> user_id;
    std::optional<std::string> chat_session_id;
    std::optional<std::string> workspace_path;
    std::optional<std::string> name;
    std::optional<std::string> progress_status;
    std::optional<std::string> wiki_present_status;
    std::optional<std::string> recovery_checkpoint;
    std::optional<std::string> last_commit_id;  // the commit the wiki was generated from
    std::optional<std::string> extend_info;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    bool operator==(const WikiRepoInfo&) const = default;
};
CORVO_JSON_RECORD(WikiRepoInfo, (),
                  (repo_id, user_id, chat_session_id, workspace_path, name, progress_status, wiki_present_status,
                   recovery_checkpoint, last_commit_id, extend_info, created_at, updated_at))
constexpr json::RecordOptions corvo_json_options(const WikiRepoInfo*) { return {.null_for_absent = true}; }

// The state of a repository's wiki; missing and null both leave a member absent.
struct WikiStatus {
    std::optional<std::string> progress_status;
    std::optional<std::string> wiki_status;
    std::optional<std::int32_t> is_active;
    std::optional<std::int32_t> version_id;
    std::optional<std::string> session_id;
    std::optional<std::string> commit_id;
    std::optional<std::string> generate_type;
    bool operator==(const WikiStatus&) const = default;
};
CORVO_JSON_RECORD(WikiStatus, (),
                  (progress_status, wiki_status, is_active, version_id, session_id, commit_id, generate_type))
constexpr json::RecordOptions corvo_json_options(const WikiStatus*) { return {.null_for_absent = true}; }

inline constexpr std::string_view wiki_reply_defaulted[] = {"code", "message"};

// Both members are always written, also when empty.
struct GetWikiRepoInfoRequest {
    std::string workspace_path;
    std::string user_id;
};
CORVO_JSON_RECORD(GetWikiRepoInfoRequest, (), (workspace_path, user_id))

// In array form repo_info must be given (null for none); code and message may be left out.
struct GetWikiRepoInfoResponse {
    std::optional<WikiRepoInfo> repo_info;
    std::int32_t code = 0;
    std::string message;
    bool operator==(const GetWikiRepoInfoResponse&) const = default;
};
CORVO_JSON_RECORD(GetWikiRepoInfoResponse, (), (repo_info, code, message))
constexpr json::RecordOptions corvo_json_options(const GetWikiRepoInfoResponse*) {
    return {.null_for_absent = true, .defaulted = wiki_reply_defaulted};
}

struct ClearWikiResponse {
    std::int32_t code = 0;
    std::string message;
    bool operator==(const ClearWikiResponse&) const = default;
};
CORVO_JSON_RECORD(ClearWikiResponse, (), (code, message))
constexpr json::RecordOptions corvo_json_options(const ClearWikiResponse*) {
    return {.defaulted = wiki_reply_defaulted};
}

struct UpdateWikiProgressStatusResponse {
    std::int32_t code = 0;
    std::string message;
    bool operator==(const UpdateWikiProgressStatusResponse&) const = default;
};
CORVO_JSON_RECORD(UpdateWikiProgressStatusResponse, (), (code, message))
constexpr json::RecordOptions corvo_json_options(const UpdateWikiProgressStatusResponse*) {
    return {.defaulted = wiki_reply_defaulted};
}

}  // namespace corvo::wiki

CORVO_JSON_RECORD_EXTERN(corvo::wiki::WikiRepoInfo);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::WikiStatus);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::GetWikiRepoInfoRequest);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::GetWikiRepoInfoResponse);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::ClearWikiResponse);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::UpdateWikiProgressStatusResponse);
