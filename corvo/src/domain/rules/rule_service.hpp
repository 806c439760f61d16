#pragma once
// The rule service as plan turns read it: a source of turn context.

#include "domain/records/plan/context_obtainer/context_obtainer.hpp"

namespace corvo::rules {

// Yields the rules context of the turn.
class RuleService : public plan::ContextObtainer {};

// Until the rule service exists: asking it fails, nothing claims a context.
class UnavailableRuleService final : public RuleService {
public:
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(boost::json::value) override;
};

}  // namespace corvo::rules
