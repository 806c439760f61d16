/*
 * Turns an Error into one line of text by visiting the variant with a set of lambdas, one per
 * alternative.
 */
#include "error.hpp"

#include <cstring>

#include <fmt/core.h>

namespace pivlog {

namespace {
// Inherits the call operators of several lambdas, so that overload resolution picks the one for
// the type held.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string describe(const Error& error) {
    // There is no catch-all: a new Error alternative does not compile until it gets a lambda.
    return std::visit(
        Overload{
            [](const OsError& e) { return fmt::format("{} (os error {})", std::strerror(e.code), e.code); },
            [](const TooLarge& e) { return fmt::format("TooLarge({})", e.value); },
            [](const HeaderLimit& e) {
                return fmt::format("HeaderLimit {{ epk_len: {}, key_nonce_len: {} }}", e.epk_len, e.key_nonce_len);
            },
            [](const Locked&) { return std::string("Locked"); },
            [](const TooManyNewFile&) { return std::string("TooManyNewFile"); },
            [](const IoFailure& e) { return e.message; },
        },
        error);
}

}  // namespace pivlog
