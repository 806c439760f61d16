#pragma once
// Commercial activities and the tenant's user configuration, fetched from the back end.

#include "domain/adapter/gateway_calls.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/http/endpoint.hpp"
#include "domain/common/service_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace corvo::commercial {

struct GetCommercialActivityRequest {
    std::vector<std::string> activity_ids;
};
CORVO_JSON_RECORD(GetCommercialActivityRequest, (), (activity_ids))

// The back end's reply: each activity's payload as JSON text.
struct CommercialActivityReply {
    std::map<std::string, std::string> activity_map;
};
CORVO_JSON_RECORD(CommercialActivityReply, (), (activity_map))

// What the IDE gets: each payload as a JSON value.
struct GetCommercialActivityResponse {
    boost::json::object activity_map;
};
CORVO_JSON_RECORD(GetCommercialActivityResponse, (), (activity_map))

struct TenantUserConfigBlacklistRepo {
    std::string repo_id;
    std::vector<std::string> repo_urls;
};
CORVO_JSON_RECORD(TenantUserConfigBlacklistRepo, (), (repo_id, repo_urls))

struct TenantUserConfig {
    std::vector<TenantUserConfigBlacklistRepo> blacklist_repos;
};
CORVO_JSON_RECORD(TenantUserConfig, (), (blacklist_repos))

struct GetTenantUserConfigResponse {
    TenantUserConfig config_info;
    std::vector<protocol::ContentSecurityRuleDto> security_rules;
};
CORVO_JSON_RECORD(GetTenantUserConfigResponse, (), (config_info, security_rules))
inline constexpr std::string_view tenant_config_defaulted[] = {"security_rules"};
constexpr json::RecordOptions corvo_json_options(const GetTenantUserConfigResponse*) {
    return {.defaulted = tenant_config_defaulted};
}

inline constexpr http::Endpoint<GetCommercialActivityRequest, CommercialActivityReply> get_user_activity{
    "get_commercial_activity", "POST", &http::GatewayConfig::user_activity_path};
inline constexpr http::Endpoint<http::EmptyBody, GetTenantUserConfigResponse> get_tenant_user_config_endpoint{
    "get_tenant_user_config", "POST", &http::GatewayConfig::tenant_user_config_path};

class CommercialService {
public:
    virtual ~CommercialService() = default;
    virtual boost::asio::awaitable<std::expected<GetCommercialActivityResponse, common::HandlerError>>
    get_commercial_activity(chat::AgentContext context, GetCommercialActivityRequest request) = 0;
    virtual boost::asio::awaitable<std::expected<GetTenantUserConfigResponse, common::HandlerError>>
    get_tenant_user_config(chat::AgentContext context) = 0;
};

// The back end's calls: activities with each payload read as JSON (a payload that is not JSON is
// kept as its text), the tenant's configuration as it came; a failed call is logged and returned.
class CommercialServiceImpl final : public CommercialService {
public:
    CommercialServiceImpl() = default;
    explicit CommercialServiceImpl(adapter::GatewayCalls calls) : calls_(std::move(calls)) {}

    boost::asio::awaitable<std::expected<GetCommercialActivityResponse, common::HandlerError>>
    get_commercial_activity(chat::AgentContext context, GetCommercialActivityRequest request) override;
    boost::asio::awaitable<std::expected<GetTenantUserConfigResponse, common::HandlerError>>
    get_tenant_user_config(chat::AgentContext context) override;

private:
    adapter::GatewayCalls calls_;
};

}  // namespace corvo::commercial

CORVO_JSON_RECORD_EXTERN(corvo::commercial::GetCommercialActivityRequest);
CORVO_JSON_RECORD_EXTERN(corvo::commercial::CommercialActivityReply);
CORVO_JSON_RECORD_EXTERN(corvo::commercial::GetCommercialActivityResponse);
CORVO_JSON_RECORD_EXTERN(corvo::commercial::TenantUserConfigBlacklistRepo);
CORVO_JSON_RECORD_EXTERN(corvo::commercial::TenantUserConfig);
CORVO_JSON_RECORD_EXTERN(corvo::commercial::GetTenantUserConfigResponse);
