#include "infrastructure/transport/websocket_upgrade_request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/crypto.h>

#include <chrono>
#include <string_view>
#include <utility>

namespace corvo::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Why an upgrade is refused, or nothing when it may go on.
std::optional<std::pair<http::status, std::string>> refusal(const http::request<http::string_body>& req,
                                                            const std::optional<std::string>& token) {
    if (req.find(http::field::origin) != req.end())
        return std::pair{http::status::forbidden, std::string("upgrade requests with an Origin header are refused")};
    if (!token) return std::pair{http::status::forbidden, std::string("no access token is configured")};
    auto auth = req.find(http::field::authorization);
    constexpr std::string_view bearer = "Bearer ";
    if (auth == req.end() || !auth->value().starts_with(bearer) ||
        !same_secret(auth->value().substr(bearer.size()), *token))
        return std::pair{http::status::unauthorized, std::string("missing or wrong access token")};
    return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<http::request<http::string_body>, TransportError>> read_upgrade_request(
    beast::tcp_stream& stream, std::optional<std::string> token) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        stream.expires_after(std::chrono::seconds(30));
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(TransportError{TransportError::Kind::protocol_error, ec.message()});
        req = parser.release();
        stream.expires_never();
    }
    if (websocket::is_upgrade(req)) {
        if (auto why = refusal(req, token)) {
            http::response<http::string_body> res{why->first, req.version()};
            res.set(http::field::connection, "close");
            res.body() = why->second;
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            co_return std::unexpected(TransportError{TransportError::Kind::protocol_error, why->second});
        }
    }
    co_return req;
}

}  // namespace corvo::transport
