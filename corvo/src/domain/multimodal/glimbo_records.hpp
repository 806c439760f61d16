/*
 * Declares two response trees, one for the apply call and one for the commit call, which share the
 * same metadata envelope. Each struct is followed by a macro that lists its fields and by a
 * corvo_json_options overload that supplies its key names. The uploader decodes a whole tree at
 * once, looks at the metadata error first and reads the result only after that. From the apply
 * tree it takes the address, authorisation and session key that its next two requests need.
 */
#pragma once
// The answers of the glimbo image service's upload calls, read by key name (PascalCase keys;
// unknown keys skipped).

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvo::multimodal {

// Both texts end up in the uploader's message, in the form "<action> failed: <code> - <message>".
struct GlimboApiError {
    std::string code;
    std::string message;
};
CORVO_JSON_RECORD(GlimboApiError, (), (code, message))
inline constexpr json::Rename glimbo_api_error_renames[] = {{"code", "Code"}, {"message", "Message"}};
// The pointer parameter only selects the overload by record type; its value is not read. A field
// added to the struct also belongs in the field list and, if its JSON key differs, in the rename
// table.
constexpr json::RecordOptions corvo_json_options(const GlimboApiError*) { return {.renames = glimbo_api_error_renames}; }

struct GlimboResponseMetadata {
    // Its presence marks a refusal, and the uploader then ignores whatever result came with it.
    std::optional<GlimboApiError> error;
};
CORVO_JSON_RECORD(GlimboResponseMetadata, (), (error))
inline constexpr json::Rename glimbo_metadata_renames[] = {{"error", "Error"}};
constexpr json::RecordOptions corvo_json_options(const GlimboResponseMetadata*) {
    return {.renames = glimbo_metadata_renames};
}

struct GlimboStoreInfo {
    // Becomes the path of the URL that the image bytes are sent to.
    std::string store_uri;
    // Sent unchanged as the Authorization header of that same request.
    std::string auth;
};
CORVO_JSON_RECORD(GlimboStoreInfo, (), (store_uri, auth))
inline constexpr json::Rename glimbo_store_info_renames[] = {{"store_uri", "StoreUri"}, {"auth", "Auth"}};
constexpr json::RecordOptions corvo_json_options(const GlimboStoreInfo*) { return {.renames = glimbo_store_info_renames}; }

struct GlimboUploadAddress {
    // Has to be repeated in the commit request, which is how the commit refers to this upload.
    std::string session_key;
    // The uploader uses the first host and the first store info, and treats either list being
    // empty as a failure.
    std::vector<std::string> upload_hosts;
    std::vector<GlimboStoreInfo> store_infos;
};
CORVO_JSON_RECORD(GlimboUploadAddress, (), (session_key, upload_hosts, store_infos))
inline constexpr json::Rename glimbo_upload_address_renames[] = {
    {"session_key", "SessionKey"}, {"upload_hosts", "UploadHosts"}, {"store_infos", "StoreInfos"}};
constexpr json::RecordOptions corvo_json_options(const GlimboUploadAddress*) {
    return {.renames = glimbo_upload_address_renames};
}

struct GlimboApplyUploadResult {
    GlimboUploadAddress upload_address;
};
CORVO_JSON_RECORD(GlimboApplyUploadResult, (), (upload_address))
inline constexpr json::Rename glimbo_apply_result_renames[] = {{"upload_address", "UploadAddress"}};
constexpr json::RecordOptions corvo_json_options(const GlimboApplyUploadResult*) {
    return {.renames = glimbo_apply_result_renames};
}

struct GlimboCommitResult {
    // The uploader returns the first result's uri to its caller as the address of the stored
    // image.
    std::string uri;
};
CORVO_JSON_RECORD(GlimboCommitResult, (), (uri))
inline constexpr json::Rename glimbo_commit_result_renames[] = {{"uri", "Uri"}};
constexpr json::RecordOptions corvo_json_options(const GlimboCommitResult*) {
    return {.renames = glimbo_commit_result_renames};
}

struct GlimboCommitUploadResult {
    std::vector<GlimboCommitResult> results;
};
CORVO_JSON_RECORD(GlimboCommitUploadResult, (), (results))
inline constexpr json::Rename glimbo_commit_upload_renames[] = {{"results", "Results"}};
constexpr json::RecordOptions corvo_json_options(const GlimboCommitUploadResult*) {
    return {.renames = glimbo_commit_upload_renames};
}

// The envelope of each call: the metadata (required) and its result, absent or null on refusal.
struct GlimboApplyResponse {
    GlimboResponseMetadata response_metadata;
    std::optional<GlimboApplyUploadResult> result;
};
CORVO_JSON_RECORD(GlimboApplyResponse, (), (response_metadata, result))
inline constexpr json::Rename glimbo_response_renames[] = {{"response_metadata", "ResponseMetadata"},
                                                           {"result", "Result"}};
constexpr json::RecordOptions corvo_json_options(const GlimboApplyResponse*) { return {.renames = glimbo_response_renames}; }

struct GlimboCommitResponse {
    GlimboResponseMetadata response_metadata;
    std::optional<GlimboCommitUploadResult> result;
};
CORVO_JSON_RECORD(GlimboCommitResponse, (), (response_metadata, result))
constexpr json::RecordOptions corvo_json_options(const GlimboCommitResponse*) {
    // Shares the apply response's rename table because both envelopes have the same two field
    // names. A field added to just one of them would call for a table of its own.
    return {.renames = glimbo_response_renames};
}

}  // namespace corvo::multimodal

// These lines pair one for one with the instantiations in glimbo_records_codec.cpp.
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::GlimboApiError);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::GlimboResponseMetadata);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::GlimboStoreInfo);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::GlimboUploadAddress);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::GlimboApplyUploadResult);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::GlimboCommitResult);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::GlimboCommitUploadResult);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::GlimboApplyResponse);
CORVO_JSON_RECORD_EXTERN(corvo::multimodal::GlimboCommitResponse);
