/*
 * Defines the body sent and the reply expected for each of four gateway calls, and binds each pair
 * to a POST path in a typed endpoint constant. A caller fills a request, puts the client identity
 * in its client_version member and hands it over with the matching endpoint, whose template
 * arguments say what is encoded and what is decoded. The options functions beside the request
 * records control how absent values and the client identity are written. The replies carry an
 * optional code and message next to their own data, so an outcome can arrive inside the body.
 */
#pragma once
// The model gateway's document set calls: whether the official sets are out of date, the latest
// official sets, the index status of online sets and the retrieval of passages from custom sets. Every request ends with the client's
// version keys; absent values are written as null, no key is left out.

#include "domain/docset/docset_index_records.hpp"
#include "domain/docset/docset_records.hpp"
#include "infrastructure/http/endpoint.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::docset {

// Written as keys of the request that holds it.
struct IdeClientVersion {
    std::optional<std::string> ide_product_name;
    std::optional<std::string> ide_version;
    std::optional<std::string> extension_version;
};
CORVO_JSON_RECORD(IdeClientVersion, (), (ide_product_name, ide_version, extension_version))
constexpr json::RecordOptions corvo_json_options(const IdeClientVersion*) { return {.null_for_absent = true}; }

// What every document set call says of the client.
IdeClientVersion standard_client_version();

// Names the member whose keys are lifted into the enclosing object. With version "3" the update
// check is written as "version":"3" followed directly by "ide_product_name", "ide_version" and
// "extension_version", with no "client_version" key around them. The entry has to match the member
// name given to CORVO_JSON_RECORD, so rename both together.
inline constexpr std::string_view client_version_flattened[] = {"client_version"};

struct CheckShouldUpdateOfficialDocSetRequest {
    std::string version;
    IdeClientVersion client_version;
};
// client_version stands last in the list, as in the other requests, which keeps the client's keys
// behind the call's own.
CORVO_JSON_RECORD(CheckShouldUpdateOfficialDocSetRequest, (), (version, client_version))
constexpr json::RecordOptions corvo_json_options(const CheckShouldUpdateOfficialDocSetRequest*) {
    return {.null_for_absent = true, .flattened = client_version_flattened};
}

// With its only member flattened, the body consists of nothing but the client's version keys.
struct PullLatestOfficialDocSetRequest {
    IdeClientVersion client_version;
};
CORVO_JSON_RECORD(PullLatestOfficialDocSetRequest, (), (client_version))
constexpr json::RecordOptions corvo_json_options(const PullLatestOfficialDocSetRequest*) {
    return {.null_for_absent = true, .flattened = client_version_flattened};
}

struct GetDocSetStatusRequest {
    std::vector<DocsetItemDTO> document_set_list;
    // Three states reach the gateway: true, false, and null when unset.
    std::optional<bool> force_refresh;
    IdeClientVersion client_version;
};
CORVO_JSON_RECORD(GetDocSetStatusRequest, (), (document_set_list, force_refresh, client_version))
constexpr json::RecordOptions corvo_json_options(const GetDocSetStatusRequest*) {
    return {.null_for_absent = true, .flattened = client_version_flattened};
}

// One earlier chat message: its role number and text.
struct DocsetChatHistoryItemDTO {
    std::int64_t role = 0;
    std::string content;
};
CORVO_JSON_RECORD(DocsetChatHistoryItemDTO, (), (role, content))

struct QueryContextWrapperDTO {
    // Keeps the history one level down. Only client_version is flattened, so a single message is
    // written as "query_context":{"messages":[{"role":1,"content":"hi"}]}, and an empty history
    // still has its "messages" list.
    std::vector<DocsetChatHistoryItemDTO> messages;
};
CORVO_JSON_RECORD(QueryContextWrapperDTO, (), (messages))

