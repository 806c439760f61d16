/*
 * Carries out the gateway calls: a method asks the stored factory for a client, hands it with the
 * request to the matching row of endpoints.hpp and awaits the reply. The image and resource calls
 * take a detour through image_client, which may redirect the client to another host first. Most
 * methods pass the reply on whole; the resource URL and privacy calls unwrap it or reduce it to
 * success. A client is made anew for each call, so the calls share nothing but the factory.
 */
#include "domain/adapter/gateway_calls.hpp"

#include "ai_config/source.hpp"
#include "domain/adapter/endpoints.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "infrastructure/llm_client/sigv4.hpp"

#include "corvo/base/env.hpp"

#include <algorithm>

namespace corvo::adapter {

namespace asio = boost::asio;

// The paths are built again on each use and nothing is cached here, so a client reflects the
// configuration as it was when the call began.
http::HTTPClient gateway_client(const chat::AgentContext& context) {
    return http::HTTPClient(client_context_of(context), http::client_api_paths(http::llm_api_paths()));
}

std::expected<std::string, std::string> hash_user_id(std::string_view user_id) {
    auto salt = base::read_env_var(base::env::user_id_hash_salt);
    // An empty setting counts as no setting, so a user id is never hashed without a salt.
    if (!salt || salt->empty()) return std::unexpected(std::string("the user id hash salt is not set"));
    // The salt comes first and the user id follows with no separator: salt "ab" and id "c" hash
    // the text "abc". Changing the order or adding a separator would change the hash of every
    // user.
    std::string input = std::move(*salt);
    input.append(user_id);
    std::string hashed = llm_client::sha256_hex(input);
    std::fill(input.begin(), input.end(), '\0');
    return hashed;
}

// An empty factory is accepted here, but the first call that uses it throws
// std::bad_function_call.
GatewayCalls::GatewayCalls(GatewayClientFactory clients) : clients_(std::move(clients)) {}

// The pattern of the plain calls below. Context and request are taken by value so that the
// coroutine frame owns them while it waits, and the factory runs only once the awaitable is
// awaited. The client is a temporary that lives until the full co_await expression is done, which
// covers the whole request.
GatewayCallResult<boost::json::value> GatewayCalls::save_commercial_status(chat::AgentContext context,
                                                                           SaveCommercialStatusRequest request) const {
    co_return co_await endpoints::save_commercial_status(clients_(context), std::move(request));
}

GatewayCallResult<boost::json::value> GatewayCalls::cancel_queue_task(chat::AgentContext context,
                                                                      CancelQueueTaskRequest request) const {
    co_return co_await endpoints::cancel_queue_task(clients_(context), std::move(request));
}

GatewayCallResult<DocumentSetListResponse> GatewayCalls::get_document_set_lists(chat::AgentContext context,
                                                                                DocumentSetListRequest request) const {
    co_return co_await endpoints::get_document_set_lists(clients_(context), std::move(request));
}

GatewayCallResult<DocumentSetInfoResponse> GatewayCalls::get_document_set_info(chat::AgentContext context,
                                                                               DocumentSetInfoRequest request) const {
    co_return co_await endpoints::get_document_set_info(clients_(context), std::move(request));
}

GatewayCallResult<DocumentSetDiffResponse> GatewayCalls::get_document_set_diff(chat::AgentContext context,
                                                                               DocumentSetDiffRequest request) const {
    co_return co_await endpoints::get_document_set_diff(clients_(context), std::move(request));
}

GatewayCallResult<DocumentInfoResponse> GatewayCalls::get_document_info(chat::AgentContext context,
                                                                        DocumentInfoRequest request) const {
    co_return co_await endpoints::get_document_info(clients_(context), std::move(request));
}

GatewayCallResult<BackendTeamAgentCreateResponse> GatewayCalls::team_agent_upsert_direct(
    chat::AgentContext context, BackendTeamAgentCreateRequest request) const {
    co_return co_await endpoints::team_agent_upsert_direct(clients_(context), std::move(request));
}

GatewayCallResult<BackendTeamAgentRemoveResponse> GatewayCalls::team_agent_remove(
    chat::AgentContext context, BackendTeamAgentRemoveRequest request) const {
    co_return co_await endpoints::team_agent_remove(clients_(context), std::move(request));
}

http::HTTPClient GatewayCalls::image_client(const chat::AgentContext& context) const {
    http::HTTPClient client = clients_(context);
    // Works on its own copy, so the checks and both assignments below see one and the same boot
    // configuration.
    const ai_config::BootConfig boot = ai_config::get_boot_config();
    if (boot.glimbo && boot.glimbo->copilot && !boot.glimbo->copilot->token_host.empty()) {
        // Both base URLs are replaced, so the token host is used whichever of the two a request
        // picks; the paths stay as the factory set them. When any level of the setting is missing
        // or the host is empty, the factory's client is returned unchanged.
        client.api_paths.base_url = boot.glimbo->copilot->token_host;
        client.api_paths.dcdn_base_url = boot.glimbo->copilot->token_host;
    }
    return client;
}

GatewayCallResult<ResourceUploadTokenResponse> GatewayCalls::get_resource_upload_token(
    chat::AgentContext context) const {
    const http::EmptyBody body;
    co_return co_await endpoints::get_resource_upload_token(image_client(context), body);
}

GatewayCallResult<CheckImageContentResponse> GatewayCalls::check_image_content(chat::AgentContext context,
                                                                               std::string uri) const {
    CheckImageContentRequest request{std::move(uri)};
    co_return co_await endpoints::check_image_content(image_client(context), std::move(request));
}

// The reply's map is not compared with the URIs asked for. A caller should look each URI up and be
// ready not to find it.
GatewayCallResult<std::map<std::string, std::string>> GatewayCalls::get_resource_urls(
    chat::AgentContext context, std::vector<std::string> uris) const {
    ResourceUrlRequest request{std::move(uris)};
    auto reply = co_await endpoints::get_resource_url(image_client(context), std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->url_map);
}

GatewayCallResult<PrivacyStatus> GatewayCalls::get_privacy_mode(chat::AgentContext context) const {
    const GetPrivacyModeRequest request;
    auto reply = co_await endpoints::get_privacy_mode(clients_(context), request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return reply->privacy_status;
}

// OperatePrivacyModeResponse reads no keys, so success here means only that the HTTP client
// reported no error.
GatewayCallResult<void> GatewayCalls::operate_privacy_mode(chat::AgentContext context,
                                                           OperatePrivacyModeRequest request) const {
    auto reply = co_await endpoints::operate_privacy_mode(clients_(context), request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The coroutine's result is itself an expected, so a bare co_return would not compile; the
    // success value has to be spelled out.
    co_return std::expected<void, http::HTTPRequestError>{};
}

// A non-zero code in the reply is not turned into an error here; the caller has to look at it.
GatewayCallResult<ReportAuditLogResponse> GatewayCalls::report_audit_log(chat::AgentContext context,
                                                                         ReportAuditLogRequest request) const {
    co_return co_await endpoints::report_audit_log(clients_(context), std::move(request));
}

}  // namespace corvo::adapter
