#pragma once
// Commercial activities and the tenant's user configuration, fetched from the back end.

#include "domain/records/chat/agent_context.hpp"
#include "domain/common/service_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace corvo::commercial {

struct GetCommercialActivityRequest {
    std::vector<std::string> activity_ids;
};
CORVO_JSON_RECORD(GetCommercialActivityRequest, (), (activity_ids))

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

class CommercialService {
public:
    virtual ~CommercialService() = default;
    virtual boost::asio::awaitable<std::expected<GetCommercialActivityResponse, common::HandlerError>>
    get_commercial_activity(chat::AgentContext context, GetCommercialActivityRequest request) = 0;
    virtual boost::asio::awaitable<std::expected<GetTenantUserConfigResponse, common::HandlerError>>
    get_tenant_user_config(chat::AgentContext context) = 0;
};

// Until the back-end calls exist: every call fails with the operation's own message prefix.
class UnavailableCommercialService final : public CommercialService {
public:
    boost::asio::awaitable<std::expected<GetCommercialActivityResponse, common::HandlerError>>
    get_commercial_activity(chat::AgentContext, GetCommercialActivityRequest) override {
        co_return std::unexpected(
            common::HandlerError{2000000, "Failed to get commercial activity: no back end is available"});
    }
    boost::asio::awaitable<std::expected<GetTenantUserConfigResponse, common::HandlerError>>
    get_tenant_user_config(chat::AgentContext) override {
        co_return std::unexpected(
            common::HandlerError{2000000, "Failed to get tenant user config: no back end is available"});
    }
};

}  // namespace corvo::commercial

CORVO_JSON_RECORD_EXTERN(corvo::commercial::GetCommercialActivityRequest);
CORVO_JSON_RECORD_EXTERN(corvo::commercial::GetCommercialActivityResponse);
CORVO_JSON_RECORD_EXTERN(corvo::commercial::TenantUserConfigBlacklistRepo);
CORVO_JSON_RECORD_EXTERN(corvo::commercial::TenantUserConfig);
CORVO_JSON_RECORD_EXTERN(corvo::commercial::GetTenantUserConfigResponse);