struct RetrieveDocsetRagRequest {
    std::vector<DocsetItemDTO> document_set_list;
    std::string query;
    QueryContextWrapperDTO query_context;
    IdeClientVersion client_version;
};
CORVO_JSON_RECORD(RetrieveDocsetRagRequest, (), (document_set_list, query, query_context, client_version))
constexpr json::RecordOptions corvo_json_options(const RetrieveDocsetRagRequest*) {
    return {.null_for_absent = true, .flattened = client_version_flattened};
}

struct CheckShouldUpdateOfficialDocSetResponse {
    // Starts as false, so a default-built reply does not announce an update.
    bool should_update = false;
    // Optional so that a reply without a code can be told from one whose code is 0.
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(CheckShouldUpdateOfficialDocSetResponse, (), (should_update, code, message))

struct PullLatestOfficialDocSetResponse {
    std::string version;
    std::vector<DocsetItemDTO> document_set_list;
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(PullLatestOfficialDocSetResponse, (), (version, document_set_list, code, message))

struct GetDocSetStatusResponse {
    // One entry per document set, each holding the set itself and its crawled pages.
    std::vector<DocSetStatusListItem> detailed_status_list;
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(GetDocSetStatusResponse, (), (detailed_status_list, code, message))

// Both fields may be left out or null.
struct RetrieveDocsetRagResponse {
    std::optional<std::string> msg;
    // Unset and an empty list are different states; test the optional before reading the passages.
    std::optional<std::vector<DocsetExternalDocumentVariablesDTO>> item_list;
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(RetrieveDocsetRagResponse, (), (msg, item_list, code, message))

inline constexpr http::Endpoint<CheckShouldUpdateOfficialDocSetRequest, CheckShouldUpdateOfficialDocSetResponse>
    should_official_docset_update_endpoint{"should_official_docset_update", "POST",
                                           &http::GatewayConfig::docset_check_update_path};
// The path is a pointer to a GatewayConfig member, not a string: the endpoint stays a compile-time
// constant while the path itself comes from whichever configuration object it is applied to. The
// same holds for the other endpoints here.
inline constexpr http::Endpoint<PullLatestOfficialDocSetRequest, PullLatestOfficialDocSetResponse>
    pull_latest_official_docset_endpoint{"pull_latest_official_docset", "POST",
                                         &http::GatewayConfig::docset_latest_path};
inline constexpr http::Endpoint<GetDocSetStatusRequest, GetDocSetStatusResponse> fetch_online_docset_details_endpoint{
    "fetch_online_docset_details", "POST", &http::GatewayConfig::docset_status_path};
inline constexpr http::Endpoint<RetrieveDocsetRagRequest, RetrieveDocsetRagResponse> retrieve_remote_docset_rag_endpoint{
    "retrieve_remote_docset_rag", "POST", &http::GatewayConfig::docset_retrieve_path};

}  // namespace corvo::docset

// These lines stand outside the namespace and so use full names. Each has its instantiation in
// docset_calls.cpp; a record added to one list needs its line in the other.
CORVO_JSON_RECORD_EXTERN(corvo::docset::IdeClientVersion);
CORVO_JSON_RECORD_EXTERN(corvo::docset::CheckShouldUpdateOfficialDocSetRequest);
CORVO_JSON_RECORD_EXTERN(corvo::docset::PullLatestOfficialDocSetRequest);
CORVO_JSON_RECORD_EXTERN(corvo::docset::GetDocSetStatusRequest);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetChatHistoryItemDTO);
CORVO_JSON_RECORD_EXTERN(corvo::docset::QueryContextWrapperDTO);
CORVO_JSON_RECORD_EXTERN(corvo::docset::RetrieveDocsetRagRequest);
CORVO_JSON_RECORD_EXTERN(corvo::docset::CheckShouldUpdateOfficialDocSetResponse);
CORVO_JSON_RECORD_EXTERN(corvo::docset::PullLatestOfficialDocSetResponse);
CORVO_JSON_RECORD_EXTERN(corvo::docset::GetDocSetStatusResponse);
CORVO_JSON_RECORD_EXTERN(corvo::docset::RetrieveDocsetRagResponse);
