/*
 * Binds each gateway operation to its request and reply types at compile time, so that a caller
 * such as GatewayCalls writes endpoints::name(client, request), awaits it and gets a typed reply
 * or an HTTP error. The rows are constants without state, shared by all sources that include them.
 * Most give the path as a pointer to a member of GatewayConfig: the row fixes which member is
 * meant, while the text comes from a configuration object at the time of the call.
 */
#pragma once
// The model gateway's endpoints, one row each: operation, method, path, request and reply. The
// adapters call them; nothing else names these paths.

#include "domain/adapter/gateway_calls.hpp"
#include "domain/adapter/multimodal_calls.hpp"
#include "domain/adapter/team_agent_gateway.hpp"
#include "domain/records/adapter/llm_raw_chat_request.hpp"
#include "domain/records/adapter/model_management_records.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "infrastructure/http/endpoint.hpp"

#include <boost/json/value.hpp>

namespace corvo::adapter::endpoints {

using http::Endpoint;
using C = http::GatewayConfig;

// ---- models ----
inline constexpr Endpoint<GetModelSelectionModesRequest, GetModelSelectionModesResponse> get_model_selection_mode_info{
    "get_model_selection_mode_info", "POST", &C::chat_mode_path};
inline constexpr Endpoint<ProvidersListRequest, ProvidersListResponse> get_providers{"get_providers", "POST",
                                                                                     &C::providers_path};
// Adding, updating and connecting a model share ModelCommonResponse, so a change to that record
// reaches all three rows.
inline constexpr Endpoint<ModelAddRequest, ModelCommonResponse> add_model{"add_model", "POST",
                                                                          &C::add_custom_model_path};
inline constexpr Endpoint<ModelUpdateRequest, ModelCommonResponse> update_model{"update_model", "POST",
                                                                                &C::update_custom_model_path};
inline constexpr Endpoint<ModelConnectRequest, ModelCommonResponse> connect_model{"connect_model", "POST",
                                                                                  &C::connect_path};
inline constexpr Endpoint<model::DetailParamRequest, model::DetailParamResponseData> get_model_detail_param{
    "get_model_detail_param", "POST", &C::detail_param_path};
inline constexpr Endpoint<LLMRawChatRequest, LLMCustomModelRawMessageResponse> get_custom_model_raw_message{
    "get_custom_model_raw_message", "POST", &C::raw_chat_prompt_path};
// Takes mode_info_path, while get_model_selection_mode_info above takes chat_mode_path. The names
// are close, but the requests and replies differ, so the two members must not be exchanged.
inline constexpr Endpoint<model::AutoModelSelectionRequest, model::AutoModelSelectionResponseData> get_auto_model_info{
    "get_auto_model_info", "POST", &C::mode_info_path};
// With boost::json::value as the reply type no particular field is required of the answer. A
// caller that wants one has to look for it itself. The same holds for cancel_queue_task below.
inline constexpr Endpoint<SaveCommercialStatusRequest, boost::json::value> save_commercial_status{
    "save_commercial_status", "POST", &C::save_status_path};

// ---- account ----
inline constexpr Endpoint<GetPrivacyModeRequest, GetPrivacyModeResponse> get_privacy_mode{"get_privacy_mode", "GET",
                                                                                          &C::privacy_query_path};
// Reading and setting the privacy mode are separate rows with separate paths: the row above is the
// one GET in this table, and this one is a POST whose body carries the new setting.
inline constexpr Endpoint<OperatePrivacyModeRequest, OperatePrivacyModeResponse> operate_privacy_mode{
    "operate_privacy_mode", "POST", &C::privacy_operation_path};
// The only row with its path written out. No GatewayConfig member can change it, so a new path
// means an edit here.
inline constexpr Endpoint<ReportAuditLogRequest, ReportAuditLogResponse> report_audit_log{
    "report_audit_log", "POST", "/api/ide/v1/tenant/report_audit_log"};

// ---- team agents ----
inline constexpr Endpoint<BackendTeamAgentCreateRequest, BackendTeamAgentCreateResponse> team_agent_upsert_direct{
    "team_agent_upsert_direct", "POST", &C::team_agent_create_path};
// The agent is named by a required agent_id, whereas the create request of the row above may leave
// its agent_id out.
inline constexpr Endpoint<BackendTeamAgentRemoveRequest, BackendTeamAgentRemoveResponse> team_agent_remove{
    "team_agent_remove", "POST", &C::team_agent_remove_path};
inline constexpr Endpoint<BackendTeamAgentListRequest, BackendTeamAgentListResponse> team_agent_list{
    "team_agent_list", "POST", &C::team_agent_list_path};
inline constexpr Endpoint<BackendTeamAgentDetailsRequest, BackendTeamAgentDetailsResponse> team_agent_details{
    "team_agent_details", "POST", &C::team_agent_details_path};

// ---- team documents ----
inline constexpr Endpoint<DocumentSetListRequest, DocumentSetListResponse> get_document_set_lists{
    "get_document_set_lists", "POST", &C::team_doc_set_lists_path};
inline constexpr Endpoint<DocumentSetInfoRequest, DocumentSetInfoResponse> get_document_set_info{
    "get_document_set_info", "POST", &C::team_doc_set_info_path};
// The path member speaks of a URL, and so does the reply: DocumentInfoResponse holds a link to the
// document, not its content.
inline constexpr Endpoint<DocumentInfoRequest, DocumentInfoResponse> get_document_info{"get_document_info", "POST",
                                                                                       &C::team_doc_url_path};
inline constexpr Endpoint<DocumentSetDiffRequest, DocumentSetDiffResponse> get_document_set_diff{
    "get_document_set_diff", "POST", &C::team_doc_set_diff_path};

// ---- images and resources ----
inline constexpr Endpoint<CheckImageContentRequest, CheckImageContentResponse> check_image_content{
    "check_image_content", "POST", &C::check_content_path};
// GatewayCalls sends this row, check_image_content and get_resource_url through its image client,
// which may point at another host. That works because the row names only the path and leaves the
// host to the client.
inline constexpr Endpoint<http::EmptyBody, ResourceUploadTokenResponse> get_resource_upload_token{
    "get_resource_upload_token", "POST", &C::resource_upload_token_path};
inline constexpr Endpoint<ResourceUrlRequest, ResourceUrlResponse> get_resource_url{"get_resource_url", "POST",
                                                                                    &C::resource_url_path};
inline constexpr Endpoint<DownloadMultimodalImageRequest, DownloadMultimodalImageResponse> download_image{
    "download_image", "POST", &C::get_multimodal_path};
// Upload goes with report_multimodal_path and download, above, with get_multimodal_path. An
// Endpoint's type names the request and the reply but not the path, so the template arguments do
// not catch a wrong member.
inline constexpr Endpoint<UploadMultimodalImageRequest, UploadMultimodalImageResponse> upload_image{
    "upload_image", "POST", &C::report_multimodal_path};

// ---- the chat queue ----
inline constexpr Endpoint<CancelQueueTaskRequest, boost::json::value> cancel_queue_task{"cancel_queue_task", "POST",
                                                                                        &C::cancel_queue_task_path};

}  // namespace corvo::adapter::endpoints
