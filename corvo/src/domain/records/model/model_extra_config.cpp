#include "domain/records/model/model_extra_config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace corvo::model {

namespace {

// The record's members under the record codec; ModelExtraConfig itself reads the alias name first.
struct ModelExtraConfigWire : ModelExtraConfig {};
BOOST_DESCRIBE_STRUCT(ModelExtraConfigWire, (ModelExtraConfig), ())
[[maybe_unused]] constexpr std::string_view corvo_json_name(const ModelExtraConfigWire*) { return "ModelExtraConfig"; }
constexpr json::RecordOptions corvo_json_options(const ModelExtraConfigWire*) { return {.null_for_absent = true}; }

constexpr std::string_view core_memory_key = "core_memory_disabled";
constexpr std::string_view core_memory_alias = "shallow_memento_disabled";

std::string u128_text(Uint128::value_type v) {
    if (v == 0) return "0";
    std::string out;
    while (v > 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// The value of a run of decimal digits; nothing when it is empty, holds anything else or does not
// fit in 128 bits.
std::optional<Uint128::value_type> parse_u128(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    constexpr auto max = ~Uint128::value_type{0};
    Uint128::value_type value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The length of the white-space character (Unicode White_Space, UTF-8) that `s` starts with, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto c0 = static_cast<unsigned char>(s[0]);
    if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    if (c0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && at(1) == 0x80) {
        const auto c2 = at(2);
        if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;  // U+2000..200A, 2028/9, 202F
    }
    if (c0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The length of the white-space character that `s` ends with, or 0.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (leading_space(s.substr(s.size() - len)) == len) return len;
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    while (auto n = leading_space(s)) s.remove_prefix(n);
    while (auto n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

}  // namespace

std::string corvo_json_debug(const Uint128& v) { return u128_text(v.value); }

std::string corvo_json_debug(TruncationType t) {
    switch (t) {
        case TruncationType::Truncate: return "Truncate";
        case TruncationType::Drop: return "Drop";
        case TruncationType::Disable: break;
    }
    return "Disable";
}

std::expected<ModelExtraConfig, json::DecodeError> decode_model_extra_config(std::string_view text) {
    return json::from_text<ModelExtraConfig>(text);
}

std::expected<ConfigExtraConfig, json::DecodeError> decode_config_extra_config(std::string_view text) {
    return json::from_text<ConfigExtraConfig>(text);
}

std::expected<ApplicationConfig, json::DecodeError> decode_application_config(std::string_view text) {
    return json::from_text<ApplicationConfig>(text);
}

json::Result<ModelExtraConfig> model_extra_config_from_value(const boost::json::value& v) {
    return json::from_value<ModelExtraConfig>(v);
}

}  // namespace corvo::model

namespace corvo::json {

// Never fails: a text is compared trimmed and in lower case, any other value (a number, a flag,
// a list or an object) reads as Disable. The written forms read back as themselves.
Result<model::TruncationType> Codec<model::TruncationType>::decode(const bj::value& v, DecodeContext&) {
    using model::TruncationType;
    if (!v.is_string()) return TruncationType::Disable;
    std::string lower(model::trim_white_space(v.get_string()));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "truncate") return TruncationType::Truncate;
    if (lower == "drop") return TruncationType::Drop;
    return TruncationType::Disable;
}

bj::value Codec<model::TruncationType>::encode(model::TruncationType t) { return bj::value(model::corvo_json_debug(t)); }

// Read from text, only a run of decimal digits that fits in 128 bits: a minus sign or a value too
// large is out of range. The digits of a number wider than 64 bits come from the text itself,
// since the value holds it as a double; a value written by encode() carries its digits.
Result<model::Uint128> Codec<model::Uint128>::decode(const bj::value& v, DecodeContext& ctx) {
    const auto out_of_range = [&] { return std::unexpected(ctx.error("number out of range")); };
    if (v.is_uint64()) return model::Uint128{v.get_uint64()};
    if (v.is_int64()) {
        if (v.get_int64() >= 0) return model::Uint128{static_cast<std::uint64_t>(v.get_int64())};
        if (ctx.from_text()) return out_of_range();
        return std::unexpected(invalid_value(ctx, v, "u128"));
    }
    std::optional<std::string_view> digits = wide_integer_digits(v);
    if (!digits && v.is_double())
        if (const std::string* text = ctx.wide_integer_here()) digits = *text;
    if (digits) {
        if (digits->starts_with('-')) return out_of_range();
        auto value = model::parse_u128(*digits);
        if (!value) return out_of_range();
        return model::Uint128{*value};
    }
    if (v.is_double() && !ctx.from_text()) {
        double d = v.get_double();
        if (!(d >= 0) || std::floor(d) != d || d >= std::ldexp(1.0, 128))
            return std::unexpected(invalid_value(ctx, v, "u128"));
        return model::Uint128{static_cast<model::Uint128::value_type>(d)};
    }
    if (v.is_double()) return std::unexpected(invalid_value(ctx, v, "u128"));
    return std::unexpected(invalid_type(ctx, v, "u128"));
}

bj::value Codec<model::Uint128>::encode(const model::Uint128& v) {
    if (v.value <= std::numeric_limits<std::uint64_t>::max()) return bj::value(static_cast<std::uint64_t>(v.value));
    return wide_integer_value(model::u128_text(v.value));
}

Result<model::ModelExtraConfig> Codec<model::ModelExtraConfig>::decode(const bj::value& v, DecodeContext& ctx) {
    using Wire = model::ModelExtraConfigWire;
    const bj::object* alias_holder = nullptr;
    if (v.is_object() && v.get_object().contains(model::core_memory_alias)) alias_holder = &v.get_object();
    if (!alias_holder) {
        auto r = Codec<Wire>::decode(v, ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        return static_cast<model::ModelExtraConfig&&>(std::move(*r));
    }
    static constexpr std::string_view alias_keys[] = {model::core_memory_alias};
    if (ctx.duplicate_here(alias_keys) || alias_holder->contains(model::core_memory_key))
        return std::unexpected(ctx.error("duplicate field `" + std::string(model::core_memory_key) + "`"));
    bj::object renamed;
    renamed.reserve(alias_holder->size());
    for (const auto& kv : *alias_holder)
        renamed.emplace(kv.key() == model::core_memory_alias ? bj::string_view(model::core_memory_key) : kv.key(),
                        kv.value());
    auto r = Codec<Wire>::decode(bj::value(std::move(renamed)), ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<model::ModelExtraConfig&&>(std::move(*r));
}

bj::value Codec<model::ModelExtraConfig>::encode(const model::ModelExtraConfig& v) {
    model::ModelExtraConfigWire wire;
    static_cast<model::ModelExtraConfig&>(wire) = v;
    return Codec<model::ModelExtraConfigWire>::encode(wire);
}

}  // namespace corvo::json
