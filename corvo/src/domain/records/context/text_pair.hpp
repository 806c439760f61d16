#pragma once
// Two texts, written as a JSON array of exactly two strings.

#include "corvo/base/json_codec.hpp"

#include <string>

namespace corvo::context {

struct TextPair {
    std::string first;
    std::string second;
    bool operator==(const TextPair&) const = default;
};

}  // namespace corvo::context

namespace corvo::json {

// Another JSON kind than an array, or fewer than two elements, fails against "a tuple of size 2";
// more elements fail with "fewer elements in array".
template <>
struct Codec<context::TextPair> {
    static Result<context::TextPair> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const context::TextPair& pair);
};

}  // namespace corvo::json
