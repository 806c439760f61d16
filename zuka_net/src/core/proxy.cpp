#include "core/proxy.hpp"

#include "core/error.hpp"
#include "core/http.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include <set>
#include <vector>

namespace zuka_net {
namespace {

// A pass over the text that only checks that no object repeats a member name.
struct DuplicateCheck {
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);
    std::vector<std::set<std::string>> objects;
    std::string key;
    bool duplicate = false;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        objects.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        objects.pop_back();
        return true;
    }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        key.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        key.append(s.data(), s.size());
        if (!objects.back().insert(key).second) duplicate = true;
        key.clear();
        return true;
    }
    bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

std::expected<ProxyScheme, std::string> scheme_from(const boost::json::value& v) {
    ProxyScheme s;
    auto text_member = [](const boost::json::value& m, const char* name) -> std::expected<std::string, std::string> {
        if (!m.is_string()) return std::unexpected(std::string("invalid type for field `") + name + "`, expected a string");
        return std::string(m.get_string());
    };
    auto port_member = [](const boost::json::value& m) -> std::expected<std::uint16_t, std::string> {
        if (m.is_int64() && m.get_int64() >= 0 && m.get_int64() <= 65535) return static_cast<std::uint16_t>(m.get_int64());
        if (m.is_uint64() && m.get_uint64() <= 65535) return static_cast<std::uint16_t>(m.get_uint64());
        return std::unexpected(std::string("invalid value for field `port`, expected an integer from 0 to 65535"));
    };
    if (v.is_object()) {
        const auto& o = v.get_object();
        const auto* host = o.if_contains("host");
        const auto* port = o.if_contains("port");
        if (!host) return std::unexpected(std::string("missing field `host`"));
        if (!port) return std::unexpected(std::string("missing field `port`"));
        auto h = text_member(*host, "host");
        if (!h) return std::unexpected(h.error());
        auto p = port_member(*port);
        if (!p) return std::unexpected(p.error());
        s.host = *h;
        s.port = *p;
        for (const char* name : {"username", "password", "bypass_list"}) {
            const auto* m = o.if_contains(name);
            if (!m) continue;
            auto t = text_member(*m, name);
            if (!t) return std::unexpected(t.error());
            (name == std::string_view("username") ? s.username
             : name == std::string_view("password") ? s.password
                                                    : s.bypass_list) = *t;
        }
        return s;
    }
    if (v.is_array()) {
        const auto& a = v.get_array();
        if (a.size() < 2 || a.size() > 5)
            return std::unexpected(std::string("invalid length ") + std::to_string(a.size()) + ", expected 2 to 5 elements");
        auto h = text_member(a[0], "host");
        if (!h) return std::unexpected(h.error());
        auto p = port_member(a[1]);
        if (!p) return std::unexpected(p.error());
        s.host = *h;
        s.port = *p;
        std::string* rest[] = {&s.username, &s.password, &s.bypass_list};
        const char* names[] = {"username", "password", "bypass_list"};
        for (std::size_t i = 2; i < a.size(); ++i) {
            auto t = text_member(a[i], names[i - 2]);
            if (!t) return std::unexpected(t.error());
            *rest[i - 2] = *t;
        }
        return s;
    }
    return std::unexpected(std::string("invalid type, expected a proxy scheme object"));
}

}  // namespace

std::expected<std::string, std::string> ProxyScheme::to_pylox_cstr() const {
    const std::string p = std::to_string(port);
    std::string out = "http=" + host + ":" + p + ";https=" + host + ":" + p;
    if (!bypass_list.empty()) out += "~BYPASS~" + bypass_list;
    if (auto at = out.find('\0'); at != std::string::npos)
        return std::unexpected("nul byte found in provided data at position: " + std::to_string(at));
    return out;
}

std::expected<ProxyMode, std::string> parse_proxy_json(std::string_view text) {
    boost::json::basic_parser<DuplicateCheck> check{boost::json::parse_options{}};
    boost::system::error_code ec;
    const std::size_t n = check.write_some(false, text.data(), text.size(), ec);
    if (ec) return std::unexpected(ec.message() + " at position " + std::to_string(n));
    if (check.handler().duplicate) return std::unexpected(std::string("duplicate field"));
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) return std::unexpected(ec.message());
    if (v.is_string()) {
        if (v.get_string() == "None") return ProxyMode(ProxyNone{});
        if (v.get_string() == "System") return ProxyMode(ProxySystem{});
        return std::unexpected("unknown variant `" + std::string(v.get_string()) + "`, expected one of `None`, `System`, `Fixed`");
    }
    if (v.is_object() && v.get_object().size() == 1) {
        const auto& [key, val] = *v.get_object().begin();
        if ((key == "None" || key == "System") && val.is_null())
            return key == "None" ? ProxyMode(ProxyNone{}) : ProxyMode(ProxySystem{});
        if (key == "Fixed") {
            auto s = scheme_from(val);
            if (!s) return std::unexpected(s.error());
            return ProxyMode(std::move(*s));
        }
        return std::unexpected("unknown variant `" + std::string(key) + "`, expected one of `None`, `System`, `Fixed`");
    }
    return std::unexpected(std::string("expected a proxy mode: \"None\", \"System\" or {\"Fixed\": {...}}"));
}

std::optional<ProxyMode> parse_proxy_header(std::string_view value) {
    if (!is_visible_ascii(value)) return std::nullopt;
    auto m = parse_proxy_json(value);
    if (!m) return std::nullopt;
    return std::move(*m);
}

std::string readable(const ProxyMode& mode) {
    if (std::holds_alternative<ProxyNone>(mode)) return "None";
    if (std::holds_alternative<ProxySystem>(mode)) return "System";
    const auto& s = std::get<ProxyScheme>(mode);
    return "Fixed(ProxyScheme { host: " + quoted(s.host) + ", port: " + std::to_string(s.port) +
           ", username: " + quoted(s.username) + ", bypass_list: " + quoted(s.bypass_list) + " })";
}

}  // namespace zuka_net
