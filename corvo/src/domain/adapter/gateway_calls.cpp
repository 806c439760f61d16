#include "domain/adapter/gateway_calls.hpp"

#include "ai_config/source.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "infrastructure/http/json_fetch.hpp"
#include "infrastructure/llm_client/sigv4.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/trace.hpp"

#include <algorithm>

namespace corvo::adapter {

namespace asio = boost::asio;

http::HTTPClient gateway_client(const chat::AgentContext& context) {
    return http::HTTPClient(client_context_of(context), http::client_api_paths(http::llm_api_paths()));
}

std::expected<std::string, std::string> hash_user_id(std::string_view user_id) {
    auto salt = base::read_env_var(base::env::user_id_hash_salt);
    if (!salt || salt->empty()) return std::unexpected(std::string("the user id hash salt is not set"));
    std::string input = std::move(*salt);
    input.append(user_id);
    std::string hashed = llm_client::sha256_hex(input);
    std::fill(input.begin(), input.end(), '\0');
    return hashed;
}

GatewayCalls::GatewayCalls(GatewayClientFactory clients) : clients_(std::move(clients)) {}

// One gateway call: a client for the request's user, the path from a fresh gateway configuration,
// the reply decoded as `Reply`.
template <class Reply, class Request>
GatewayCallResult<Reply> GatewayCalls::fetch_on(chat::AgentContext context, const char* span_name,
                                                std::string http::GatewayConfig::*path_of,
                                                Request request) const {
    base::Span span(span_name);
    http::HTTPClient client = clients_(context);
    const std::string path = http::llm_api_paths().*path_of;
    auto reply = co_await http::fetch<Reply>(client, path, "POST", request);
    co_return reply;
}

GatewayCallResult<boost::json::value> GatewayCalls::save_commercial_status(chat::AgentContext context,
                                                                           SaveCommercialStatusRequest request) const {
    auto reply = co_await fetch_on<boost::json::value>(context, "save_commercial_status", &http::GatewayConfig::save_status_path, request);
    co_return reply;
}

GatewayCallResult<boost::json::value> GatewayCalls::cancel_queue_task(chat::AgentContext context,
                                                                      CancelQueueTaskRequest request) const {
    auto reply = co_await fetch_on<boost::json::value>(context, "cancel_queue_task",
                                                       &http::GatewayConfig::cancel_queue_task_path, request);
    co_return reply;
}

GatewayCallResult<DocumentSetListResponse> GatewayCalls::get_document_set_lists(chat::AgentContext context,
                                                                                DocumentSetListRequest request) const {
    auto reply = co_await fetch_on<DocumentSetListResponse>(context, "get_document_set_lists", &http::GatewayConfig::team_doc_set_lists_path, request);
    co_return reply;
}

GatewayCallResult<DocumentSetInfoResponse> GatewayCalls::get_document_set_info(chat::AgentContext context,
                                                                               DocumentSetInfoRequest request) const {
    auto reply = co_await fetch_on<DocumentSetInfoResponse>(context, "get_document_set_info", &http::GatewayConfig::team_doc_set_info_path, request);
    co_return reply;
}

GatewayCallResult<DocumentSetDiffResponse> GatewayCalls::get_document_set_diff(chat::AgentContext context,
                                                                               DocumentSetDiffRequest request) const {
    auto reply = co_await fetch_on<DocumentSetDiffResponse>(context, "get_document_set_diff", &http::GatewayConfig::team_doc_set_diff_path, request);
    co_return reply;
}

GatewayCallResult<DocumentInfoResponse> GatewayCalls::get_document_info(chat::AgentContext context,
                                                                        DocumentInfoRequest request) const {
    auto reply = co_await fetch_on<DocumentInfoResponse>(context, "get_document_info", &http::GatewayConfig::team_doc_url_path, request);
    co_return reply;
}

GatewayCallResult<BackendTeamAgentCreateResponse> GatewayCalls::team_agent_upsert_direct(
    chat::AgentContext context, BackendTeamAgentCreateRequest request) const {
    auto reply = co_await fetch_on<BackendTeamAgentCreateResponse>(context, "team_agent_upsert_direct", &http::GatewayConfig::team_agent_create_path, request);
    co_return reply;
}

GatewayCallResult<BackendTeamAgentRemoveResponse> GatewayCalls::team_agent_remove(
    chat::AgentContext context, BackendTeamAgentRemoveRequest request) const {
    auto reply = co_await fetch_on<BackendTeamAgentRemoveResponse>(context, "team_agent_remove", &http::GatewayConfig::team_agent_remove_path, request);
    co_return reply;
}

http::HTTPClient GatewayCalls::image_client(const chat::AgentContext& context) const {
    http::HTTPClient client = clients_(context);
    const ai_config::BootConfig boot = ai_config::get_boot_config();
    if (boot.glimbo && boot.glimbo->copilot && !boot.glimbo->copilot->token_host.empty()) {
        client.api_paths.base_url = boot.glimbo->copilot->token_host;
        client.api_paths.dcdn_base_url = boot.glimbo->copilot->token_host;
    }
    return client;
}

GatewayCallResult<ResourceUploadTokenResponse> GatewayCalls::get_resource_upload_token(
    chat::AgentContext context) const {
    http::HTTPClient client = image_client(context);
    const std::string path = http::llm_api_paths().resource_upload_token_path;
    const EmptyBody body{};
    auto reply = co_await http::fetch<ResourceUploadTokenResponse>(client, path, "POST", body);
    co_return reply;
}

GatewayCallResult<CheckImageContentResponse> GatewayCalls::check_image_content(chat::AgentContext context,
                                                                               std::string uri) const {
    http::HTTPClient client = image_client(context);
    CheckImageContentRequest request{std::move(uri)};
    const std::string path = http::llm_api_paths().check_content_path;
    auto reply = co_await http::fetch<CheckImageContentResponse>(client, path, "POST", request);
    co_return reply;
}

GatewayCallResult<std::map<std::string, std::string>> GatewayCalls::get_resource_urls(
    chat::AgentContext context, std::vector<std::string> uris) const {
    http::HTTPClient client = clients_(context);
    ResourceUrlRequest request{std::move(uris)};
    const std::string path = http::llm_api_paths().resource_url_path;
    auto reply = co_await http::fetch<ResourceUrlResponse>(client, path, "POST", request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->url_map);
}

GatewayCallResult<bool> GatewayCalls::get_privacy_mode(chat::AgentContext context) const {
    base::Span span("get_privacy_mode");
    http::HTTPClient client = clients_(context);
    const std::string path = http::llm_api_paths().privacy_query_path;
    const EmptyBody body{};
    auto reply = co_await http::fetch<GetPrivacyModeResponse>(client, path, "POST", body);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return reply->privacy_status;
}

GatewayCallResult<void> GatewayCalls::operate_privacy_mode(chat::AgentContext context,
                                                           OperatePrivacyModeRequest request) const {
    base::Span span("operate_privacy_mode");
    http::HTTPClient client = clients_(context);
    const std::string path = http::llm_api_paths().privacy_operation_path;
    auto reply = co_await http::fetch<OperatePrivacyModeResponse>(client, path, "POST", request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, http::HTTPRequestError>{};
}

GatewayCallResult<ReportAuditLogResponse> GatewayCalls::report_audit_log(chat::AgentContext context,
                                                                         ReportAuditLogRequest request) const {
    http::HTTPClient client = clients_(context);
    const std::string path(report_audit_log_path);
    auto reply = co_await http::fetch<ReportAuditLogResponse>(client, path, "POST", request);
    co_return reply;
}

}  // namespace corvo::adapter
