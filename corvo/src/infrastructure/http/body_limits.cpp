#include "infrastructure/http/body_limits.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace corvo::http {

namespace {

std::size_t setting_or(base::EnvVar var, std::size_t fallback) {
    auto n = base::env_u64(base::read_env_var(var));
    return n && *n > 0 ? static_cast<std::size_t>(*n) : fallback;
}

}  // namespace

BodyLimits BodyLimits::from_settings() {
    BodyLimits limits;
    limits.json_body = setting_or(base::env::http_max_json_body_bytes, limits.json_body);
    limits.event_line = setting_or(base::env::http_max_event_line_bytes, limits.event_line);
    limits.error_body = setting_or(base::env::http_max_error_body_bytes, limits.error_body);
    limits.reply_body = setting_or(base::env::http_max_reply_body_bytes, limits.reply_body);
    return limits;
}

std::string body_limit_text(std::size_t limit) {
    return fmt::format("response body exceeds the limit of {} bytes", limit);
}

BodyBudget::Share::Share(Share&& other) noexcept
    : budget_(other.budget_), capacity_(other.capacity_), held_(std::exchange(other.held_, 0)) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        hold(0);
        budget_ = other.budget_;
        capacity_ = other.capacity_;
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

BodyBudget::Share::~Share() { hold(0); }

bool BodyBudget::Share::hold(std::size_t bytes) {
    auto& total = budget_->held_;
    if (bytes <= held_) {
        total.fetch_sub(held_ - bytes, std::memory_order_relaxed);
        held_ = bytes;
        return true;
    }
    const std::size_t more = bytes - held_;
    std::size_t now = total.load(std::memory_order_relaxed);
    do {
        if (now > capacity_ || more > capacity_ - now) return false;
    } while (!total.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
    held_ = bytes;
    for (std::size_t peak = budget_->peak_.load(std::memory_order_relaxed);
         peak < now + more && !budget_->peak_.compare_exchange_weak(peak, now + more, std::memory_order_relaxed);) {
    }
    return true;
}

BodyBudget& decoded_body_budget() {
    // Counters only: nothing is torn down at exit, so a share may still end then.
    static BodyBudget budget;
    return budget;
}

void ErrorBodyText::add(std::string_view bytes) {
    const std::size_t room = limit_ - std::min(limit_, kept_.size());
    const std::size_t taken = std::min(room, bytes.size());
    kept_.append(bytes.substr(0, taken));
    dropped_ += bytes.size() - taken;
}

std::string ErrorBodyText::text() const {
    if (!cut()) return kept_;
    // Back off to the start of a character when the cut fell inside one.
    return fmt::format("{}... (error body cut to its first {} bytes)", base::utf8::whole_characters(kept_), limit_);
}

}  // namespace corvo::http
