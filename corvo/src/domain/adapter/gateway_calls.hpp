/*
 * Defines the JSON records of the gateway's small calls and the class that sends them. A call
 * starts from an agent context, which the factory turns into a client; the request record is
 * encoded, and the answer is decoded into the reply record and returned inside a
 * GatewayCallResult. A record here consists of its struct, a CORVO_JSON_RECORD line listing its
 * members, and an extern line at the end of the header; some add a corvo_json_options overload
 * that alters how they are read, written or shown. These parts must be kept in step.
 */
#pragma once
// The small calls of the model gateway adapter: each builds its own gateway client from the
// caller's context (a fresh gateway configuration), sends one JSON request and hands the reply or
// the HTTP client's error back unchanged. Commercial status, team document sets, team agent
// create and remove, image upload token and content check, resource URLs, privacy mode and the
// audit log; and the hashed user id of model requests.

#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/http/http_error.hpp"

#include "infrastructure/http/endpoint.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::adapter {

// Two layers: the awaitable does nothing until it is awaited, and then yields either T or the HTTP
// client's error. A `code` inside a reply belongs to T, so a result that holds a value can still
// carry a failure code from the gateway.
template <class T>
using GatewayCallResult = boost::asio::awaitable<std::expected<T, http::HTTPRequestError>>;

// Makes the client of one call from the caller's context.
using GatewayClientFactory = std::function<http::HTTPClient(const chat::AgentContext&)>;

// A client over a freshly built gateway configuration.
http::HTTPClient gateway_client(const chat::AgentContext& context);

// SHA-256 over the setting CORVO_USER_ID_HASH_SALT followed by the user id, as lower-case
// hexadecimal; fails while the salt is not set.
std::expected<std::string, std::string> hash_user_id(std::string_view user_id);

// ---- commercial status, team document sets ----

struct SaveCommercialStatusRequest {
    std::optional<std::string> entitlement_id;
    // The type does not enforce this range: any number up to 255 fits.
    std::optional<std::uint8_t> status_type;  // 0, 1 or 2
};
// The names listed here serve as the JSON keys too, so renaming a member changes what is sent
// unless the options map it back, as they do for switch_ further down.
CORVO_JSON_RECORD(SaveCommercialStatusRequest, (), (entitlement_id, status_type))
constexpr json::RecordOptions corvo_json_options(const SaveCommercialStatusRequest*) {
    // An unset member keeps its key. With only status_type set to 1 the body is
    // {"entitlement_id":null,"status_type":1}.
    return {.null_for_absent = true};
}

struct DocumentSetListRequest {
    // Paging and sorting are plain members with no absent state: what the caller leaves alone goes
    // out as 0 or as empty text, and GatewayCalls fills nothing in.
    std::int32_t page_size = 0;
    std::int32_t page_index = 0;
    std::string order_by;
    std::string sort;
};
CORVO_JSON_RECORD(DocumentSetListRequest, (), (page_size, page_index, order_by, sort))

struct DocumentSetInfoRequest {
    std::string team_document_id;
    std::int32_t page_size = 0;
    std::int32_t page_index = 0;
};
CORVO_JSON_RECORD(DocumentSetInfoRequest, (), (team_document_id, page_size, page_index))

struct DocumentSetDiffRequest {
    std::int64_t timestamp = 0;
};
CORVO_JSON_RECORD(DocumentSetDiffRequest, (), (timestamp))

struct DocumentInfoRequest {
    // A document is addressed by two ids, that of its team document set and its own.
    std::string team_document_id;
    std::string document_id;
};
CORVO_JSON_RECORD(DocumentInfoRequest, (), (team_document_id, document_id))

// A reply's `code` is 0 when the key is missing and none when it is null.
inline constexpr std::string_view team_doc_code_defaulted[] = {"code"};

struct DocumentSetListItem {
    std::string id;
    std::string name;
    std::int32_t status = 0;
    std::string creator;
    std::string description;
    std::int64_t mtime = 0;
    // Kept apart from 0: an item of unknown size is written with "size":null.
    std::optional<std::int64_t> size;
};
CORVO_JSON_RECORD(DocumentSetListItem, (), (id, name, status, creator, description, mtime, size))
constexpr json::RecordOptions corvo_json_options(const DocumentSetListItem*) { return {.null_for_absent = true}; }

