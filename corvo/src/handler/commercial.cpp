#include "handler/inline_handlers.hpp"

#include "corvo/base/log.hpp"
#include "domain/commercial/commercial_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

namespace corvo::handler {

boost::asio::awaitable<void> commercial_router(Request request, std::shared_ptr<BaseHandler> base,
                                               AgentContextRef context) {
    CORVO_LOG_DEBUG("[CommercialHandler] start commercial handler {}", json::debug_form(request));
    if (request.method == "get_commercial_activity") {
        auto args = validate_dto<commercial::GetCommercialActivityRequest>(request.data);
        if (!args) {
            (void)co_await base->send_error(std::move(args.error()));
            co_return;
        }
        auto service = base->service<commercial::CommercialService>();
        auto r = co_await service->get_commercial_activity(*context, std::move(*args));
        if (!r) {
            auto status = handler_error_to_status(std::move(r.error()));
            (void)co_await base->send_error(std::move(status));
            co_return;
        }
        auto reply = success_status(json::encode(*r));
        (void)co_await base->send(reply);
        co_return;
    }
    if (request.method == "get_tenant_user_config") {
        if (request.user_info.scope != "saas") {
            commercial::GetTenantUserConfigResponse empty;
            (void)co_await base->send_success(empty);
            co_return;
        }
        auto service = base->service<commercial::CommercialService>();
        auto r = co_await service->get_tenant_user_config(*context);
        if (!r) {
            auto status = handler_error_to_status(std::move(r.error()));
            (void)co_await base->send_error(std::move(status));
            co_return;
        }
        (void)co_await base->send_success(*r);
        co_return;
    }
    CORVO_LOG_ERROR("[CommercialHandler] unknown method: {}", request.method);
    auto status = new_status(1010003, "unknown method " + request.method);
    (void)co_await base->send_error(std::move(status));
}

}  // namespace corvo::handler
