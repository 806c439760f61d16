/*
 * Defines an asynchronous interface for switching and reading a two-valued privacy mode, with
 * failures carried in the returned std::expected, and an implementation that answers both calls
 * with the same error.
 */
#pragma once
// The user's privacy mode, held by the back end.

#include "corvo/base/json_codec.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/common/service_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <expected>
#include <optional>

namespace corvo::privacy_mode {

enum class PrivacySwitch { open, close };
// Boost.Describe sees just the names listed here, so an enumerator added to the enum must be added
// to this list too.
BOOST_DESCRIBE_ENUM(PrivacySwitch, open, close)

class PrivacyModeService {
public:
    virtual ~PrivacyModeService() = default;
    virtual boost::asio::awaitable<std::expected<void, common::HandlerError>> operate_privacy_mode(
        chat::AgentContext context, PrivacySwitch value) = 0;
    // A success can still hold an empty optional, so a caller checks the outcome of the call first
    // and then whether a mode is there.
    virtual boost::asio::awaitable<std::expected<std::optional<PrivacySwitch>, common::HandlerError>> get_privacy_mode(
        chat::AgentContext context) = 0;
};

// Until the model gateway adapter exists: every call fails, nothing claims success.
class UnavailablePrivacyModeService final : public PrivacyModeService {
public:
    boost::asio::awaitable<std::expected<void, common::HandlerError>> operate_privacy_mode(
        chat::AgentContext, PrivacySwitch) override {
        co_return std::unexpected(common::HandlerError{2000000, "privacy mode service is not available"});
    }
    boost::asio::awaitable<std::expected<std::optional<PrivacySwitch>, common::HandlerError>> get_privacy_mode(
        chat::AgentContext) override {
        co_return std::unexpected(common::HandlerError{2000000, "privacy mode service is not available"});
    }
};

}  // namespace corvo::privacy_mode

