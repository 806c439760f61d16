#pragma once
// An integer code restricted to a set of values, read and written as a JSON integer.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace corvo::protocol {

template <int... Allowed>
struct IntCode {
    std::int64_t value = 0;
    bool operator==(const IntCode&) const = default;
};
template <int... Allowed>
std::string corvo_json_debug(const IntCode<Allowed...>& v) {
    return std::to_string(v.value);
}

}  // namespace corvo::protocol

namespace corvo::json {

// "invalid value: 5, expected 1 or 2", or "... expected one of: 1, 2, 3".
std::string int_code_message(std::int64_t value, std::span<const int> allowed);

template <int... Allowed>
struct Codec<protocol::IntCode<Allowed...>> {
    static Result<protocol::IntCode<Allowed...>> decode(const bj::value& v, DecodeContext& ctx) {
        auto i = Codec<std::int64_t>::decode(v, ctx);
        if (!i) return std::unexpected(std::move(i.error()));
        static constexpr int allowed[] = {Allowed...};
        for (int a : allowed)
            if (*i == a) return protocol::IntCode<Allowed...>{*i};
        return std::unexpected(ctx.error(int_code_message(*i, allowed)));
    }
    static bj::value encode(const protocol::IntCode<Allowed...>& v) { return bj::value(v.value); }
};

}  // namespace corvo::json
