#include "infrastructure/relay_tunnel/relay_records.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json/parse.hpp>

#include <cctype>

namespace corvo::json {
bj::value Codec<relay::JsonText>::encode(const relay::JsonText& v) {
    boost::system::error_code ec;
    bj::value parsed = bj::parse(v.text, ec);
    return ec ? bj::value(v.text) : parsed;
}
}  // namespace corvo::json

namespace corvo::relay {

namespace bj = boost::json;

namespace {

// ---- the bytes of one value inside JSON text that is known to be valid ----

struct Scan {
    std::string_view text;
    std::size_t pos = 0;

    void skip_space() {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    }
    void skip_string() {
        ++pos;
        while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
        ++pos;
    }
    void skip_value() {
        skip_space();
        if (pos >= text.size()) return;
        const char c = text[pos];
        if (c == '"') return skip_string();
        if (c == '{' || c == '[') {
            int depth = 0;
            while (pos < text.size()) {
                const char d = text[pos];
                if (d == '"') {
                    skip_string();
                    continue;
                }
                if (d == '{' || d == '[') ++depth;
                if (d == '}' || d == ']') {
                    --depth;
                    if (depth == 0) {
                        ++pos;
                        return;
                    }
                }
                ++pos;
            }
            return;
        }
        while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' &&
               !std::isspace(static_cast<unsigned char>(text[pos])))
            ++pos;
    }
};

// A member of an object by key (its last occurrence, as the parser keeps it) or an element of an
// array by position.
struct Step {
    std::string_view key;
    std::size_t index = 0;
};

std::string_view value_at(std::string_view text, const Step& step) {
    Scan s{text};
    s.skip_space();
    if (s.pos >= text.size()) return {};
    std::string_view found;
    if (text[s.pos] == '{') {
        ++s.pos;
        while (true) {
            s.skip_space();
            if (s.pos >= text.size() || text[s.pos] != '"') break;
            const std::size_t key_start = s.pos;
            s.skip_string();
            std::string_view raw_key = text.substr(key_start, s.pos - key_start);
            bool matches = false;
            if (raw_key.find('\\') == std::string_view::npos) {
                matches = raw_key.substr(1, raw_key.size() - 2) == step.key;
            } else {
                boost::system::error_code ec;
                bj::value key = bj::parse(raw_key, ec);
                matches = !ec && key.is_string() && key.get_string() == step.key;
            }
            s.skip_space();
            ++s.pos;  // ':'
            s.skip_space();
            const std::size_t value_start = s.pos;
            s.skip_value();
            if (matches) found = text.substr(value_start, s.pos - value_start);
            s.skip_space();
            if (s.pos >= text.size() || text[s.pos] != ',') break;
            ++s.pos;
        }
        return found;
    }
    if (text[s.pos] == '[') {
        ++s.pos;
        for (std::size_t i = 0;; ++i) {
            s.skip_space();
            if (s.pos >= text.size() || text[s.pos] == ']') return {};
            const std::size_t value_start = s.pos;
            s.skip_value();
            if (i == step.index) return text.substr(value_start, s.pos - value_start);
            s.skip_space();
            if (s.pos >= text.size() || text[s.pos] != ',') return {};
            ++s.pos;
        }
    }
    return {};
}

template <class T>
std::expected<T, std::string> decode_record(const bj::value& v) {
    auto decoded = json::from_value<T>(v);
    if (!decoded) return std::unexpected(std::move(decoded.error().message));
    return std::move(*decoded);
}

template <class T>
std::expected<T, std::string> decode_record_text(std::string_view text, bj::value& parsed) {
    auto strict = json::parse_strict(text, json::default_max_depth);
    if (!strict) return std::unexpected(std::move(strict.error().message));
    parsed = std::move(strict->value);
    return decode_record<T>(parsed);
}

bj::object detail(std::string_view origin, bool retryable) {
    bj::object o;
    o["origin"] = origin;
    o["retryable"] = retryable;
    return o;
}

}  // namespace

std::string message_text(const OutgoingMessage& message) {
    return std::visit([](const auto& m) { return json::to_json_text(m); }, message);
}

std::string message_text(JsonRpcMessage&& message) {
    bj::value params = std::move(message.params);
    message.params = nullptr;
    bj::value text = json::encode(message);
    text.as_object()["params"] = std::move(params);
    return json::to_text(text);
}

std::string submit_message_body(const std::vector<std::string>& message_texts) {
    std::size_t size = 16;
    for (const auto& t : message_texts) size += t.size() + 1;
    std::string out;
    out.reserve(size);
    out += R"({"messages":[)";
    for (std::size_t i = 0; i < message_texts.size(); ++i) {
        if (i) out += ',';
        out += message_texts[i];
    }
    out += "]}";
    return out;
}

