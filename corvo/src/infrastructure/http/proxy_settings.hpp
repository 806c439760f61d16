#pragma once
// Which HTTPS proxy the environment names: the proxy variables ranked as the system's HTTP
// clients rank them (the specific variable over ALL_PROXY, upper case over lower case, HTTP_PROXY
// ignored in a CGI program), read anew at each call.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::http {

struct ProxyEntry {
    enum class Kind { http, https } kind = Kind::http;
    std::string host;  // host and port as written, without user information
    std::string url;   // the address as a URL (user information kept), for a client that connects through it
};

using ProxyMap = std::map<std::string, ProxyEntry>;  // by scheme: "http", "https"

// The map the proxy variables give.
ProxyMap proxy_map_from_env();
// Inserts `address` under `scheme`; false when it names no usable proxy.
bool add_proxy(ProxyMap& map, std::string_view scheme, std::string_view address);
// The text before "://" when it is a scheme.
std::optional<std::string> scheme_prefix_of(std::string_view address);
// A system proxy value: "http=host:port;https=host:port", or one address for both.
ProxyMap parse_system_proxy_value(std::string_view value);

// The host (and port) of the HTTPS proxy, if any.
std::optional<std::string> proxy_from_env();
// The same proxy as a URL to connect through.
std::optional<std::string> proxy_url_from_env();

}  // namespace corvo::http
