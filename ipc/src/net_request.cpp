#include "zuka/ipc/net_request.hpp"

#include "corvo/base/log.hpp"

#include <openssl/crypto.h>

namespace zuka::net {

std::string NetError::display() const {
    switch (kind) {
        case Kind::interface_unavailable: return "interface unavailable";
        case Kind::channel_closed: return "channel closed";
        case Kind::completed_before_start: return "completed before start";
        case Kind::runtime_init_failed: return "runtime init failed";
        case Kind::decode_error: return "decode error";
        case Kind::invalid_header: return "invalid header: " + text;
        case Kind::request_failed:
        case Kind::other: return text;
    }
    return text;
}

std::string to_c_string(std::string_view field, std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::string(text);
    CORVO_LOG_WARN("[zuka_net][error] cstring: {} contains NUL, stripped", field);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\0') out += c;
    return out;
}

NetRequest NetRequest::create(std::string_view method, std::string_view url) {
    return NetRequest{{}, {}, std::nullopt, to_c_string("method", method), to_c_string("url", url)};
}

std::expected<void, NetError> add_header(NetRequest& request, std::string_view key, std::string_view value) {
    const char* fault = key.find('\0') != std::string_view::npos     ? "key contains NUL"
                        : value.find('\0') != std::string_view::npos ? "value contains NUL"
                                                                     : nullptr;
    if (fault) {
        CORVO_LOG_WARN("[zuka_net] invalid header: {}", fault);
        request = NetRequest{};
        return std::unexpected(NetError{NetError::Kind::invalid_header, fault});
    }
    request.header_keys.emplace_back(key);
    request.header_values.emplace_back(value);
    return {};
}

PreparedRequest PreparedRequest::from(NetRequest request, std::string request_id) {
    PreparedRequest p;
    p.keys = std::move(request.header_keys);
    p.values = std::move(request.header_values);
    for (std::size_t i = 0; i < p.keys.size(); ++i) p.headers.emplace_back(p.keys[i].c_str(), p.values[i].c_str());
    if (request.body) p.body = std::move(*request.body);
    p.request_id = std::move(request_id);
    p.method = std::move(request.method);
    p.url = std::move(request.url);
    return p;
}

void PreparedRequest::wipe_prepared_request() {
    headers.clear();
    if (!body.empty()) OPENSSL_cleanse(body.data(), body.size());
    body.clear();
}

RequestGuard::~RequestGuard() {
    if (!cancel_) return;
    CORVO_LOG_DEBUG("[zuka_net] RequestGuard::drop: cancelling id={}", id_);
    cancel_(id_);
}

std::tuple<std::string, NetEventQueue::Receiver, std::optional<RequestGuard>> take_response_parts(
    StreamingResponse& response) {
    std::string buffer = std::move(response.buffer);
    response.buffer.clear();
    auto [tx, rx] = NetEventQueue::make();
    tx.reset();
    NetEventQueue::Receiver events = std::move(response.events);
    response.events = std::move(rx);
    std::optional<RequestGuard> guard;
    if (response.guard) {
        guard.emplace(std::move(*response.guard));
        response.guard.reset();
    }
    return {std::move(buffer), std::move(events), std::move(guard)};
}

}  // namespace zuka::net