struct DocumentSetListResponse {
    // An object without the key thus reads as 0, {"code":null} as empty and {"code":7} as 7. Check
    // that there is a value before reading it.
    std::optional<std::int32_t> code = 0;
    std::optional<std::string> message;
    // No list and an empty list are different states, written as null and as [].
    std::optional<std::vector<DocumentSetListItem>> data;
};
CORVO_JSON_RECORD(DocumentSetListResponse, (), (code, message, data))
// Relayed to the IDE with every key: an absent member is written as null.
constexpr json::RecordOptions corvo_json_options(const DocumentSetListResponse*) {
    // The two options work in opposite directions: null_for_absent shapes what is written,
    // defaulted what is read. Designated initializers must follow the order in which RecordOptions
    // declares its members.
    return {.null_for_absent = true, .defaulted = team_doc_code_defaulted};
}

struct DocumentListItem {
    std::string document_id;
    std::string document_name;
    std::string vessa_url;
    std::int32_t status = 0;
    std::int64_t mtime = 0;
    // A plain number here, unlike the optional size of a document set, so an unknown size cannot
    // be told from 0.
    std::int64_t size = 0;
};
CORVO_JSON_RECORD(DocumentListItem, (), (document_id, document_name, vessa_url, status, mtime, size))

struct DocumentsList {
    std::vector<DocumentListItem> items;
    // Read from the reply as its own key, not computed from items; nothing here checks that the
    // two agree.
    std::int32_t count = 0;
};
CORVO_JSON_RECORD(DocumentsList, (), (items, count))

struct DocumentSetInfoData {
    std::string id;
    std::string name;
    std::string description;
    // Optional here although DocumentSetListItem has a plain status, so code that handles both
    // records must deal with the empty case for this one.
    std::optional<std::int32_t> status;
    std::int64_t mtime = 0;
    // Held by value, which is why DocumentsList and DocumentListItem have to be defined above this
    // struct.
    DocumentsList documents;
    std::optional<std::int64_t> size;
};
CORVO_JSON_RECORD(DocumentSetInfoData, (), (id, name, description, status, mtime, documents, size))
constexpr json::RecordOptions corvo_json_options(const DocumentSetInfoData*) { return {.null_for_absent = true}; }

struct DocumentSetInfoResponse {
    std::optional<std::int32_t> code = 0;
    std::optional<std::string> message;
    // Not optional, in contrast to the data of DocumentSetListResponse, so there is no empty state
    // to test for.
    DocumentSetInfoData data;
    // A second count beside documents.count inside data. Both are kept as received and are not
    // compared.
    std::optional<std::int32_t> count;
};
CORVO_JSON_RECORD(DocumentSetInfoResponse, (), (code, message, data, count))
constexpr json::RecordOptions corvo_json_options(const DocumentSetInfoResponse*) {
    return {.null_for_absent = true, .defaulted = team_doc_code_defaulted};
}

struct DocumentInfoResponse {
    // Only the link is returned; reading the document itself takes another request.
    std::string url;
};
CORVO_JSON_RECORD(DocumentInfoResponse, (), (url))

struct DocumentSetDiffItem {
    std::string id;
    std::string name;
    std::int32_t status = 0;
};
CORVO_JSON_RECORD(DocumentSetDiffItem, (), (id, name, status))

struct DocumentSetDiffResponse {
    // Starts empty and has no options overload, unlike the code of the set list and set info
    // replies, so the rule that a missing key reads as 0 is not applied to this record.
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
    std::vector<DocumentSetDiffItem> data;
};
CORVO_JSON_RECORD(DocumentSetDiffResponse, (), (code, message, data))

// ---- team agent create and remove ----

struct BackendTeamAgentSubAgent {
    std::string unique_name;
    std::optional<std::string> description;
};
CORVO_JSON_RECORD(BackendTeamAgentSubAgent, (), (unique_name, description))

// Absent members are left out of the JSON.
struct BackendTeamAgentCreateRequest {
    // With no options overload there is no null_for_absent: a request with just name "a" and
    // prompt "b" set becomes {"name":"a","prompt":"b"}.
    std::optional<std::string> agent_id;
    std::string name;
    std::string prompt;
    // Unset and empty differ on the wire: an unset list drops the key, an empty one is sent as [].
    std::optional<std::vector<std::string>> tools;
    // One string, not a list like tools, so several entries have to be put into a single text by
    // the caller.
    std::optional<std::string> mcps;
    std::optional<BackendTeamAgentSubAgent> sub_agent;
    std::optional<std::string> avatar;
    std::optional<std::string> description;
};
CORVO_JSON_RECORD(BackendTeamAgentCreateRequest, (),
                  (agent_id, name, prompt, tools, mcps, sub_agent, avatar, description))

