/*
 * Builds the header set sent with back-end calls, in a lenient and a strict form. Both run the
 * same shared routine and differ in the callable they pass to it: one turns an invalid text into
 * an empty value, the other returns nothing, which stops the build. Each form logs the map first
 * and inserts the credential afterwards, an order that keeps the token added here out of that log
 * line. Since inserting replaces a name already present, computed headers override preset ones.
 */
#include "infrastructure/http/headers.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <boost/json/serialize.hpp>

namespace corvo::http {

namespace bj = boost::json;

std::string get_header_value_from_str(std::string_view text, bool secret) {
    if (is_valid_header_value(text)) return std::string(text);
    if (secret) CORVO_LOG_ERROR("[HTTPClient] get_header_value_from_str error: InvalidHeaderValue");
    else CORVO_LOG_ERROR("[HTTPClient] get_header_value_from_str error: InvalidHeaderValue, str: {}", text);
    // Empty is itself a valid header value, so callers can insert the result without another
    // check.
    return {};
}

DeviceInfo device_info_from_context(const ClientContext& context) {
    DeviceInfo info;
    if (context.common_params) {
        const auto& params = *context.common_params;
        // An absent key gives nullopt. A string is taken as it is, because serializing would put
        // quotes around it; other kinds become their JSON text, so the number 42 gives "42" and
        // null gives "null".
        auto member = [&](std::string_view key) -> std::optional<std::string> {
            auto it = params.find(key);
            if (it == params.end()) return std::nullopt;
            if (it->value().is_string()) return std::string(it->value().get_string());
            return bj::serialize(it->value());
        };
        info.cpu = member("cpu");
        info.device_id = member("device_id");
        info.machine_id = member("machine_id");
        info.device_model = member("device_model");
        info.os_name = member("os_name");
        info.os_version = member("os_version");
    }
    // The context's own device id wins over the one among the common parameters.
    if (context.device_id) info.device_id = context.device_id;
    return info;
}

std::string request_traffic_type(const ClientContext& context) { return context.evaluation_traffic ? "eval" : "prod"; }

std::string strip_url_credentials(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        auto authority = scheme_end + 3;
        auto authority_end = url.find_first_of("/?#", authority);
        if (authority_end == std::string_view::npos) authority_end = url.size();
        auto at = url.substr(authority, authority_end - authority).rfind('@');
        if (at == std::string_view::npos) return std::string(url);
        return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
    }
    // scp-like "user@host:path".
    auto colon = url.find(':');
    auto at = url.find('@');
    // The '@' must come before the first colon with no slash ahead of it: "git@host:org/r" loses
    // "git@", while "dir/a@b:c" is a plain path and stays whole.
    if (at != std::string_view::npos && colon != std::string_view::npos && at < colon &&
        url.substr(0, at).find('/') == std::string_view::npos)
        return std::string(url.substr(at + 1));
    return std::string(url);
}

