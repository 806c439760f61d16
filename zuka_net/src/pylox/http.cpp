#include "pylox/http.hpp"

#include "core/error.hpp"
#include "core/log.hpp"

namespace zuka_net::pylox {

Cronet_UrlRequestParams* request_params(const std::string& method, const HeaderMap& headers) {
    Cronet_UrlRequestParams* params = Cronet_UrlRequestParams_Create();
    static constexpr const char* standard[] = {"OPTIONS", "GET",     "POST",    "PUT", "DELETE",
                                               "HEAD",    "TRACE",   "CONNECT", "PATCH"};
    const char* method_text = nullptr;
    for (const char* m : standard)
        if (method == m) method_text = m;
    // An extension method is passed as its own NUL-terminated text.
    std::string custom;
    if (!method_text) {
        custom = method;
        method_text = custom.c_str();
    }
    Cronet_UrlRequestParams_http_method_set(params, method_text);
    if (!headers.empty()) {
        Cronet_HttpHeader* header = Cronet_HttpHeader_Create();
        for (const auto& e : headers.entries()) {
            if (e.name.empty()) {
                log::event(log::Level::warn, "pylox::http::request", "header key is empty");
                continue;
            }
            if (e.value.empty()) {
                log::event(log::Level::warn, "pylox::http::request", "header value is empty for " + quoted(e.name));
                continue;
            }
            // The engine copies the texts; a text with a NUL inside ends there, as any C string does.
            Cronet_HttpHeader_name_set(header, e.name.c_str());
            Cronet_HttpHeader_value_set(header, e.value.c_str());
            Cronet_UrlRequestParams_request_headers_add(params, header);
        }
        Cronet_HttpHeader_Destroy(header);
    }
    return params;
}

void set_auth_credentials(Cronet_UrlRequestParams* params, Cronet_AuthCredentials* credentials) {
    Cronet_UrlRequestParams_auth_credentials_set(params, credentials);
    Cronet_AuthCredentials_Destroy(credentials);
}

ResponseHead response_head(const Cronet_UrlResponseInfo* info) {
    ResponseHead head;
    const auto status = static_cast<std::uint16_t>(Cronet_UrlResponseInfo_http_status_code_get(info));
    if (status >= 100 && status <= 999) head.status = status;
    else head.extensions.insert(HttpStatus{status});

    const char* proto = Cronet_UrlResponseInfo_negotiated_protocol_get(info);
    const std::string_view p = proto ? proto : "";
    if (p.empty() || p == "http/1.1") head.version = Version::http11;
    else if (p == "http/0.9") head.version = Version::http09;
    else if (p == "http/1.0") head.version = Version::http10;
    else if (p == "h2") head.version = Version::h2;
    else if (p == "h3") head.version = Version::h3;
    else {
        head.version = Version::http11;
        head.extensions.insert(HttpProtocol{std::string(p)});
    }

    HttpHeaders invalid;
    const std::uint32_t n = Cronet_UrlResponseInfo_all_headers_list_size(info);
    for (std::uint32_t i = 0; i < n; ++i) {
        Cronet_HttpHeader* h = Cronet_UrlResponseInfo_all_headers_list_at(info, i);
        if (!h) continue;
        const char* name = Cronet_HttpHeader_name_get(h);
        const char* value = Cronet_HttpHeader_value_get(h);
        std::string nm = name ? name : "";
        std::string vl = value ? value : "";
        if (is_header_name(nm) && is_header_value(vl)) head.headers.append(nm, std::move(vl));
        else invalid.list.emplace_back(std::move(nm), std::move(vl));
    }
    if (!invalid.list.empty()) head.extensions.insert(std::move(invalid));
    return head;
}

}  // namespace zuka_net::pylox
