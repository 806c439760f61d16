#include "handler/user_configuration.hpp"

#include "corvo/base/log.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

namespace corvo::handler {

namespace {

struct CreateOrUpdateUserConfigurationReq {
    user_configuration::UserConfigurationItem configuration;
};
CORVO_JSON_RECORD(CreateOrUpdateUserConfigurationReq, (), (configuration))

}  // namespace

boost::asio::awaitable<void> user_configuration_router(Request request, std::shared_ptr<BaseHandler> base,
                                                       std::shared_ptr<const chat::AgentContext> context) {
    namespace uc = user_configuration;
    CORVO_LOG_DEBUG("[UserConfigurationHandler] message incomming {}", json::debug_form(request));
    std::string user_id = context->user_info.user_id;
    if (request.method == "get_user_configuration") {
        auto service = base->service<uc::ConfigurationService>();
        auto found = co_await service->get_conf_by_user_id_with_incidental_system_configuration(*context, user_id);
        if (!found) {
            CORVO_LOG_ERROR("[UserConfigurationHandler] get configuration error: {}", found.error().text());
            auto status = configuration_error_to_status(std::move(found.error()));
            (void)co_await base->send_error(std::move(status));
            co_return;
        }
        CORVO_LOG_INFO("[UserConfigurationHandler] get configuration success");
        (void)co_await base->send_success(*found);
        co_return;
    }
    if (request.method == "update_user_configuration") {
        auto args = validate_dto<CreateOrUpdateUserConfigurationReq>(request.data);
        if (!args) {
            (void)co_await base->send_error(std::move(args.error()));
            co_return;
        }
        auto entity = uc::UserConfigurationEntity::make(std::nullopt, std::move(user_id), std::move(args->configuration));
        auto service = base->service<uc::ConfigurationService>();
        auto stored = co_await service->update(*context, std::move(entity));
        if (!stored) {
            CORVO_LOG_ERROR("[UserConfigurationHandler] update configuration error: {}", stored.error().text());
            auto status = configuration_error_to_status(std::move(stored.error()));
            (void)co_await base->send_error(std::move(status));
            co_return;
        }
        CORVO_LOG_INFO("[UserConfigurationHandler] update configuration success");
        (void)co_await base->send_success(*stored);
        co_return;
    }
    CORVO_LOG_ERROR("[UserConfigurationHandler] unknown method: {}", request.method);
    auto status = new_status(1010003, "unknown method " + request.method);
    (void)co_await base->send_error(std::move(status));
}

}  // namespace corvo::handler
