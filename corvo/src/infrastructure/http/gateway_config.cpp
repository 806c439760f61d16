#include "infrastructure/http/gateway_config.hpp"

#include "ai_config/source.hpp"

#include "corvo/base/env.hpp"

#include <mutex>

namespace corvo::http {

std::array<const std::string*, gateway_api_path_count> gateway_api_paths(const GatewayConfig& c) {
    return {&c.intent_detect_path,
            &c.context_select_path,
            &c.chat_path,
            &c.query_rewrite_path,
            &c.agent_runs_path,
            &c.agent_run_tool_outputs_path,
            &c.tools_diff_path,
            &c.conversation_title_path,
            &c.resource_upload_token_path,
            &c.resource_url_path,
            &c.fast_apply_path,
            &c.model_list_path,
            &c.get_model_list_path,
            &c.detail_param_path,
            &c.raw_chat_v2_path,
            &c.feedback_path,
            &c.raw_chat_path,
            &c.resource_upload_url_path,
            &c.commit_resource_upload_path,
            &c.cancel_queue_task_path,
            &c.connect_path,
            &c.chat_prompt_path,
            &c.update_custom_model_path,
            &c.providers_path,
            &c.add_custom_model_path,
            &c.raw_chat_prompt_path,
            &c.web_search_path,
            &c.jump_queue_task_path,
            &c.mode_info_path,
            &c.chat_mode_path,
            &c.save_status_path,
            &c.privacy_operation_path,
            &c.privacy_query_path,
            &c.check_content_path,
            &c.report_multimodal_path,
            &c.get_multimodal_path,
            &c.docset_check_update_path,
            &c.docset_latest_path,
            &c.docset_index_path,
            &c.docset_delete_path,
            &c.docset_status_path,
            &c.docset_retrieve_path,
            &c.ping_path,
            &c.session_usage_path,
            &c.user_activity_path,
            &c.tenant_user_config_path,
            &c.team_doc_set_lists_path,
            &c.team_doc_set_info_path,
            &c.team_doc_url_path,
            &c.team_doc_set_diff_path,
            &c.team_agent_create_path,
            &c.team_agent_update_path,
            &c.team_agent_remove_path,
            &c.team_agent_list_path,
            &c.team_agent_details_path,
            &c.team_agent_change_status_path};
}

namespace {

GatewayConfig gateway_config_of(const ai_config::BootConfig& boot, std::string second_app_id) {
    GatewayConfig c;
    c.base_url = boot.agent.domain;
    c.alt_base_url = boot.agent.domain;
    c.app_id = boot.agent.app_id;
    c.second_app_id = std::move(second_app_id);
    c.ws_domain = boot.ws.domain;
    c.ckg_domain = boot.ckg.domain;
    c.ckg_domain_alt = boot.ckg.domain;
    c.drelm_domain = boot.drelm.domain;
    c.drelm_token = boot.drelm.token;
    c.drelm_bid = boot.drelm.bid;
    c.drelm_aid = std::to_string(boot.drelm.aid);
    c.quenby_channel_domain = boot.quenby.channel_domain;
    c.quenby_app_id = std::to_string(boot.quenby.app_id);
    c.quenby_app_key = boot.quenby.app_key;
    if (boot.pylox) {
        c.pylox.app_id = boot.pylox->app_id;
        c.pylox.http_dns = boot.pylox->http_dns;
        c.pylox.net_log = boot.pylox->net_log;
        c.pylox.gorv_host = boot.pylox->gorv_host;
    }
    return c;
}

}  // namespace

std::shared_ptr<const CurrentGatewayConfig> current_gateway_config() {
    struct Cached {
        std::uint64_t generation = 0;
        std::string second_app_id;
        std::shared_ptr<const CurrentGatewayConfig> current;
    };
    static std::mutex m;
    static Cached cached;
    // The generation is read before the record, so a record stored meanwhile is made again next time.
    const std::uint64_t generation = ai_config::boot_config_generation();
    std::string second_app_id = base::env_or(base::env::gateway_second_app_id, "");
    {
        std::lock_guard lock(m);
        if (cached.current && cached.generation == generation && cached.second_app_id == second_app_id)
            return cached.current;
    }
    auto current = std::make_shared<CurrentGatewayConfig>();
    current->config = gateway_config_of(ai_config::get_boot_config(), second_app_id);
    current->client_paths = client_api_paths(current->config);
    std::lock_guard lock(m);
    cached = Cached{generation, std::move(second_app_id), current};
    return current;
}

GatewayConfig llm_api_paths() { return current_gateway_config()->config; }

LlmApiPaths client_api_paths(const GatewayConfig& c) {
    LlmApiPaths p;
    p.base_url = c.base_url;
    p.dcdn_base_url = c.alt_base_url;
    p.token_header_name = c.token_header;
    p.default_app_version = c.default_app_version;
    p.app_id = c.app_id;
    p.default_version_code = c.version_code;
    p.ping_path = c.ping_path;
    return p;
}

}  // namespace corvo::http
