#pragma once
// The gateway configuration: base addresses, the relative API paths of the back end, and the
// domains and identifiers of the telemetry, analytics, relay and knowledge-graph services. Built
// anew from the boot configuration at every call; nothing is cached.

#include "infrastructure/http/client.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvo::http {

struct GatewayPyloxConfig {
    std::string app_id;
    std::string http_dns;
    std::string net_log;
    std::string gorv_host;
};

struct GatewayConfig {
    std::string base_url;
    std::string alt_base_url;
    std::string intent_detect_path = "api/ide/v1/intent_detect";
    std::string context_select_path = "api/ide/v1/context_select";
    std::string chat_path = "api/ide/v1/chat";
    std::string query_rewrite_path = "api/ide/v1/query_rewrite";
    std::string token_header = "x-ide-token";
    std::string default_app_version = "default";
    std::string agent_runs_path = "api/ide/v1/agents/runs";
    // ":id" is replaced by the run id by the caller.
    std::string agent_run_tool_outputs_path = "api/ide/v1/agents/runs/:id/tool_call_outputs";
    std::string tools_diff_path = "api/ide/unstable/tools/diff";
    std::string conversation_title_path = "api/ide/v1/practice/generate_conversation_title";
    std::string resource_upload_token_path = "api/ide/v1/get_resource_upload_token";
    std::string resource_url_path = "api/ide/v1/get_resource_url";
    std::string app_id;
    std::string second_app_id;
    std::string fast_apply_path = "api/ide/v1/fast_apply";
    std::string model_list_path = "api/ide/v1/model_list";
    std::string get_model_list_path = "api/ide/v1/get_model_list";
    std::string detail_param_path = "api/ide/v1/get_detail_param";
    std::string raw_chat_v2_path = "api/ide/v2/llm_raw_chat";
    std::string feedback_path = "api/ide/v1/feedback";
    std::string raw_chat_path = "api/ide/v1/llm_raw_chat";
    std::string resource_upload_url_path = "api/ide/v1/get_resource_upload_url";
    std::string commit_resource_upload_path = "api/ide/v1/commit_resource_upload_result";
    std::string cancel_queue_task_path = "api/ide/v1/cancel_queue_task";
    std::string region = "sg";
    std::string connect_path = "api/ide/v1/connect";
    std::string chat_prompt_path = "api/ide/v1/chat_prompt";
    std::string update_custom_model_path = "api/ide/v1/update_custom_model";
    std::string providers_path = "api/ide/v1/providers";
    std::string add_custom_model_path = "api/ide/v1/add_custom_model";
    std::string raw_chat_prompt_path = "api/ide/v1/llm_raw_chat_prompt";
    std::string web_search_path = "api/ide/v1/web_search";
    std::string jump_queue_task_path = "api/ide/v1/jump_queue_task";
    std::string mode_info_path = "api/v1/commercial/get_mode_info";
    std::string chat_mode_path = "api/v1/commercial/chat_mode";
    std::string save_status_path = "api/v1/commercial/save_status";
    std::string privacy_operation_path = "api/ide/v1/privacy/operation";
    std::string privacy_query_path = "api/ide/v1/privacy/query";
    std::string check_content_path = "api/ide/v1/check_content";
    std::string report_multimodal_path = "api/ide/v1/report/multimodal";
    std::string get_multimodal_path = "api/ide/v1/get/multimodal";
    std::string docset_check_update_path = "api/ide/v1/documentrag/official/check_should_update";
    std::string docset_latest_path = "api/ide/v1/documentrag/official/latest_document_sets";
    std::string docset_index_path = "api/ide/v1/documentrag/custom/index_document_set";
    std::string docset_delete_path = "api/ide/v1/documentrag/custom/delete_document_set";
    std::string docset_status_path = "api/ide/v1/documentrag/custom/document_sets_status";
    std::string docset_retrieve_path = "api/ide/v1/documentrag/retrieve";
    std::string ping_path = "api/ide/v1/ping";
    std::string session_usage_path = "api/v1/commercial/get_session_usage";
    std::string user_activity_path = "api/v1/commercial/get_user_activity";
    std::string tenant_user_config_path = "api/ide/v1/tenant/get_tenant_user_config";
    std::string team_doc_set_lists_path = "api/v1/knowledgebase/teamDoc/getDocumentSetLists";
    std::string team_doc_set_info_path = "api/v1/knowledgebase/teamDoc/getDocumentSetInfo";
    std::string team_doc_url_path = "api/v1/knowledgebase/teamDoc/getDocumentUrl";
    std::string team_doc_set_diff_path = "api/v1/knowledgebase/teamDoc/getDocumentSetDiff";
    std::string team_agent_create_path = "api/ide/v1/agent/team_agent/create";
    std::string team_agent_update_path = "api/ide/v1/agent/team_agent/update";
    std::string team_agent_remove_path = "api/ide/v1/agent/team_agent/remove";
    std::string team_agent_list_path = "api/ide/v1/agent/team_agent/list";
    std::string team_agent_details_path = "api/ide/v1/agent/team_agent/details";
    std::string team_agent_change_status_path = "api/ide/v1/agent/team_agent/change_status";
    std::optional<std::string> ws_domain;
    std::string ckg_domain;
    std::string ckg_domain_alt;
    std::array<std::string, 6> reserved_texts;  // built empty
    std::string docset_request_text;            // built empty; sent by the document-set checks
    std::string ckg_region = "sg";
    std::array<std::string, 2> reserved_texts_2;  // built empty
    std::array<bool, 3> reserved_flags{};         // built false
    std::string reserved_text_3;                  // built empty
    std::string drelm_domain;
    std::string drelm_token;
    std::string drelm_bid;
    std::string reserved_text_4;  // built empty
    std::string drelm_aid;
    std::string quenby_channel_domain;
    std::string quenby_app_id;
    std::string quenby_app_key;
    GatewayPyloxConfig pylox;
    std::uint64_t version_code = 20260401;
    std::array<bool, 2> reserved_flags_2{};  // built false
};

// The path fields of GatewayConfig, in their declared order (56 entries).
inline constexpr std::size_t gateway_api_path_count = 56;
std::array<const std::string*, gateway_api_path_count> gateway_api_paths(const GatewayConfig& config);

// A fresh record from the current boot configuration (the empty one before it has arrived) and
// the setting CORVO_GATEWAY_SECOND_APP_ID. Never fails.
GatewayConfig llm_api_paths();

// What the HTTP client reads of the record.
LlmApiPaths client_api_paths(const GatewayConfig& config);

// The record of llm_api_paths() and what the client reads of it, made again only when the boot
// configuration or the setting has moved, and shared by every client made in between.
struct CurrentGatewayConfig {
    GatewayConfig config;
    LlmApiPaths client_paths;
};
std::shared_ptr<const CurrentGatewayConfig> current_gateway_config();

}  // namespace corvo::http
