#pragma once
// How the library reaches the network: directly, through the system's proxy settings, or through
// one fixed HTTP proxy.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zuka_net {

struct ProxyScheme {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    std::string bypass_list;

    // "http=H:P;https=H:P" plus "~BYPASS~<list>"; an error text when a member holds a NUL byte.
    std::expected<std::string, std::string> to_pylox_cstr() const;
};

struct ProxyNone {};
struct ProxySystem {};
using ProxyMode = std::variant<ProxyNone, ProxySystem, ProxyScheme>;

// The JSON form; the error text describes where and why parsing failed.
std::expected<ProxyMode, std::string> parse_proxy_json(std::string_view text);
// A request header's value: nothing when it is not visible ASCII or does not parse.
std::optional<ProxyMode> parse_proxy_header(std::string_view value);
// Names the variant and, for a fixed proxy, host, port, user name and bypass list; never the password.
std::string readable(const ProxyMode& mode);

inline bool is_none(const ProxyMode& m) { return std::holds_alternative<ProxyNone>(m); }

}  // namespace zuka_net
