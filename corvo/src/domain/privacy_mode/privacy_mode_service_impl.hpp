#pragma once
// The privacy mode as the IDE service holds it, read and switched through the gateway.

#include "domain/adapter/gateway_calls.hpp"
#include "domain/privacy_mode/privacy_mode_service.hpp"

namespace corvo::privacy_mode {

class PrivacyModeServiceImpl final : public PrivacyModeService {
public:
    PrivacyModeServiceImpl() = default;
    explicit PrivacyModeServiceImpl(adapter::GatewayCalls calls) : calls_(std::move(calls)) {}

    boost::asio::awaitable<std::expected<void, common::HandlerError>> operate_privacy_mode(
        chat::AgentContext context, PrivacySwitch value) override;
    // "open" when the service reports the mode on, else "close".
    boost::asio::awaitable<std::expected<std::optional<PrivacySwitch>, common::HandlerError>> get_privacy_mode(
        chat::AgentContext context) override;

private:
    adapter::GatewayCalls calls_;
};

}  // namespace corvo::privacy_mode
