#include "domain/records/context/render_context_records.hpp"

namespace corvo::json {

Result<context::TextPair> Codec<context::TextPair>::decode(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_array()) return std::unexpected(invalid_type(ctx, v, "a tuple of size 2"));
    const auto& a = v.get_array();
    if (a.size() < 2)
        return std::unexpected(ctx.error("invalid length " + std::to_string(a.size()) + ", expected a tuple of size 2"));
    context::TextPair out;
    std::string* into[] = {&out.first, &out.second};
    for (std::size_t i = 0; i < 2; ++i) {
        ctx.push(i);
        auto text = Codec<std::string>::decode(a[i], ctx);
        if (!text) return std::unexpected(std::move(text.error()));
        ctx.pop();
        *into[i] = std::move(*text);
    }
    if (a.size() > 2) return std::unexpected(too_many_elements(ctx, a.size(), 2));
    return out;
}

bj::value Codec<context::TextPair>::encode(const context::TextPair& pair) {
    return bj::array{bj::value(pair.first), bj::value(pair.second)};
}

}  // namespace corvo::json
