/*
 * Answers the two privacy mode requests, reading the switch and changing it, through the service
 * that the base handler supplies. Each matched branch ends in its own return after one reply, so a
 * request reaching the end has a method that matched neither and gets the unknown-method error.
 * Service errors are turned into a status first, while a validation error is sent as it comes.
 */
#include "handler/inline_handlers.hpp"

#include "corvo/base/log.hpp"
#include "domain/privacy_mode/privacy_mode_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

namespace corvo::handler {

namespace {

struct OperatePrivacyModeRequest {
    privacy_mode::PrivacySwitch switch_ = privacy_mode::PrivacySwitch::close;
};
CORVO_JSON_RECORD(OperatePrivacyModeRequest, (), (switch_))
inline constexpr json::Rename operate_renames[] = {{"switch_", "switch"}};
// `switch` is a keyword in C++, so the member is `switch_` and this maps it to the JSON key
// "switch".
constexpr json::RecordOptions corvo_json_options(const OperatePrivacyModeRequest*) { return {.renames = operate_renames}; }

}  // namespace

boost::asio::awaitable<void> privacy_mode_router(Request request, std::shared_ptr<BaseHandler> base,
                                                 AgentContextRef context) {
    CORVO_LOG_DEBUG("[PrivacyModeHandler] start privacy mode hanlder {}", json::debug_form(request));
    auto service = base->service<privacy_mode::PrivacyModeService>();
    if (request.method == "get_privacy_mode") {
        auto r = co_await service->get_privacy_mode(*context);
        if (!r) {
            auto status = handler_error_to_status(std::move(r.error()));
            (void)co_await base->send_error(std::move(status));
            co_return;
        }
        std::optional<privacy_mode::PrivacySwitch> value = *r;
        (void)co_await base->send_success(value);
        co_return;
    }
    if (request.method == "operate_privacy_mode") {
        // Data that fails validation is answered here, before the service is asked to change
        // anything.
        auto args = validate_dto<OperatePrivacyModeRequest>(request.data);
        if (!args) {
            (void)co_await base->send_error(std::move(args.error()));
            co_return;
        }
        auto r = co_await service->operate_privacy_mode(*context, args->switch_);
        if (!r) {
            auto status = handler_error_to_status(std::move(r.error()));
            (void)co_await base->send_error(std::move(status));
            co_return;
        }
        (void)co_await base->send_empty_success();
        co_return;
    }
    CORVO_LOG_ERROR("[PrivacyModeHandler] unknown method: {}", request.method);
    auto status = new_status(1010003, "unknown method " + request.method);
    (void)co_await base->send_error(std::move(status));
}

}  // namespace corvo::handler
