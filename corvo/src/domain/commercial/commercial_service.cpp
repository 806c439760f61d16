#include "domain/commercial/commercial_service.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

namespace corvo::commercial {

namespace {

common::HandlerError handler_error(const http::HTTPRequestError& e) { return common::HandlerError{e.code, e.message}; }

}  // namespace

boost::asio::awaitable<std::expected<GetCommercialActivityResponse, common::HandlerError>>
CommercialServiceImpl::get_commercial_activity(chat::AgentContext context, GetCommercialActivityRequest request) {
    auto reply = co_await get_user_activity(calls_.client_for(context), std::move(request));
    if (!reply) {
        CORVO_LOG_WARN("Failed to get commercial activity: {}", http::display_text(reply.error()));
        co_return std::unexpected(handler_error(reply.error()));
    }
    GetCommercialActivityResponse out;
    for (auto& [id, text] : reply->activity_map) {
        auto parsed = json::parse_strict(text, 128);
        if (!parsed) {
            CORVO_LOG_WARN("Failed to parse JSON for activity {}: {}", id, parsed.error().message);
            out.activity_map[id] = boost::json::string(text);
        } else {
            out.activity_map[id] = std::move(parsed->value);
        }
    }
    co_return out;
}

boost::asio::awaitable<std::expected<GetTenantUserConfigResponse, common::HandlerError>>
CommercialServiceImpl::get_tenant_user_config(chat::AgentContext context) {
    const http::EmptyBody body;
    auto reply = co_await get_tenant_user_config_endpoint(calls_.client_for(context), body);
    if (!reply) {
        CORVO_LOG_WARN("Failed to get tenant user config: {}", http::display_text(reply.error()));
        co_return std::unexpected(handler_error(reply.error()));
    }
    co_return std::move(*reply);
}

}  // namespace corvo::commercial
