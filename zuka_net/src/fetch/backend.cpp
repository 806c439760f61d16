#include "fetch/backend.hpp"

#include "core/config.hpp"
#include "core/engine.hpp"
#include "core/log.hpp"
#include "core/span.hpp"
#include "fetch/extensions.hpp"
#include "pylox/http.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace zuka_net::fetch {
namespace {

using CancelSignal = sync::Chan<int>;

// The chunks of a streamed request body pulled ahead of the engine, so that its reads find them
// there: four of the host's 8 KB reads fill its 16 KB upload buffer twice.
constexpr std::size_t upload_chunks_ahead = 4;

std::string control_free_or(std::string_view v, std::string_view fallback) {
    return has_control(v) ? std::string(fallback) : std::string(v);
}

void setup_load_flag(const std::optional<ProxyMode>& choice, Cronet_UrlRequestParams* params) {
    if (!choice) return;
    if (is_none(*choice)) {
        Cronet_UrlRequestParams_load_flags_set(params, FERROK_LOAD_BYPASS_PROXY);
        return;
    }
    Cronet_UrlRequestParams_load_flags_set(params, 0);
    const auto* s = std::get_if<ProxyScheme>(&*choice);
    if (!s || s->username.empty()) return;
    if (s->username.find('\0') != std::string::npos || s->password.find('\0') != std::string::npos) return;
    Cronet_AuthCredentials* c = Cronet_AuthCredentials_Create();
    Cronet_AuthCredentials_username_set(c, s->username.c_str());
    Cronet_AuthCredentials_password_set(c, s->password.c_str());
    pylox::set_auth_credentials(params, c);
}

boost::asio::awaitable<void> pump_body(Body& body, pylox::Sender& tx) {
    for (;;) {
        Frame f;
        if (!body.try_next(f)) f = co_await body.next();
        if (f.kind == Frame::Kind::end) co_return;
        if (f.kind == Frame::Kind::error) {
            log::event(log::Level::warn, "zuka_net::fetch::backend", "pylox sender pull failed",
                       {{"err", f.error->debug()}});
            // The upload fails with the error's text.
            pylox::Error e(pylox::Any{f.error->inner()});
            co_await pylox::just_send_error(std::move(tx), std::move(e));
            co_return;
        }
        auto back = co_await tx.send_data(std::move(f.data));
        if (back) co_return;  // the engine no longer takes chunks
    }
}

boost::asio::awaitable<void> wait_cancel(CancelSignal::Receiver& rx) { (void)co_await rx.recv(); }

boost::asio::awaitable<void> body_pump(Body body, pylox::Sender tx, CancelSignal::Receiver cancel) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto pump = pump_body(body, tx);
    auto stop = wait_cancel(cancel);
    (void)co_await (std::move(pump) || std::move(stop));
}

boost::asio::awaitable<void> report_task(Request head, pylox::LogChan::Receiver rx) {
    auto item = co_await rx.recv();
    if (!item) co_return;
    if (const Config* cfg = config(); cfg && cfg->report) cfg->report(head, item->first, item->second);
}

