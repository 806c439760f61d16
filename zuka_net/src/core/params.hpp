#pragma once
// The engine's two parameter objects, built from the host's records.

#include "zuka_net/zuka_net.h"

#include <ferrok/ferrok.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zuka_net {

// The network-stack parameter object (owned by the caller), or the error text for the host.
std::expected<Cronet_PyloxParams*, std::string> build_pylox_params(const ZukaNetPyloxParams& p);

struct EngineParamsInput {
    std::optional<std::string> user_agent;
    std::optional<std::string> storage_path;
    std::optional<std::string> experimental_options;
    std::optional<std::string> store_idc_rule_json;
    Cronet_PyloxParams* pylox = nullptr;  // kept by the caller
    bool enable_http2 = false;
    bool enable_brotli = false;
    bool enable_quic = false;
    bool enable_network_quality_estimator = false;
    bool enable_verbose_log = false;
    bool enable_opaque_data_store = false;
    bool bypass_plexsdk = false;
};
Cronet_EngineParams* build_engine_params(const EngineParamsInput& in);

// The built-in network-configuration document, as handed to the engine.
const std::string& default_domain_json();
// The root certificates handed to the engine's opaque-data store, in DER form: the public roots
// the system's OpenSSL trusts, read once per process.
const std::vector<std::vector<std::uint8_t>>& root_certificates();

}  // namespace zuka_net
