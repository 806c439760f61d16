#include "ai_config/boot_config.hpp"

namespace corvo::ai_config {

std::string agent_endpoint(const BootConfig& config, std::string_view name) {
    const auto& m = config.agent.misc;
    if (name == "ide_cn") return m.ide_cn;
    if (name == "ide_us") return m.ide_us;
    if (name == "wendrix") return m.wendrix;
    if (name == "iac") return m.iac;
    return {};
}

}  // namespace corvo::ai_config

namespace corvo::json {

Result<ai_config::GlimboItem> Codec<ai_config::GlimboItem>::decode(const bj::value& v, DecodeContext& ctx) {
    ai_config::GlimboItem out;
    auto text = [&](const bj::value& x, std::string_view key) -> Result<std::string> {
        ctx.push(key);
        auto r = Codec<std::string>::decode(x, ctx);
        if (r) ctx.pop();
        return r;
    };
    if (v.is_array()) {
        const auto& a = v.get_array();
        if (a.size() > 2)
            return std::unexpected(ctx.error("invalid length " + std::to_string(a.size()) +
                                             ", expected fewer elements in array"));
        if (a.size() > 0) {
            auto r = text(a[0], "0");
            if (!r) return std::unexpected(std::move(r.error()));
            out.image_host = std::move(*r);
        }
        if (a.size() > 1) {
            auto r = text(a[1], "1");
            if (!r) return std::unexpected(std::move(r.error()));
            out.token_host = std::move(*r);
        }
        return out;
    }
    if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "struct GlimboItem"));
    static constexpr std::string_view keys[] = {"imageHost", "tokenHost", "token_host"};
    if (const std::string* dup = ctx.duplicate_here(keys))
        return std::unexpected(ctx.error("duplicate field `" + *dup + "`"));
    bool seen_token = false;
    for (const auto& kv : v.get_object()) {
        if (kv.key() == "imageHost") {
            auto r = text(kv.value(), "imageHost");
            if (!r) return std::unexpected(std::move(r.error()));
            out.image_host = std::move(*r);
        } else if (kv.key() == "tokenHost" || kv.key() == "token_host") {
            if (seen_token) return std::unexpected(ctx.error("duplicate field `tokenHost`"));
            seen_token = true;
            auto r = text(kv.value(), kv.key());
            if (!r) return std::unexpected(std::move(r.error()));
            out.token_host = std::move(*r);
        }
    }
    return out;
}

bj::value Codec<ai_config::GlimboItem>::encode(const ai_config::GlimboItem& v) {
    bj::object o;
    o["imageHost"] = v.image_host;
    o["tokenHost"] = v.token_host;
    return o;
}

}  // namespace corvo::json
