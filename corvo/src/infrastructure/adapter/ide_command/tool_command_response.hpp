#pragma once
// The reply envelope of the IDE's tool commands: "code", "errorMessage", "data". Read from an
// object (keys in any order, others skipped, a repeated key an error) or from the array
// [code, errorMessage, data]; "code" is required, a missing "data" gives the payload type's
// default value, and a null "data" is read as the payload type reads null (an error unless the
// payload is optional, `NoData` or a JSON value) when the code is 0. A failure reply (a code other
// than 0) with a null "data" reads as one without "data", so its code is what the caller sees.
//
// The payload shapes: a record (its default-constructed value stands in for an absent "data"), an
// optional record, a list, an optional list, a boolean, an optional text, `NoData` and a JSON
// value; each reads null as its own codec does.

#include "corvo/base/json_codec.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::ide_command {

template <class T>
struct ToolCommandResponse {
    std::int32_t code = 0;
    std::optional<std::string> error_message;
    T data{};
};

// The payload of a reply that carries no data: only an absent or null "data" is accepted.
struct NoData {
    friend bool operator==(const NoData&, const NoData&) = default;
};

// Arrays and objects of a reply nest at most this deep, the envelope counting as one.
inline constexpr std::size_t tool_command_max_depth = 127;

// A payload whose long replies are common reads them straight from the text, without a JSON value
// in between, by specialising this with `static std::optional<ToolCommandResponse<T>>
// read(std::string_view)`: nothing for any reply it does not read exactly as the codec would, which
// the codec then decodes (the same envelope, or its error).
template <class T>
struct DirectReplyReader {};

struct ListItem;
template <>
struct DirectReplyReader<std::vector<ListItem>> {
    static std::optional<ToolCommandResponse<std::vector<ListItem>>> read(std::string_view text);
};

// The one decoder of a reply text, for every payload type: the envelope, or the decoder's error.
template <class T>
std::expected<ToolCommandResponse<T>, json::DecodeError> deserialize_tool_command_response(std::string_view text) {
    if constexpr (requires { DirectReplyReader<T>::read(text); })
        if (auto direct = DirectReplyReader<T>::read(text)) return std::move(*direct);
    return json::from_text<ToolCommandResponse<T>>(text, tool_command_max_depth);
}

using OptionalTextResponse = ToolCommandResponse<std::optional<std::string>>;

// A reply whose payload is an optional text (the sandbox launcher's path, a range's text).
std::expected<OptionalTextResponse, json::DecodeError> parse_tool_command_response(std::string_view text);

}  // namespace corvo::ide_command

namespace corvo::json {

template <>
struct Codec<ide_command::NoData> {
    static Result<ide_command::NoData> decode(const bj::value& v, DecodeContext& ctx) {
        if (!v.is_null()) return std::unexpected(invalid_type(ctx, v, "unit"));
        return ide_command::NoData{};
    }
    static bj::value encode(const ide_command::NoData&) { return nullptr; }
};

template <class T>
struct Codec<ide_command::ToolCommandResponse<T>> {
    using R = ide_command::ToolCommandResponse<T>;

    static Result<R> decode(const bj::value& v, DecodeContext& ctx) {
        if (v.is_array()) return decode_array(v.get_array(), ctx);
        if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "struct ToolCommandResponse"));
        static constexpr std::array<std::string_view, 3> keys = {"code", "errorMessage", "data"};
        if (const std::string* dup = ctx.duplicate_here(keys))
            return std::unexpected(ctx.error("duplicate field `" + *dup + "`"));
        R out;
        bool have_code = false;
        const bj::value* null_data = nullptr;  // read once the code is known
        for (const auto& kv : v.get_object()) {
            std::optional<DecodeError> err;
            if (kv.key() == "code") {
                have_code = true;
                err = field(out.code, kv.value(), ctx, kv.key());
            } else if (kv.key() == "errorMessage") {
                err = field(out.error_message, kv.value(), ctx, kv.key());
            } else if (kv.key() == "data") {
                if (kv.value().is_null())
                    null_data = &kv.value();
                else
                    err = field(out.data, kv.value(), ctx, kv.key());
            }
            if (err) return std::unexpected(std::move(*err));
        }
        if (!have_code) return std::unexpected(ctx.error("missing field `code`"));
        if (null_data && out.code == 0)
            if (auto err = field(out.data, *null_data, ctx, "data")) return std::unexpected(std::move(*err));
        return out;
    }

    static bj::value encode(const R& r) {
        bj::object o;
        o["code"] = r.code;
        o["errorMessage"] = Codec<std::optional<std::string>>::encode(r.error_message);
        o["data"] = Codec<T>::encode(r.data);
        return o;
    }

private:
    template <class M>
    static std::optional<DecodeError> field(M& target, const bj::value& v, DecodeContext& ctx, std::string_view key) {
        ctx.push(key);
        auto r = Codec<M>::decode(v, ctx);
        if (!r) return std::move(r.error());
        ctx.pop();
        target = std::move(*r);
        return std::nullopt;
    }
    template <class M>
    static std::optional<DecodeError> element(M& target, const bj::value& v, DecodeContext& ctx, std::size_t index) {
        ctx.push(index);
        auto r = Codec<M>::decode(v, ctx);
        if (!r) return std::move(r.error());
        ctx.pop();
        target = std::move(*r);
        return std::nullopt;
    }

    static Result<R> decode_array(const bj::array& a, DecodeContext& ctx) {
        if (a.size() < 2)
            return std::unexpected(ctx.error("invalid length " + std::to_string(a.size()) +
                                             ", expected struct ToolCommandResponse with 3 elements"));
        if (a.size() > 3)
            return std::unexpected(
                ctx.error("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array"));
        R out;
        if (auto err = element(out.code, a[0], ctx, 0)) return std::unexpected(std::move(*err));
        if (auto err = element(out.error_message, a[1], ctx, 1)) return std::unexpected(std::move(*err));
        if (a.size() == 3 && !(a[2].is_null() && out.code != 0))
            if (auto err = element(out.data, a[2], ctx, 2)) return std::unexpected(std::move(*err));
        return out;
    }
};

}  // namespace corvo::json
