/*
 * Builds and moves shared, immutable text, and prints and converts it to and from JSON through its
 * view alone.
 */
#include "framework/core/shared_text.hpp"

#include "corvo/base/json_text.hpp"

#include <ostream>
#include <utility>

namespace corvo::framework::core {

SharedText::SharedText(std::string text) {
    if (text.empty()) return;
    auto owned = std::make_shared<const std::string>(std::move(text));
    // The view points into the heap string, whose address stays put when `owned` moves into
    // `owner_`; it has to be taken before that move empties `owned`.
    view_ = *owned;
    owner_ = std::move(owned);
}

SharedText::SharedText(SharedText&& other) noexcept
    : owner_(std::move(other.owner_)), view_(std::exchange(other.view_, {})) {}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
    owner_ = std::move(other.owner_);
    // Moving a string_view only copies it, so the source is cleared by hand, or it would point at
    // bytes it no longer keeps alive.
    view_ = std::exchange(other.view_, {});
    return *this;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }

std::string corvo_json_debug(const SharedText& text) { return json::debug_quoted(text.view()); }

}  // namespace corvo::framework::core

namespace corvo::json {

Result<framework::core::SharedText> Codec<framework::core::SharedText>::decode(const bj::value& v,
                                                                             DecodeContext& ctx) {
    if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "a string"));
    return framework::core::SharedText(std::string_view(v.get_string()));
}

bj::value Codec<framework::core::SharedText>::encode(const framework::core::SharedText& text) {
    return bj::value(bj::string_view(text.view().data(), text.view().size()));
}

}  // namespace corvo::json
