#include "domain/rules/rule_service.hpp"

namespace corvo::rules {

boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> UnavailableRuleService::obtain(
    boost::json::value) {
    co_return std::unexpected(common::HandlerError{2000000, "rules are not available"});
}

}  // namespace corvo::rules
