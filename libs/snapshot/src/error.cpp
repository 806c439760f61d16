/*
 * Keeps an error as a chain of messages, root cause first and later contexts behind it; text()
 * joins them outermost first, so "b" added to "a" reads "b: a".
 */
#include "corvo/snapshot/v2/error.hpp"

#include <algorithm>

namespace corvo::snapshot::v2 {

Error::Error(std::string message, int git_code) : git_code_(git_code) { chain_.push_back(std::move(message)); }

Error Error::context(std::string text) && {
    chain_.push_back(std::move(text));
    return std::move(*this);
}

std::string Error::text() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

// Compares whole messages, so part of one does not match.
bool Error::mentions(std::string_view text) const {
    return std::ranges::any_of(chain_, [&](const std::string& t) { return t == text; });
}

}  // namespace corvo::snapshot::v2
