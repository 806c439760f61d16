// Following redirects: at most 10; every follow-up carries the first request's extensions and
// headers; credentials are dropped across origins; NoFollowRedirect delivers the redirect itself.
#include "fetch/layers.hpp"

#include <boost/url/parse.hpp>

namespace zuka_net::fetch {
namespace {

struct Policy {
    Extensions saved;
    bool first = true;
    bool blocked = false;
    bool no_follow = false;
    int remaining = 10;

    void on_request(Request& req) {
        if (first) {
            saved = req.extensions;
            first = false;
        } else {
            saved.extend(req.extensions);
            req.extensions = saved;
        }
        if (blocked)
            for (const char* h : {"authorization", "cookie", "proxy-authorization"}) req.headers.remove(h);
        if (req.extensions.contains<NoFollowRedirect>()) no_follow = true;
    }
};

std::string origin(const boost::urls::url& u) {
    std::string port = u.has_port() ? std::string(u.port())
                       : u.scheme() == "https" ? "443"
                       : u.scheme() == "http"  ? "80"
                                               : "";
    return std::string(u.scheme()) + "://" + to_lower(u.host()) + ":" + port;
}

}  // namespace

boost::asio::awaitable<Result<Response>> redirect_layer(Request req) {
    Policy policy;
    policy.on_request(req);
    const HeaderMap first_headers = req.headers;
    for (;;) {
        // What the next request may need: the URI, the method and a copy of a re-sendable body.
        const boost::urls::url current = req.uri;
        const std::string method = req.method;
        const Version version = req.version;
        std::optional<Body> body_copy = req.body.try_clone();
        auto r = co_await retry_layer(std::move(req));
        if (!r) co_return r;
        const int s = r->head.status;
        if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) co_return r;
        const std::string* location = r->head.headers.get("location");
        if (!location) co_return r;
        auto ref = boost::urls::parse_uri_reference(*location);
        if (!ref) co_return r;
        boost::urls::url next_uri;
        if (!boost::urls::resolve(current, *ref, next_uri)) co_return r;

        policy.blocked = origin(next_uri) != origin(current);
        if (policy.no_follow) co_return r;
        if (policy.remaining <= 0) co_return std::unexpected(Error::make<TooManyRedirect>());
        --policy.remaining;

        std::string next_method = method;
        bool keeps_body = true;
        if ((s == 301 || s == 302) && method == "POST") {
            next_method = "GET";
            keeps_body = false;
        } else if (s == 303 && method != "HEAD") {
            next_method = "GET";
            keeps_body = false;
        }
        if (keeps_body && !body_copy) co_return r;  // a streamed body cannot be sent again

        Request next;
        next.method = next_method;
        next.uri = next_uri;
        next.version = version;
        next.headers = first_headers;
        if (keeps_body) {
            next.body = std::move(*body_copy);
        } else {
            // The body is gone: so are the headers that described it.
            for (const char* h : {"content-length", "content-type", "transfer-encoding"}) next.headers.remove(h);
        }
        policy.on_request(next);
        req = std::move(next);
        // The redirect response (and its body) is dropped here.
    }
}

}  // namespace zuka_net::fetch