std::expected<ReceivedMessage, std::string> decode_message(std::string_view text) {
    bj::value parsed;
    auto message = decode_record_text<JsonRpcMessage>(text, parsed);
    if (!message) return std::unexpected(std::move(message.error()));
    std::string_view params = parsed.is_array() ? value_at(text, {{}, 3}) : value_at(text, {"params"});
    return ReceivedMessage{std::move(*message), params};
}

std::expected<ReceivedPending, std::string> decode_get_pending(std::string_view text) {
    bj::value parsed;
    auto response = decode_record_text<GetPendingResponse>(text, parsed);
    if (!response) return std::unexpected(std::move(response.error()));
    ReceivedPending out{std::move(*response), {}};
    const std::string_view requests = parsed.is_array() ? value_at(text, {{}, 0}) : value_at(text, {"requests"});
    const auto& items = parsed.is_array() ? parsed.get_array()[0].get_array()
                                          : parsed.get_object().at("requests").get_array();
    for (std::size_t i = 0; i < out.response.requests.size(); ++i) {
        const std::string_view item = value_at(requests, {{}, i});
        out.params_texts.push_back(items[i].is_array() ? value_at(item, {{}, 2}) : value_at(item, {"params"}));
    }
    return out;
}

std::expected<SubmitMessageResponse, std::string> decode_submit_message_response(std::string_view text) {
    bj::value parsed;
    return decode_record_text<SubmitMessageResponse>(text, parsed);
}

std::expected<SseOpenParams, std::string> decode_sse_open_params(const bj::value& params, std::string_view params_text) {
    auto decoded = decode_record<SseOpenParams>(params);
    if (!decoded || !decoded->payload.http.body || params_text.empty()) return decoded;
    // params -> payload -> http -> body, each level an object or an array.
    const bj::value* level = &params;
    std::string_view text = params_text;
    const Step steps[] = {{"payload", 0}, {"http", 0}, {"body", 4}};
    for (const auto& step : steps) {
        const bool array = level->is_array();
        text = value_at(text, array ? Step{{}, step.index} : step);
        level = array ? &level->get_array()[step.index] : &level->get_object().at(step.key);
    }
    if (!text.empty()) decoded->payload.http.body->text = std::string(text);
    return decoded;
}

std::expected<SseCancelParams, std::string> decode_sse_cancel_params(const bj::value& params) {
    return decode_record<SseCancelParams>(params);
}
std::expected<RpcPingParams, std::string> decode_ping_params(const bj::value& params) {
    return decode_record<RpcPingParams>(params);
}
std::expected<RpcCloseParams, std::string> decode_close_params(const bj::value& params) {
    return decode_record<RpcCloseParams>(params);
}

std::string http_request_debug(const HttpRequest& request) {
    std::string out = "HttpRequest { url: " + json::debug_quoted(request.url) +
                      ", method: " + json::debug_quoted(request.method) + ", headers: [";
    bool first = true;
    for (const auto& [name, value] : request.headers) {
        if (!first) out += ", ";
        first = false;
        out += json::debug_quoted(name);
    }
    out += "], query: ";
    if (!request.query) {
        out += "None";
    } else {
        out += "Some({";
        first = true;
        for (const auto& [name, value] : *request.query) {
            if (!first) out += ", ";
            first = false;
            out += json::debug_quoted(name) + ": " + json::debug_quoted(value);
        }
        out += "})";
    }
    out += ", body: ";
    out += request.body ? "Some(" + std::to_string(request.body->text.size()) + " bytes)" : std::string("None");
    out += " }";
    return out;
}

SseErrorParams system_error_params(std::string_view error_type, std::string message, bool critical, std::int64_t now_ms) {
    const std::string t = std::to_string(now_ms);
    SseErrorParams p;
    p.stream_id = "system_error_" + t;
    p.code = critical ? code_critical : code_non_critical;
    p.message = std::move(message);
    bj::object error = detail("tunnel_system", !critical);
    if (critical) error["retry_after_ms"] = nullptr;
    else error["retry_after_ms"] = 5000;
    p.data.error = std::move(error);
    p.meta = Meta{{"trace_id", "system_error_" + t},
                  {"session_id", "tunnel_system_" + t},
                  {"idempotency_key", std::string(error_type) + "_" + t}};
    return p;
}

bj::object proxy_handler_failure_detail() {
    bj::object o;
    o["http_status"] = 500;
    o["origin"] = "proxy_handler";
    o["retryable"] = false;
    return o;
}

std::int32_t upstream_failure_code(std::uint16_t status) {
    return status >= 400 && status <= 499 ? code_upstream_client : code_upstream_server;
}

bj::object upstream_failure_detail(std::uint16_t status, std::string body) {
    const bool client = upstream_failure_code(status) == code_upstream_client;
    bj::object o;
    o["http_status"] = status;
    o["origin"] = client ? "client" : "downstream";
    o["retryable"] = !client;
    o["body"] = std::move(body);
    return o;
}

}  // namespace corvo::relay
