#pragma once
// One request over a curl client, its answer awaited within a time limit and its body read under a
// bound; and the whole body of a stream transport's response under a bound. The senders of
// telemetry and traces and the network probe go through these.

#include "infrastructure/http/curl_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::http {

class ResponseBody;

enum class BodyRead {
    none,          // the head is the answer; the body is left unread
    when_success,  // read on a 2xx status only
    always,
};

struct RequestBounds {
    // The wait for the response head, and again for each read of the body; nothing: no limit.
    std::optional<std::chrono::milliseconds> timeout{};
    BodyRead body = BodyRead::none;
    // The longest body kept; a longer one fails the request. Nothing: the reply-body setting.
    std::optional<std::size_t> body_limit{};
    // A time-out or a broken read while reading the body ends the body where it is, and the answer
    // carries what came until then.
    bool partial_body_ok = false;
    TransferOptions transfer{};
};

struct Answer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct RequestFailure {
    enum class Kind {
        timed_out,  // no head, or no next bytes, within the time limit
        transfer,   // the transfer failed; `curl` says how
        too_large,  // the body grew past its bound
    } kind = Kind::transfer;
    CurlFailure curl;  // for `transfer`; for `too_large`, the bound's text under body_too_large_code
    std::string text;  // "no answer within the time limit", curl's text, or the bound's text
};

// "CurlFailure { code: <code>, text: \"<text>\" }"
std::string debug_text(const CurlFailure& failure);

// The curl code of a body refused for its size (CURLE_FILESIZE_EXCEEDED), for callers that report
// failures as CurlFailure.
inline constexpr int body_too_large_code = 63;

boost::asio::awaitable<std::expected<Answer, RequestFailure>> request_within(CurlClient& client, CurlRequest request,
                                                                            RequestBounds bounds);

// The whole body, refused once it grows past `limit` or past the room left in the shared budget of
// decoded bodies (BodyBudget); dropping the body then ends the exchange.
// The failure's text on a broken read, or body_limit_text(limit).
boost::asio::awaitable<std::expected<std::string, std::string>> read_whole_body(ResponseBody& body, std::size_t limit);

}  // namespace corvo::http
