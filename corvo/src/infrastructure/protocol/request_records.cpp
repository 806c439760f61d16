#include "infrastructure/protocol/request_records.hpp"

#include "corvo/base/env.hpp"

namespace corvo::protocol {

std::string corvo_json_debug(const StringOrNumber& v) { return json::debug_quoted(v.value); }

std::string default_region() {
    return base::env_or(base::env::product_provider, "tamsin") == "tamsin" ? "i18n" : "cn";
}

void corvo_json_fill_default(UserInfo& u, std::string_view member) {
    if (member == "region") u.region = default_region();
}

std::expected<Request, std::string> decode_request_from_value(const bj::value& value) {
    auto r = json::from_value<Request>(value);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

std::expected<Request, std::string> decode_request_from_text(std::string_view text) {
    auto r = json::from_text<Request>(text, 128);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

}  // namespace corvo::protocol

namespace corvo::json {

Result<protocol::StringOrNumber> Codec<protocol::StringOrNumber>::decode(const bj::value& v, DecodeContext& ctx) {
    if (v.is_string()) return protocol::StringOrNumber{std::string(v.get_string())};
    if (v.is_int64()) return protocol::StringOrNumber{std::to_string(v.get_int64())};
    return std::unexpected(ctx.error("data did not match any variant of untagged enum StringOrNumber"));
}

std::string int_code_message(std::int64_t value, std::span<const int> allowed) {
    std::string out = "invalid value: " + std::to_string(value) + ", expected ";
    if (allowed.size() == 2) return out + std::to_string(allowed[0]) + " or " + std::to_string(allowed[1]);
    out += "one of: ";
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(allowed[i]);
    }
    return out;
}

}  // namespace corvo::json
