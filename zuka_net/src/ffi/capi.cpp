// Library initialisation, configuration and the engine listeners.
#include "core/config.hpp"
#include "core/engine.hpp"
#include "core/log.hpp"
#include "core/params.hpp"
#include "ffi/guard.hpp"
#include "zuka_net/zuka_net.h"
#include "corvo/base/utf8.hpp"

#include <atomic>

using namespace zuka_net;
using zuka_net::ffi::error_text;

namespace {

constexpr const char* kCapiTarget = "zuka_net::ffi::capi";

struct PyloxParamsOwner {
    Cronet_PyloxParams* p = nullptr;
    ~PyloxParamsOwner() {
        if (p) Cronet_PyloxParams_Destroy(p);
    }
};

std::optional<std::string> opt_text(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

char* init(std::uint8_t* out_flag, const ZukaNetInitConfig* c) {
    if (!c) return error_text("init_config is null");
    if (auto rt = ensure_runtime(); !rt) return error_text("Failed to create runtime: " + rt.error());
    log::store_logger(c->logger);
    log::install_pipeline();

    auto cfg = std::make_unique<Config>();
    if (c->proxy) {
        const std::string_view text(c->proxy);
        if (!corvo::base::utf8::is_valid(text)) return error_text("Invalid proxy string");
        auto mode = parse_proxy_json(text);
        if (!mode) return error_text("Invalid proxy JSON: " + mode.error());
        cfg->set_initial_proxy(std::move(*mode));
    }
    auto pylox = build_pylox_params(c->pylox_params);
    if (!pylox) return error_text(pylox.error());
    PyloxParamsOwner owner{*pylox};  // destroyed on every path from here
    if (!c->storage_path) return error_text("storage_path is required");

    EngineParamsInput in;
    in.user_agent = opt_text(c->user_agent);
    in.storage_path = opt_text(c->storage_path);
    in.experimental_options = opt_text(c->experimental_options);
    in.store_idc_rule_json = opt_text(c->store_idc_rule_json);
    in.pylox = owner.p;
    in.enable_http2 = c->enable_http2;
    in.enable_brotli = c->enable_brotli;
    in.enable_quic = c->enable_quic;
    in.enable_network_quality_estimator = c->enable_network_quality_estimator;
    in.enable_verbose_log = c->enable_verbose_log;
    in.enable_opaque_data_store = c->enable_opaque_data_store;
    in.bypass_plexsdk = c->bypass_plexsdk;
    cfg->engine_params = build_engine_params(in);

    if (c->report_callback) {
        store_report_callback(c->report_callback);
        cfg->report = &pylox_report_wrapper;
    }
    if (c->network_limit_callback) {
        store_network_limit_callback(c->network_limit_callback);
        cfg->network_limit_check = &network_limit_check_wrapper;
    }
    if (c->inner_log_flags & 1) cfg->inner_request_handler = &inner_request_handler;
    if (c->inner_log_flags & 2) cfg->inner_event_log_handler = &inner_event_log_handler;

    if (!install_config(std::move(cfg))) {
        if (out_flag) *out_flag = 0;
        return nullptr;
    }
    if (auto started = init_engine(); !started) return error_text(started.error().display());
    if (out_flag) *out_flag = 1;
    return nullptr;
}

std::atomic<ZukaNetStoreRegionCallback> g_store_region{nullptr};

void safe_callback(const char* first, std::size_t first_len, const char* second, std::size_t second_len) {
    ZukaNetStoreRegionCallback cb = g_store_region.load();
    if (!cb) return;
    const std::string a(first, first_len);
    const std::string b(second, second_len);
    cb(a.c_str(), b.c_str());
}

}  // namespace

extern "C" {

char* ZukaNet_init(uint8_t* out_flag, const ZukaNetInitConfig* init_config) {
    return ffi::guard_text([&] { return init(out_flag, init_config); });
}

char* ZukaNet_set_proxy(const char* proxy_json) {
    try {
        if (!proxy_json) return error_text("Invalid proxy string");
        const std::string_view text(proxy_json);
        if (!corvo::base::utf8::is_valid(text)) return error_text("Invalid proxy string");
        auto mode = parse_proxy_json(text);
        if (!mode) return error_text("Invalid proxy JSON: " + mode.error());
        const Config* cfg = config();
        auto r = cfg ? const_cast<Config*>(cfg)->update_proxy(std::move(*mode))
                     : std::expected<void, Error>(std::unexpected(Error::make<NotReady>()));
        if (!r) return error_text("Update proxy failed: " + r.error().display());
        return nullptr;
    } catch (...) {
        // No exception crosses the C interface.
        return error_text("panic error");
    }
}

void ZukaNet_Error_free(char* error) {
    ffi::guard_void(kCapiTarget, "Error_free", [&] { std::free(error); });
}

void _ZukaNet_dummy(void) {}

char* ZukaNet_trigger_get_domains(const ZukaNetPyloxParams* pylox_params) {
    return ffi::guard_text([&]() -> char* {
        if (!pylox_params) return error_text("pylox_params is null");
        auto p = build_pylox_params(*pylox_params);
        if (!p) return error_text(p.error());
        PyloxParamsOwner owner{*p};
        if (const auto* client = pylox::GlobalClient::try_get()) client->trigger_get_domain(owner.p);
        return nullptr;
    });
}

void ZukaNet_add_store_region_listener(ZukaNetStoreRegionCallback callback) {
    ffi::guard_void(kCapiTarget, "add_store_region_listener", [&] {
        if (!callback) return;
        ZukaNetStoreRegionCallback expected = nullptr;
        g_store_region.compare_exchange_strong(expected, callback);
        pylox::add_store_region_listener(&safe_callback);
    });
}

void ZukaNet_update_store_region_config_from_response(const ZukaNetHeader* headers, uint32_t header_count,
                                                      const char* content) {
    ffi::guard_void(kCapiTarget, "update_store_region_config_from_response", [&] {
        if (!content) return;
        std::vector<std::pair<std::string, std::string>> pairs;
        if (headers)
            for (uint32_t i = 0; i < header_count; ++i)
                if (headers[i].name && headers[i].value) pairs.emplace_back(headers[i].name, headers[i].value);
        pylox::update_store_region_config_from_response(pairs, content);
    });
}

const char* ZukaNet_add_event_listener(const char* name, ZukaNetEventListenerCallback callback) {
    try {
        const auto* client = pylox::GlobalClient::try_get();
        if (!name || !client) return nullptr;
        return client->add_event_listener(name, callback);
    } catch (...) {
        return error_text("panic error");
    }
}

}  // extern "C"
