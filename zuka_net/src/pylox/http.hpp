#pragma once
// Request heads into engine parameter records, engine response information into response heads.

#include "core/http.hpp"

#include <ferrok/ferrok.h>

#include <string>
#include <utility>
#include <vector>

namespace zuka_net::pylox {

// Response extensions for what the HTTP head cannot hold.
struct HttpStatus {
    std::uint16_t status;
};
struct HttpProtocol {
    std::string text;
};
struct HttpHeaders {
    std::vector<std::pair<std::string, std::string>> list;
};

// A new engine parameter record with the method and the headers (one entry per value).
Cronet_UrlRequestParams* request_params(const std::string& method, const HeaderMap& headers);
void set_auth_credentials(Cronet_UrlRequestParams* params, Cronet_AuthCredentials* credentials);
ResponseHead response_head(const Cronet_UrlResponseInfo* info);

}  // namespace zuka_net::pylox
