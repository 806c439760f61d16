/*
 * Ties rule claims to the lifetime of their holder and applies brand masking to text. A path added
 * to a holder is either recorded, which empties the list, or given back to the rule service on
 * release, reassignment or destruction. Masking takes two steps: a coroutine loads the rules, then
 * a plain function applies them.
 */
#include "domain/context_enricher/enricher_services.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <exception>

namespace corvo::context_enricher {

RuleClaims::RuleClaims(RuleClaims&& other) noexcept
    : service_(std::move(other.service_)), message_id_(std::move(other.message_id_)), paths_(std::move(other.paths_)) {
    // With an empty list the source's destructor releases nothing, so claims now held here are not
    // ended early.
    other.paths_.clear();
}

RuleClaims& RuleClaims::operator=(RuleClaims&& other) noexcept {
    if (this == &other) return *this;
    // The old claims must go back while service_ and message_id_ are still the ones they were made
    // with.
    release_all();
    service_ = std::move(other.service_);
    message_id_ = std::move(other.message_id_);
    paths_ = std::move(other.paths_);
    other.paths_.clear();
    return *this;
}

void RuleClaims::release(const std::vector<std::string>& paths) {
    std::vector<std::string> held;
    for (const auto& path : paths) {
        auto found = std::find(paths_.begin(), paths_.end(), path);
        if (found == paths_.end()) continue;
        held.push_back(path);
        paths_.erase(found);
    }
    if (!held.empty() && service_) service_->release_claims(message_id_, held);
}

void RuleClaims::release_all() noexcept {
    if (paths_.empty() || !service_) return;
    try {
        service_->release_claims(message_id_, paths_);
    } catch (const std::exception& e) {
        CORVO_LOG_ERROR("[RuleClaims] Failed to release the claims of message_id={}: {}", message_id_, e.what());
    }
    // Also reached after a logged failure, so a failed release is not tried again.
    paths_.clear();
}

boost::asio::awaitable<std::optional<std::vector<branding::MbRule>>> load_mask_rules(
    branding::MbConfigSource* source, std::string config_name) {
    if (!source) co_return std::nullopt;
    auto config = co_await branding::load_mask_brand_config(*source, std::move(config_name));
    if (!config) co_return std::nullopt;
    co_return branding::brand_mask_rules(config->mb_rules);
}

std::string masked(std::string_view text, const std::optional<std::vector<branding::MbRule>>& rules) {
    // Absent rules mean no masking; an empty list still goes through mask_brand_text.
    if (!rules) return std::string(text);
    return branding::mask_brand_text(text, *rules);
}

}  // namespace corvo::context_enricher
