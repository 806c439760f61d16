/*
 * Makes the URL of a back-end request: a configuration gate picks one of two base URLs, use_backup
 * swaps the pick, and the endpoint path is joined on with exactly one slash between.
 */
#include "infrastructure/http/url.hpp"

#include "corvo/base/log.hpp"

namespace corvo::http {

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url(base);
    url += '/';
    url += path;
    return url;
}

boost::asio::awaitable<std::string> choose_base_url(HTTPClient client, bool use_backup) {
    // The client is a by-value parameter and lives in the coroutine frame, so it is still there
    // after the co_await below.
    const auto& paths = client.api_paths;
    auto gate = co_await client.settings->remote_dcdn_domain(client.context, std::chrono::milliseconds(1000));
    std::string base;
    if (gate) {
        base = *gate ? paths.dcdn_base_url : paths.base_url;
    } else {
        CORVO_LOG_ERROR("[HTTPClient] get_ide_dynamic_config error: {}", gate.error());
        base = paths.dcdn_base_url;
    }
    // Swaps whatever was picked, the fallback included: after a failed read of the gate the backup
    // is base_url.
    if (use_backup) base = base == paths.dcdn_base_url ? paths.base_url : paths.dcdn_base_url;
    co_return base;
}

boost::asio::awaitable<std::string> build_request_url(HTTPClient client, std::string path,
                                                      bool use_backup) {
    std::string owned_path(path);
    std::string base = co_await choose_base_url(client, use_backup);
    std::string url = join_url(base, owned_path);
    CORVO_LOG_INFO("[HTTPClient] request url {}", url);
    co_return url;
}

}  // namespace corvo::http