struct BackendTeamAgentCreateResponse {
    std::optional<std::string> agent_id;
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
    // The gateway's own verdict. GatewayCalls hands it on unchecked, so a caller must read it even
    // when the HTTP call succeeded. The removal reply works the same way.
    std::int32_t code = 0;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(BackendTeamAgentCreateResponse, (), (agent_id, version, created_at, updated_at, code, message))

struct BackendTeamAgentRemoveRequest {
    std::string agent_id;
};
CORVO_JSON_RECORD(BackendTeamAgentRemoveRequest, (), (agent_id))

struct BackendTeamAgentRemoveResponse {
    std::optional<std::string> agent_id;
    std::optional<std::int64_t> status;
    std::optional<std::int64_t> removed_at;
    std::int32_t code = 0;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(BackendTeamAgentRemoveResponse, (), (agent_id, status, removed_at, code, message))

// ---- images and resources ----

// The three credentials go to the uploader only; they are masked in every debug form.
struct ResourceUploadTokenResponse {
    std::string session_token;
    // This time and expired_time are text, so comparing them as times requires parsing them first.
    std::string current_time;
    std::string access_key_id;
    std::string expired_time;
    std::string secret_access_key;
    std::optional<std::string> app_id;
    std::optional<std::string> service_id;
    std::optional<std::string> upload_host;
};
CORVO_JSON_RECORD(ResourceUploadTokenResponse, (),
                  (session_token, current_time, access_key_id, expired_time, secret_access_key, app_id, service_id,
                   upload_host))
inline constexpr std::string_view upload_token_secrets[] = {"session_token", "access_key_id", "secret_access_key"};
constexpr json::RecordOptions corvo_json_options(const ResourceUploadTokenResponse*) {
    // Masking goes by member name. A credential added to the record, or one of the three renamed,
    // needs the same change in upload_token_secrets, or it would appear in debug output.
    return {.secrets = upload_token_secrets};
}

struct CheckImageContentRequest {
    std::string uri;
};
CORVO_JSON_RECORD(CheckImageContentRequest, (), (uri))

struct CheckImageContentResponse {
    // Starts as false, so a default-made response counts as not passed.
    bool pass = false;
};
CORVO_JSON_RECORD(CheckImageContentResponse, (), (pass))

struct ResourceUrlRequest {
    std::vector<std::string> uri_list;
};
CORVO_JSON_RECORD(ResourceUrlRequest, (), (uri_list))

struct ResourceUrlResponse {
    // A std::map sorts by key, so the entries do not come in the order in which the URIs were
    // asked for; find them by key.
    std::map<std::string, std::string> url_map;
};
CORVO_JSON_RECORD(ResourceUrlResponse, (), (url_map))

// ---- privacy mode and audit log ----

// "open" or "close"; any other text fails the decoding.
enum class PrivacyStatus { open, close };
// Boost.Describe supplies the enumerator names that the codec matches with the JSON text. A new
// state must be added both to the enum and to this line, and renaming an enumerator changes the
// text on the wire.
BOOST_DESCRIBE_ENUM(PrivacyStatus, open, close)

// Sent as a GET: nothing of it travels.
struct GetPrivacyModeRequest {};
// The empty member list is still needed: it gives the type a codec, which an endpoint's request
// type has to have.
CORVO_JSON_RECORD(GetPrivacyModeRequest, (), ())

struct GetPrivacyModeResponse {
    PrivacyStatus privacy_status = PrivacyStatus::close;
};
CORVO_JSON_RECORD(GetPrivacyModeResponse, (), (privacy_status))

struct OperatePrivacyModeRequest {
    // `switch` is a C++ keyword, hence the trailing underscore, which the renames below remove
    // again in the JSON.
    PrivacyStatus switch_ = PrivacyStatus::open;
};
CORVO_JSON_RECORD(OperatePrivacyModeRequest, (), (switch_))
inline constexpr json::Rename operate_privacy_renames[] = {{"switch_", "switch"}};
constexpr json::RecordOptions corvo_json_options(const OperatePrivacyModeRequest*) {
    // With the default value the body is {"switch":"open"}; without the rename the key would be
    // "switch_".
    return {.renames = operate_privacy_renames};
}

// Any object: its keys are not read.
struct OperatePrivacyModeResponse {};
CORVO_JSON_RECORD(OperatePrivacyModeResponse, (), ())

struct ReportAuditLogRequest {
    std::int32_t audit_log_type = 0;
    std::string content;
};
CORVO_JSON_RECORD(ReportAuditLogRequest, (), (audit_log_type, content))

struct ReportAuditLogResponse {
    std::int32_t code = 0;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(ReportAuditLogResponse, (), (code, message))

// ---- queued requests ----

// Asks the model service to drop a request that waits in its queue; the reply is not read.
struct CancelQueueTaskRequest {
    std::string queue_id;
};
CORVO_JSON_RECORD(CancelQueueTaskRequest, (), (queue_id))

class GatewayCalls {
public:
    // The factory runs once for each call, not once for each object, so it must be fit for
    // repeated use. Passing another one changes where the calls go without touching them.
    explicit GatewayCalls(GatewayClientFactory clients = &gateway_client);

