#include "infrastructure/http/http_error.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"

namespace corvo::http {

namespace bj = boost::json;

namespace {

std::expected<std::int32_t, std::string> code_of(const bj::value& v) {
    if (v.is_int64() && v.get_int64() >= INT32_MIN && v.get_int64() <= INT32_MAX)
        return static_cast<std::int32_t>(v.get_int64());
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT32_MAX))
        return static_cast<std::int32_t>(v.get_uint64());
    return std::unexpected("invalid type: " + json::unexpected_of(v) + ", expected i32");
}

}  // namespace

std::expected<HTTPErrorResponse, std::string> parse_http_error_response(std::string_view body) {
    auto parsed = json::parse_strict(body, 128);
    if (!parsed) return std::unexpected(parsed.error().message);
    const bj::value& v = parsed->value;
    HTTPErrorResponse out;
    if (v.is_array()) {
        const auto& a = v.get_array();
        if (a.size() != 2)
            return std::unexpected("invalid length " + std::to_string(a.size()) +
                                   ", expected struct HTTPErrorResponse with 2 elements");
        auto c = code_of(a[0]);
        if (!c) return std::unexpected(c.error());
        if (!a[1].is_string()) return std::unexpected("invalid type: " + json::unexpected_of(a[1]) + ", expected a string");
        return HTTPErrorResponse{*c, std::string(a[1].get_string())};
    }
    if (!v.is_object())
        return std::unexpected("invalid type: " + json::unexpected_of(v) + ", expected struct HTTPErrorResponse");
    for (const auto& d : parsed->duplicates)
        if (d.path.empty() && (d.key == "code" || d.key == "message"))
            return std::unexpected("duplicate field `" + d.key + "`");
    const auto& o = v.get_object();
    auto code = o.find("code");
    if (code == o.end()) return std::unexpected(std::string("missing field `code`"));
    auto message = o.find("message");
    if (message == o.end()) return std::unexpected(std::string("missing field `message`"));
    auto c = code_of(code->value());
    if (!c) return std::unexpected(c.error());
    if (!message->value().is_string())
        return std::unexpected("invalid type: " + json::unexpected_of(message->value()) + ", expected a string");
    out.code = *c;
    out.message = std::string(message->value().get_string());
    return out;
}

}  // namespace corvo::http
