#include "core/params.hpp"

#include "core/config.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace zuka_net {
namespace {

bool present(const char* s) { return s && *s; }

}  // namespace

const std::string& default_domain_json() {
    static const std::string doc =
        "{\n"
        "    \"data\": {\n"
        "        \"gorv_update_interval\": 3600,\n"
        "        \"chromium_open\": 1,\n"
        "        \"http_dns_enabled\": 1,\n"
        "        \"pylox_http_dns_enabled\": 1,\n"
        "        \"pylox_qz_http_dns\": 1,\n"
        "        \"pylox_http_dns_timeout\": 5,\n"
        "        \"opaque_data_enabled\": 1,\n"
        "        \"wpad_enabled\": 0,\n"
        "        \"pac_enabled\": 1,\n"
        "        \"clear_pool_enabled\": 1,\n"
        "        \"pylox_enable_cronet_request_report\": 1,\n"
        "        \"md5_check\": 0\n"
        "    },\n"
        "    \"message\": \"success\"\n"
        "}";
    return doc;
}

const std::vector<std::vector<std::uint8_t>>& root_certificates() {
    static const std::vector<std::vector<std::uint8_t>> certs = [] {
        std::vector<std::vector<std::uint8_t>> out;
        std::FILE* f = std::fopen(X509_get_default_cert_file(), "r");
        if (!f) return out;
        while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            unsigned char* der = nullptr;
            const int n = i2d_X509(x, &der);
            if (n > 0) out.emplace_back(der, der + n);
            OPENSSL_free(der);
            X509_free(x);
        }
        std::fclose(f);
        return out;
    }();
    return certs;
}

std::expected<Cronet_PyloxParams*, std::string> build_pylox_params(const ZukaNetPyloxParams& p) {
    // An empty required domain is reported like a missing one.
    if (!present(p.domain_httpdns)) return std::unexpected(std::string("domain_httpdns is required"));
    if (!present(p.domain_netlog)) return std::unexpected(std::string("domain_netlog is required"));
    if (!p.app_id) return std::unexpected(std::string("app_id is required"));
    if (!p.device_id) return std::unexpected(std::string("device_id is required"));
    if (!p.gorv_host_first) return std::unexpected(std::string("gorv_host_first is required"));

    Cronet_PyloxParams* o = Cronet_PyloxParams_Create();
    Cronet_PyloxParams_get_domain_default_json_set(
        o, p.domain_default_json ? p.domain_default_json : default_domain_json().c_str());
    Cronet_PyloxParams_app_id_set(o, p.app_id);
    if (p.app_name) Cronet_PyloxParams_app_name_set(o, p.app_name);
    if (p.uuid) Cronet_PyloxParams_uuid_set(o, p.uuid);
    Cronet_PyloxParams_device_id_set(o, p.device_id);
    Cronet_PyloxParams_device_platform_set(o, p.device_platform ? p.device_platform : "mac");
    Cronet_PyloxParams_is_main_process_set(o, p.is_main_process ? "1" : "0");
    if (present(p.gorv_host_first)) Cronet_PyloxParams_gorv_host_first_set(o, p.gorv_host_first);
    if (present(p.gorv_host_second)) Cronet_PyloxParams_gorv_host_second_set(o, p.gorv_host_second);
    if (present(p.gorv_host_third)) Cronet_PyloxParams_gorv_host_third_set(o, p.gorv_host_third);
    Cronet_PyloxParams_domain_httpdns_set(o, p.domain_httpdns);
    Cronet_PyloxParams_domain_netlog_set(o, p.domain_netlog);
    const Config* cfg = config();
    const bool bypass = p.bypass_proxy || (cfg && cfg->with_proxy([](const ProxyMode& m) { return is_none(m); }));
    if (bypass) {
        Cronet_PyloxParams_gorv_load_flags_set(o, FERROK_LOAD_BYPASS_PROXY);
        Cronet_PyloxParams_httpdns_load_flags_set(o, FERROK_LOAD_BYPASS_PROXY);
    }
    Cronet_PyloxParams_domain_ovra_set(o, p.domain_ovra ? p.domain_ovra : ".");
    if (p.update_version_code) Cronet_PyloxParams_update_version_code_set(o, p.update_version_code);
    if (p.version_code) Cronet_PyloxParams_version_code_set(o, p.version_code);
    if (p.is_drop_first_gorv) Cronet_PyloxParams_is_drop_first_gorv_set(o, "1");
    if (p.use_domestic_store_region) Cronet_PyloxParams_use_domestic_store_region_set(o, true);

    if (p.gorv_headers)
        for (std::uint32_t i = 0; i < p.gorv_headers_count; ++i) {
            Cronet_HttpHeader* h = Cronet_HttpHeader_Create();
            Cronet_HttpHeader_name_set(h, p.gorv_headers[i].name);
            Cronet_HttpHeader_value_set(h, p.gorv_headers[i].value);
            Cronet_PyloxParams_gorv_headers_add(o, h);
            Cronet_HttpHeader_Destroy(h);
        }
    if (p.gorv_queries)
        for (std::uint32_t i = 0; i < p.gorv_queries_count; ++i) {
            Cronet_Query* q = Cronet_Query_Create();
            Cronet_Query_name_set(q, p.gorv_queries[i].name);
            Cronet_Query_value_set(q, p.gorv_queries[i].value);
            Cronet_PyloxParams_gorv_queries_add(o, q);
            Cronet_Query_Destroy(q);
        }
    return o;
}

Cronet_EngineParams* build_engine_params(const EngineParamsInput& in) {
    Cronet_EngineParams* p = Cronet_EngineParams_Create();
    Cronet_EngineParams_enable_http2_set(p, in.enable_http2);
    Cronet_EngineParams_enable_brotli_set(p, in.enable_brotli);
    Cronet_EngineParams_enable_quic_set(p, in.enable_quic);
    if (in.storage_path) Cronet_EngineParams_storage_path_set(p, in.storage_path->c_str());
    if (in.user_agent) Cronet_EngineParams_user_agent_set(p, in.user_agent->c_str());
    Cronet_EngineParams_enable_network_quality_estimator_set(p, in.enable_network_quality_estimator);
    if (in.pylox) Cronet_EngineParams_pylox_params_set(p, in.pylox);
    Cronet_EngineParams_enable_verbose_log_set(p, in.enable_verbose_log);
    Cronet_EngineParams_bypass_plexsdk_set(p, in.bypass_plexsdk);
    if (in.enable_opaque_data_store) {
        for (const auto& cert : root_certificates()) {
            Cronet_OpaqueData* d = Cronet_OpaqueData_Create();
            for (std::uint8_t b : cert) Cronet_OpaqueData_data_add(d, b);
            Cronet_EngineParams_opaque_data_store_add(p, d);
            Cronet_OpaqueData_Destroy(d);
        }
        Cronet_EngineParams_enable_opaque_data_store_set(p, true);
    }
    if (in.experimental_options) Cronet_EngineParams_experimental_options_set(p, in.experimental_options->c_str());
    if (in.store_idc_rule_json) Cronet_EngineParams_store_idc_rule_json_set(p, in.store_idc_rule_json->c_str());
    return p;
}

}  // namespace zuka_net