boost::asio::awaitable<Result<Response>> pylox_send(Request req) {
    const Config* cfg = config();
    if (!cfg) co_return std::unexpected(Error::make<MessageError>("config not ready"));
    auto& h = req.headers;
    h.set("x-pylox-bypass-cookie", "0");
    const std::string* bypass_value = h.get("x-pylox-bypass-decompression");
    const bool bypass_decompression = bypass_value && *bypass_value == "1";
    const auto exact = req.body.exact_length();
    if (exact) h.remove("transfer-encoding");
    else h.remove("content-length");
    if (const auto* key = req.extensions.get<IsolationKey>())
        h.set("x-pylox-isolation-info", control_free_or(key->key, "default-isolation"));
    if (req.extensions.contains<QuicBypass>()) h.set("x-pylox-bypass-quic-broken", "1");
    std::optional<ProxyMode> choice;
    if (auto v = h.remove("X-ZukaNet-Proxy")) choice = parse_proxy_header(*v);
    if (choice)
        if (const auto* s = std::get_if<ProxyScheme>(&*choice)) {
            const std::string p = std::to_string(s->port);
            const std::string loc = "http://" + s->host + ":" + p + ";https=" + s->host + ":" + p;
            if (!has_control(loc)) h.set("x-plexsec-proxy-location", loc);
        }
    Cronet_UrlRequestParams* params = pylox::request_params(req.method, h);
    if (const auto* t = req.extensions.get<EngineTimeouts>()) {
        if (t->connect) Cronet_UrlRequestParams_connect_timeout_set(params, *t->connect);
        if (t->read) Cronet_UrlRequestParams_read_timeout_set(params, *t->read);
        if (t->write) Cronet_UrlRequestParams_write_timeout_set(params, *t->write);
        if (t->request) Cronet_UrlRequestParams_request_timeout_set(params, *t->request);
    }
    setup_load_flag(choice, params);

    // The engine's callbacks, the body pump and the report run on the request's worker, outside
    // the request's log span.
    auto current = co_await boost::asio::this_coro::executor;
    auto strand = log::without_span(current);
    CancelSignal::Sender cancel_tx;
    pylox::Body engine_body;
    if (req.body.is_full()) {
        engine_body = pylox::Body::full(req.body.take_full_chunk());
    } else {
        auto [tx, body] = pylox::Body::channel(exact, upload_chunks_ahead);
        engine_body = std::move(body);
        auto [stop_tx, stop_rx] = CancelSignal::make(1);
        cancel_tx = std::move(stop_tx);
        spawn_on(strand, body_pump(std::move(req.body), std::move(tx), std::move(stop_rx)));
    }
    // The log comes from the engine callbacks, which run on this worker too; without a report
    // nobody asks for it.
    std::optional<pylox::LogReceipt> receipt;
    if (cfg->report) {
        auto [tx, log_rx] = pylox::LogReceipt::pair();
        receipt.emplace(std::move(tx));
        spawn_on(strand, report_task(clone_request(req), std::move(log_rx)));
    }
    // The URL's own text, NUL-terminated: the engine copies it.
    auto fut = pylox::send_raw(pylox::GlobalClient::get(), std::move(strand), req.uri.c_str(), params, false,
                               std::move(engine_body), std::move(receipt));
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (const auto* d = req.extensions.get<TotalDeadline>()) deadline = d->at;
    auto waited = co_await pylox::SendFuture::wait(std::move(fut), deadline);
    cancel_tx.reset();  // the pump stops once the response head is out
    if (!waited) co_return std::unexpected(Error::make<Elapsed>());
    auto& sent = *waited;
    if (!sent) co_return std::unexpected(pylox::boxed(std::move(sent.error())));
    Response resp{std::move(sent->head), Body()};
    std::string proto = protocol_name(resp.head.version);
    if (const auto* p = resp.head.extensions.get<pylox::HttpProtocol>()) proto = p->text;
    resp.head.extensions.insert(Protocol{proto});
    if (!bypass_decompression) {
        const std::string* enc = resp.head.headers.get("content-encoding");
        if (enc && (*enc == "deflate" || *enc == "gzip" || *enc == "br")) {
            // Only the first value is rewritten: the engine has already decoded the body.
            HeaderMap rewritten;
            bool done = false;
            for (const auto& e : resp.head.headers.entries()) {
                if (!done && e.name == "content-encoding") {
                    rewritten.append(e.name, "identity");
                    done = true;
                } else {
                    rewritten.append(e.name, e.value);
                }
            }
            resp.head.headers = std::move(rewritten);
        }
    }
    resp.body = Body::engine(std::move(sent->body));
    co_return resp;
}

boost::asio::awaitable<Result<Response>> failed(Error e) { co_return std::unexpected(std::move(e)); }

}  // namespace

boost::asio::awaitable<Result<Response>> dynamic_backend(Request req) {
    auto started = init_engine();
    if (!started) return failed(std::move(started.error()));
    return pylox_send(std::move(req));
}

}  // namespace zuka_net::fetch
