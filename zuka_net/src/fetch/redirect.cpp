// Following redirects: at most 10; every follow-up carries the first request's extensions and
// headers; credentials go only to the origin the request was made for; NoFollowRedirect delivers
// the redirect itself.
#include "fetch/layers.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

namespace zuka_net::fetch {
namespace {

// Credential headers in common use; the project's secret rule names them too, and names any other.
constexpr std::string_view kCredentials[] = {"authorization", "cookie",         "proxy-authorization",
                                             "x-ide-token",   "x-api-key",      "x-goog-api-key",
                                             "x-amz-security-token", "api-key"};

bool is_credential(std::string_view name) {
    return std::find(std::begin(kCredentials), std::end(kCredentials), name) != std::end(kCredentials) ||
           corvo::json::is_secret_key(name);
}

void drop_credentials(HeaderMap& headers) {
    std::vector<std::string> names;
    for (const auto& e : headers.entries())
        if (is_credential(e.name) && std::find(names.begin(), names.end(), e.name) == names.end())
            names.push_back(e.name);
    for (const auto& name : names) headers.remove(name);
}

std::string origin(const boost::urls::url& u) {
    std::string port = u.has_port() ? std::string(u.port())
                       : u.scheme() == "https" ? "443"
                       : u.scheme() == "http"  ? "80"
                                               : "";
    return std::string(u.scheme()) + "://" + to_lower(u.host()) + ":" + port;
}

}  // namespace

boost::asio::awaitable<Result<Response>> redirect_layer(Request req) {
    // The request as it came in stays here: the retry layer sends copies of it, and every
    // follow-up carries its headers and extensions.
    Request first = std::move(req);
    const bool no_follow = first.extensions.contains<NoFollowRedirect>();
    std::optional<Request> hop;
    int remaining = 10;
    for (;;) {
        Request& current = hop ? *hop : first;
        // A streamed body goes down once and cannot be sent again.
        const bool resendable = current.body.is_full();
        auto r = co_await retry_layer(current);
        if (!r) co_return r;
        const int s = r->head.status;
        if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) co_return r;
        const std::string* location = r->head.headers.get("location");
        if (!location) co_return r;
        auto ref = boost::urls::parse_uri_reference(*location);
        if (!ref) co_return r;
        boost::urls::url next_uri;
        if (!boost::urls::resolve(current.uri, *ref, next_uri)) co_return r;

        // Compared with the first request's origin: a hop within a foreign origin gets no
        // credentials back.
        const bool blocked = origin(next_uri) != origin(first.uri);
        if (no_follow) co_return r;
        if (remaining <= 0) co_return std::unexpected(Error::make<TooManyRedirect>());
        --remaining;

        std::string next_method = current.method;
        bool keeps_body = true;
        if ((s == 301 || s == 302) && current.method == "POST") {
            next_method = "GET";
            keeps_body = false;
        } else if (s == 303 && current.method != "HEAD") {
            next_method = "GET";
            keeps_body = false;
        }
        if (keeps_body && !resendable) co_return r;

        Request next;
        next.method = std::move(next_method);
        next.uri = std::move(next_uri);
        next.version = current.version;
        next.headers = first.headers;
        next.extensions = first.extensions;
        if (keeps_body) {
            next.body = *current.body.try_clone();
        } else {
            // The body is gone: so are the headers that described it.
            for (const char* h : {"content-length", "content-type", "transfer-encoding"}) next.headers.remove(h);
        }
        if (blocked) drop_credentials(next.headers);
        hop = std::move(next);
        // The redirect response (and its body) is dropped here.
    }
}

}  // namespace zuka_net::fetch
