/*
 * Forwards both privacy mode calls to the gateway, translating between the domain's switch and the
 * adapter's status on the way in and out. A failed HTTP request becomes a HandlerError with the
 * same code and message.
 */
#include "domain/privacy_mode/privacy_mode_service_impl.hpp"

#include "corvo/base/trace.hpp"

namespace corvo::privacy_mode {

namespace {

common::HandlerError handler_error(http::HTTPRequestError e) { return common::HandlerError{e.code, std::move(e.message)}; }

}  // namespace

boost::asio::awaitable<std::expected<void, common::HandlerError>> PrivacyModeServiceImpl::operate_privacy_mode(
    chat::AgentContext context, PrivacySwitch value) {
    base::Span span("operate_privacy_mode");
    adapter::OperatePrivacyModeRequest request;
    // Whatever is not open is sent as close; get_privacy_mode folds the adapter's status back the
    // same way.
    request.switch_ = value == PrivacySwitch::open ? adapter::PrivacyStatus::open : adapter::PrivacyStatus::close;
    auto done = co_await calls_.operate_privacy_mode(context, request);
    if (!done) co_return std::unexpected(handler_error(std::move(done.error())));
    co_return std::expected<void, common::HandlerError>{};
}

boost::asio::awaitable<std::expected<std::optional<PrivacySwitch>, common::HandlerError>>
PrivacyModeServiceImpl::get_privacy_mode(chat::AgentContext context) {
    base::Span span("get_privacy_mode");
    auto status = co_await calls_.get_privacy_mode(context);
    if (!status) co_return std::unexpected(handler_error(std::move(status.error())));
    // This implementation fills the optional on success: a status other than open reads as close,
    // not as an absent mode.
    co_return std::optional<PrivacySwitch>(*status == adapter::PrivacyStatus::open ? PrivacySwitch::open
                                                                             : PrivacySwitch::close);
}

}  // namespace corvo::privacy_mode