    // The client of one call.
    http::HTTPClient client_for(const chat::AgentContext& context) const { return clients_(context); }

    // The calls are const and take their arguments by value, so several may be in flight on one
    // object. The object itself must outlive each of them, because they read the factory through
    // it.
    GatewayCallResult<boost::json::value> save_commercial_status(chat::AgentContext context,
                                                                 SaveCommercialStatusRequest request) const;
    GatewayCallResult<DocumentSetListResponse> get_document_set_lists(chat::AgentContext context,
                                                                      DocumentSetListRequest request) const;
    GatewayCallResult<DocumentSetInfoResponse> get_document_set_info(chat::AgentContext context,
                                                                     DocumentSetInfoRequest request) const;
    GatewayCallResult<DocumentSetDiffResponse> get_document_set_diff(chat::AgentContext context,
                                                                     DocumentSetDiffRequest request) const;
    GatewayCallResult<DocumentInfoResponse> get_document_info(chat::AgentContext context,
                                                              DocumentInfoRequest request) const;
    GatewayCallResult<BackendTeamAgentCreateResponse> team_agent_upsert_direct(
        chat::AgentContext context, BackendTeamAgentCreateRequest request) const;
    GatewayCallResult<BackendTeamAgentRemoveResponse> team_agent_remove(chat::AgentContext context,
                                                                        BackendTeamAgentRemoveRequest request) const;

    // Both go to the boot configuration's image token host when it names one.
    GatewayCallResult<ResourceUploadTokenResponse> get_resource_upload_token(chat::AgentContext context) const;
    GatewayCallResult<CheckImageContentResponse> check_image_content(chat::AgentContext context,
                                                                     std::string uri) const;
    // The URLs of object-storage references, as the reply's map has them.
    GatewayCallResult<std::map<std::string, std::string>> get_resource_urls(chat::AgentContext context,
                                                                            std::vector<std::string> uris) const;

    GatewayCallResult<PrivacyStatus> get_privacy_mode(chat::AgentContext context) const;
    // Reports success or the HTTP error only. To learn the mode now in force, call
    // get_privacy_mode.
    GatewayCallResult<void> operate_privacy_mode(chat::AgentContext context,
                                                 OperatePrivacyModeRequest request) const;
    GatewayCallResult<ReportAuditLogResponse> report_audit_log(chat::AgentContext context,
                                                               ReportAuditLogRequest request) const;

    GatewayCallResult<boost::json::value> cancel_queue_task(chat::AgentContext context,
                                                            CancelQueueTaskRequest request) const;

private:
    // The factory's client, with its host replaced if the boot configuration names one.
    // get_resource_urls uses it as well as the upload token and the content check.
    http::HTTPClient image_client(const chat::AgentContext& context) const;

    // The only state of the class, set in the constructor and not changed by its methods.
    GatewayClientFactory clients_;
};

}  // namespace corvo::adapter

// These lines keep each including source from compiling the codecs again. Every record named here
// needs one matching CORVO_JSON_RECORD_INSTANTIATE in a single source, or its users fail to link.
// They stand outside the namespace, hence the full names.
CORVO_JSON_RECORD_EXTERN(corvo::adapter::SaveCommercialStatusRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentSetListRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentSetInfoRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentSetDiffRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentInfoRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentSetListItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentSetListResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentListItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentsList);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentSetInfoData);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentSetInfoResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentInfoResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentSetDiffItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DocumentSetDiffResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::BackendTeamAgentSubAgent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::BackendTeamAgentCreateRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::BackendTeamAgentCreateResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::BackendTeamAgentRemoveRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::BackendTeamAgentRemoveResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ResourceUploadTokenResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::CheckImageContentRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::CheckImageContentResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ResourceUrlRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ResourceUrlResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::GetPrivacyModeRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::GetPrivacyModeResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::OperatePrivacyModeRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::OperatePrivacyModeResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ReportAuditLogRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ReportAuditLogResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::CancelQueueTaskRequest);
