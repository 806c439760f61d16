#pragma once
// The IDE's boot configuration: endpoints, application identifiers and the signed-in user.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::ai_config {

namespace cj = corvo::json;

struct AgentMiscConfig {
    std::string ide_cn;
    std::string ide_us;
    std::string wendrix;
    std::string iac;
};
CORVO_JSON_RECORD(AgentMiscConfig, (), (ide_cn, ide_us, wendrix, iac))
constexpr cj::RecordOptions corvo_json_options(const AgentMiscConfig*) { return {.naming = cj::Naming::camel_case}; }

struct AgentConfig {
    std::string domain;
    std::string app_id;
    AgentMiscConfig misc;
};
CORVO_JSON_RECORD(AgentConfig, (), (domain, app_id, misc))
constexpr cj::RecordOptions corvo_json_options(const AgentConfig*) { return {.naming = cj::Naming::camel_case}; }

struct CKGConfig {
    std::string domain;
};
CORVO_JSON_RECORD(CKGConfig, (), (domain))

struct WSConfig {
    std::string domain;
};
CORVO_JSON_RECORD(WSConfig, (), (domain))

inline constexpr std::string_view quenby_defaulted[] = {"app_key"};
inline constexpr std::string_view quenby_secrets[] = {"app_key"};
struct Quenby {
    std::uint32_t app_id = 0;
    std::string app_key;
    std::string channel_domain;
    std::string vantor_domain;
    bool support_change_app_id = false;
    std::string engine;
};
CORVO_JSON_RECORD(Quenby, (), (app_id, app_key, channel_domain, vantor_domain, support_change_app_id, engine))
constexpr cj::RecordOptions corvo_json_options(const Quenby*) {
    return {.naming = cj::Naming::camel_case, .defaulted = quenby_defaulted, .secrets = quenby_secrets};
}

inline constexpr std::string_view drelm_secrets[] = {"token"};
struct Drelm {
    std::string domain;
    std::string bid;
    std::uint32_t aid = 0;
    std::string token;
    bool support_change_instance = false;
    std::string engine;
};
CORVO_JSON_RECORD(Drelm, (), (domain, bid, aid, token, support_change_instance, engine))
constexpr cj::RecordOptions corvo_json_options(const Drelm*) {
    return {.naming = cj::Naming::camel_case, .secrets = drelm_secrets};
}

inline constexpr cj::Rename pylox_renames[] = {{"http_dns", "httpDNS"}};
struct PyloxConfig {
    std::string app_id;
    std::string http_dns;
    std::string net_log;
    std::string gorv_host;
};
CORVO_JSON_RECORD(PyloxConfig, (), (app_id, http_dns, net_log, gorv_host))
constexpr cj::RecordOptions corvo_json_options(const PyloxConfig*) {
    return {.naming = cj::Naming::camel_case, .renames = pylox_renames};
}

inline constexpr std::string_view user_defaulted[] = {"token", "refresh_token", "expired_at", "user_id",
                                                      "token_release_at"};
inline constexpr std::string_view user_secrets[] = {"token", "refresh_token"};
struct BootUserInfo {
    std::string token;
    std::string refresh_token;
    std::string expired_at;
    std::optional<std::string> refresh_expired_at;
    std::string user_id;
    std::string token_release_at;
};
CORVO_JSON_RECORD(BootUserInfo, (), (token, refresh_token, expired_at, refresh_expired_at, user_id, token_release_at))
constexpr cj::RecordOptions corvo_json_options(const BootUserInfo*) {
    return {.naming = cj::Naming::camel_case, .defaulted = user_defaulted, .secrets = user_secrets};
}

// Read by hand: "tokenHost" is also accepted as "token_host".
struct GlimboItem {
    std::string image_host;
    std::string token_host;
};
CORVO_JSON_RECORD(GlimboItem, (), (image_host, token_host))
constexpr cj::RecordOptions corvo_json_options(const GlimboItem*) { return {.naming = cj::Naming::camel_case}; }

struct GlimboConfig {
    std::optional<GlimboItem> copilot;
};
CORVO_JSON_RECORD(GlimboConfig, (), (copilot))

struct BootConfig {
    AgentConfig agent;
    CKGConfig ckg;
    Quenby quenby;
    Drelm drelm;
    WSConfig ws;
    std::optional<PyloxConfig> pylox;
    std::optional<BootUserInfo> user_info;
    std::optional<GlimboConfig> glimbo;
};
CORVO_JSON_RECORD(BootConfig, (), (agent, ckg, quenby, drelm, ws, pylox, user_info, glimbo))
constexpr cj::RecordOptions corvo_json_options(const BootConfig*) { return {.naming = cj::Naming::camel_case}; }

// The agent endpoint of that name ("ide_cn", "ide_us", "wendrix", "iac"), or the empty text.
std::string agent_endpoint(const BootConfig& config, std::string_view name);

}  // namespace corvo::ai_config

namespace corvo::json {

template <>
struct Codec<ai_config::GlimboItem> {
    static Result<ai_config::GlimboItem> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const ai_config::GlimboItem& v);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::ai_config::AgentMiscConfig);
CORVO_JSON_RECORD_EXTERN(corvo::ai_config::AgentConfig);
CORVO_JSON_RECORD_EXTERN(corvo::ai_config::CKGConfig);
CORVO_JSON_RECORD_EXTERN(corvo::ai_config::WSConfig);
CORVO_JSON_RECORD_EXTERN(corvo::ai_config::Quenby);
CORVO_JSON_RECORD_EXTERN(corvo::ai_config::Drelm);
CORVO_JSON_RECORD_EXTERN(corvo::ai_config::PyloxConfig);
CORVO_JSON_RECORD_EXTERN(corvo::ai_config::BootUserInfo);
CORVO_JSON_RECORD_EXTERN(corvo::ai_config::GlimboConfig);
CORVO_JSON_RECORD_EXTERN(corvo::ai_config::BootConfig);
