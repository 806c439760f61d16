/*
 * Works out which proxy serves which URL scheme, from environment variables or from a system proxy
 * string. Both sources go through `add_proxy`, which checks an address and stores it in a map
 * keyed by the scheme it serves. A later entry replaces an earlier one, so the order of calls sets
 * the precedence. The two lookups at the end read only the "https" entry.
 */
#include "infrastructure/http/proxy_settings.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>


namespace corvo::http {
namespace {

// True for an empty string as well.
bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// An absolute URL of the address, or of "http://" and the address.
std::optional<boost::urls::url> parse_address(std::string_view address) {
    // "localhost:3128" is a URL of the scheme "localhost", and is refused below as such.
    if (auto u = boost::urls::parse_absolute_uri(address)) return boost::urls::url(*u);
    std::string with = "http://" + std::string(address);
    if (auto u = boost::urls::parse_absolute_uri(with)) return boost::urls::url(*u);
    return std::nullopt;
}

// A value that `add_proxy` refuses counts like an unset variable, so callers move on to their next
// choice.
bool add_from_variable(ProxyMap& map, std::string_view scheme, base::EnvVar var) {
    auto value = base::read_env_var(var);
    return value && add_proxy(map, scheme, *value);
}

}  // namespace

bool add_proxy(ProxyMap& map, std::string_view scheme, std::string_view address) {
    if (blank(address)) return false;
    auto url = parse_address(address);
    if (!url) return false;
    ProxyEntry entry;
    if (url->scheme() == "http") entry.kind = ProxyEntry::Kind::http;
    else if (url->scheme() == "https") entry.kind = ProxyEntry::Kind::https;
    else return false;  // unknown proxy scheme
    entry.host = std::string(url->encoded_host_and_port());
    if (entry.host.empty() || url->host().empty()) return false;
    entry.url = std::string(url->scheme()) + "://" + std::string(url->encoded_authority());
    map.insert_or_assign(std::string(scheme), std::move(entry));
    return true;
}

std::optional<std::string> scheme_prefix_of(std::string_view address) {
    auto at = address.find("://");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    auto scheme = address.substr(0, at);
    if (scheme.find_first_of(":/") != std::string_view::npos) return std::nullopt;
    return std::string(scheme);
}

ProxyMap parse_system_proxy_value(std::string_view value) {
    ProxyMap map;
    // An equals sign marks a list by protocol, such as "http=a:80;https=b:81"; otherwise the whole
    // value is one address.
    if (value.find('=') != std::string_view::npos) {
        while (true) {
            auto semi = value.find(';');
            std::string_view part = value.substr(0, semi);
            auto eq = part.find('=');
            // One malformed part discards the entire list, including entries already added. A
            // trailing semicolon does this too, as it leaves an empty part.
            if (eq == std::string_view::npos || part.find('=', eq + 1) != std::string_view::npos) return {};
            auto protocol = part.substr(0, eq);
            auto address = part.substr(eq + 1);
            // The prefix keeps "proxy:8080" from being read as a URL of the scheme "proxy". An
            // address that is refused loses only its own entry.
            if (scheme_prefix_of(address)) add_proxy(map, protocol, address);
            else add_proxy(map, protocol, "http://" + std::string(address));
            if (semi == std::string_view::npos) break;
            value.remove_prefix(semi + 1);
        }
        return map;
    }
    // An address with a scheme fills only the entry of that scheme, while a bare one serves both.
    if (auto scheme = scheme_prefix_of(value)) {
        add_proxy(map, *scheme, value);
    } else {
        add_proxy(map, "http", "http://" + std::string(value));
        add_proxy(map, "https", "http://" + std::string(value));
    }
    return map;
}

ProxyMap proxy_map_from_env() {
    namespace env = base::env;
    ProxyMap map;
    bool both = false;
    // The general variables go first, so that the specific ones below can overwrite their entries.
    // The lower-case name is tried only if the upper-case one did not fill both.
    if (add_from_variable(map, "http", env::all_proxy_upper)) both = add_from_variable(map, "https", env::all_proxy_upper);
    if (!both) {
        add_from_variable(map, "http", env::all_proxy_lower);
        add_from_variable(map, "https", env::all_proxy_lower);
    }
    // With this variable set, neither http variable reaches the map, so an "http" entry can come
    // only from the general ones. The https variables are read either way.
    if (base::read_env_var(env::request_method)) {
        // The variable may come from a request header (CGI): not trusted. Logged, not printed:
        // standard output carries the host's protocol.
        if (base::read_env_var(env::http_proxy_upper)) CORVO_LOG_WARN("HTTP_PROXY environment variable ignored in CGI");
    } else if (!add_from_variable(map, "http", env::http_proxy_upper)) {
        add_from_variable(map, "http", env::http_proxy_lower);
    }
    if (!add_from_variable(map, "https", env::https_proxy_upper)) add_from_variable(map, "https", env::https_proxy_lower);
    return map;
}

// Gives host and port without user info. A proxy set for http alone yields nothing.
std::optional<std::string> proxy_from_env() {
    auto map = proxy_map_from_env();
    auto it = map.find("https");
    if (it == map.end()) return std::nullopt;
    return it->second.host;
}

// Unlike `proxy_from_env`, this keeps the scheme and any user info, so strip the credentials
// before logging the result.
std::optional<std::string> proxy_url_from_env() {
    auto map = proxy_map_from_env();
    auto it = map.find("https");
    if (it == map.end()) return std::nullopt;
    return it->second.url;
}

}  // namespace corvo::http
