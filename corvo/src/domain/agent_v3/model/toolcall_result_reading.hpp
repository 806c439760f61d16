#pragma once
// A tool's result read back from JSON: an object (keys in any order, unknown keys skipped; status,
// error_message and data required) or an array of exactly the seven values in order.

#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>

namespace corvo::agent_v3 {

// The decoder's message on failure ("missing field `data`", "invalid length 3, expected struct
// ToolcallResult with 7 elements", "invalid type: string \"x\", expected struct ToolcallResult", ...).
template <class Data>
std::expected<framework::tool::ToolcallResult<Data>, std::string> read_toolcall_result(const boost::json::value& v) {
    namespace bj = boost::json;
    using Result = framework::tool::ToolcallResult<Data>;
    json::DecodeContext ctx;
    if (v.is_array()) {
        const bj::array& a = v.get_array();
        if (a.size() < 7)
            return std::unexpected("invalid length " + std::to_string(a.size()) +
                                   ", expected struct ToolcallResult with 7 elements");
        if (a.size() > 7)
            return std::unexpected("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
        bj::object o;
        o["status"] = a[0];
        o["error_message"] = a[1];
        o["data"] = a[2];
        o["render"] = a[3];
        o["is_truncated"] = a[4];
        o["interrupt"] = a[5];
        o["images"] = a[6];
        return read_toolcall_result<Data>(bj::value(std::move(o)));
    }
    if (!v.is_object()) return std::unexpected(json::invalid_type(ctx, v, "struct ToolcallResult").message);
    auto read = json::Codec<Result>::decode(v, ctx);
    if (!read) return std::unexpected(std::move(read.error().message));
    if (!v.get_object().contains("data")) return std::unexpected(std::string("missing field `data`"));
    return std::move(*read);
}

}  // namespace corvo::agent_v3