namespace {

// Inserts the headers shared by both builders. `value` turns a required text into its header value,
// or fails.
template <class Value>
bool add_common(HeaderMap& h, const ClientContext& c, const LlmApiPaths& paths, Value&& value,
                bool trace_header = true) {
    // False only when `value` yields nothing; each caller below passes that on at once, leaving
    // the map partly filled.
    auto put = [&](std::string_view name, std::string_view text) {
        auto v = value(text);
        if (!v) return false;
        h.insert(std::string(name), std::move(*v));
        return true;
    };
    if (!put("X-APP-ID", paths.app_id)) return false;
    if (!put("X-App-Version", c.app_version ? *c.app_version : paths.default_app_version)) return false;
    auto code = std::to_string(c.version_code.value_or(paths.default_version_code));
    // Inserted without `value`, as a printed integer is always a valid header value.
    h.insert("X-Ide-Version-Code", code);
    h.insert("X-App-Version-Code", code);
    if (c.plugin_channel && !c.plugin_channel->empty() && !put("X-Plugin-Channel", *c.plugin_channel)) return false;
    if (c.ruvo_env_name && !c.ruvo_env_name->empty()) {
        if (!put("X-Qz-Env", *c.ruvo_env_name)) return false;
        h.insert("X-Use-Ruvo", "1");
    }
    if (auto trace = base::current_span_trace_id(); trace_header && trace && !put("X-Custom-Trace-Id", *trace))
        return false;
    auto device = device_info_from_context(c);
    const std::pair<const char*, const std::optional<std::string>*> device_headers[] = {
        {"X-Device-Brand", &device.device_model}, {"X-Device-Cpu", &device.cpu},
        {"X-Device-Id", &device.device_id},       {"X-Machine-Id", &device.machine_id},
        {"X-Os-Version", &device.os_version},     {"X-Device-Type", &device.os_name},
    };
    // A missing field leaves its header out, but a field that is present and empty is sent empty.
    for (const auto& [name, text] : device_headers)
        if (*text && !put(name, **text)) return false;
    // Lenient: an invalid value leaves the header out.
    auto lenient = [&](const char* name, std::string text) {
        // An unset environment variable arrives here as "", which is valid, so its header is sent
        // empty rather than left out.
        if (is_valid_header_value(text)) h.insert(name, std::move(text));
    };
    lenient("x-ide-version", base::read_env_var(base::env::app_version).value_or(""));
    lenient("x-ide-version-type", base::read_env_var(base::env::quality).value_or(""));
    lenient("request-traffic-type", request_traffic_type(c));
    return true;
}

void add_repo_urls(HeaderMap& h, const ClientContext& c) {
    if (!c.git_repos || c.git_repos->empty()) return;
    std::string joined;
    for (const auto& url : *c.git_repos) {
        if (!joined.empty()) joined += ',';
        joined += strip_url_credentials(url);
    }
    // The check covers the joined list, so one URL with an invalid character drops the header for
    // all of them.
    if (is_valid_header_value(joined)) h.insert("x-custom-repo-urls", std::move(joined));
}

}  // namespace

HeaderMap build_common_headers(const HTTPClient& client, bool trace_header) {
    const auto& c = client.context;
    // Works on a copy, so the client's presets stay unchanged.
    HeaderMap h = client.preset_headers.value_or(HeaderMap{});
    auto lenient_value = [](std::string_view text) { return std::optional<std::string>(get_header_value_from_str(text)); };
    // The result can be ignored: `lenient_value` always holds a string, so no step inside can
    // fail.
    add_common(h, c, client.api_paths, lenient_value, trace_header);
    add_repo_urls(h, c);
    CORVO_LOG_INFO("[HTTPClient] add_header {}", h.debug_text());
    const auto& user = c.user_info;
    if (user.jwt_token_type) {
        // The secret flag keeps the token out of the error line; an invalid credential leaves
        // Authorization present but empty.
        h.insert("Authorization", get_header_value_from_str(*user.jwt_token_type + " " + user.token, true));
    } else if (is_valid_header_name(client.api_paths.token_header_name)) {
        // Reached only with a valid header name, as inserting does not check it; otherwise the
        // request carries no token header and nothing is logged.
        h.insert(client.api_paths.token_header_name, get_header_value_from_str(user.token, true));
    }
    return h;
}

std::expected<HeaderMap, HeaderBuildError> build_common_headers_from_context(const ClientContext& c,
                                                                             const LlmApiPaths& paths) {
    HeaderMap h;
    auto strict_value = [](std::string_view text) {
        return is_valid_header_value(text) ? std::optional<std::string>(text) : std::nullopt;
    };
    // The partly filled map is dropped here, so a caller gets either a complete set or an error.
    if (!add_common(h, c, paths, strict_value)) return std::unexpected(HeaderBuildError{"InvalidHeaderValue"});
    CORVO_LOG_INFO("[HTTPClient] add_header {}", h.debug_text());
    const auto& user = c.user_info;
    if (user.jwt_token_type) {
        auto v = *user.jwt_token_type + " " + user.token;
        if (!is_valid_header_value(v)) return std::unexpected(HeaderBuildError{"InvalidHeaderValue"});
        h.insert("Authorization", std::move(v));
    } else {
        // The name is checked before the token, so when both are invalid the error is
        // "InvalidHeaderName".
        if (!is_valid_header_name(paths.token_header_name)) return std::unexpected(HeaderBuildError{"InvalidHeaderName"});
        if (!is_valid_header_value(user.token)) return std::unexpected(HeaderBuildError{"InvalidHeaderValue"});
        h.insert(paths.token_header_name, user.token);
    }
    return h;
}

}  // namespace corvo::http
