// URL requests over libcurl multi.
#include "http_loop.hpp"

#include "ferrok/asio_loop_driver.hpp"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferrok {
namespace {

constexpr std::size_t kPendingCap = 256 * 1024;
constexpr std::size_t kUploadBufferSize = 16 * 1024;
constexpr std::size_t kIdleEasyHandles = 16;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view s, std::string_view lower_name) {
    if (s.size() != lower_name.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (ascii_lower(s[i]) != lower_name[i]) return false;
    return true;
}

bool engine_private_header(const std::string& lname) {
    return lname.starts_with("x-pylox-") || lname == "x-plexsec-proxy-location";
}

std::string protocol_of(std::string_view status_line) {
    if (status_line.starts_with("HTTP/1.0")) return "http/1.0";
    if (status_line.starts_with("HTTP/1.1")) return "http/1.1";
    if (status_line.starts_with("HTTP/2")) return "h2";
    if (status_line.starts_with("HTTP/3")) return "h3";
    return "http/1.1";
}

// "http=h:p;https=h:p~BYPASS~list" -> the proxy for the URL's scheme and the bypass list.
std::pair<std::string, std::string> engine_proxy_for(const std::string& config, bool https) {
    std::string spec = config;
    std::string bypass;
    if (auto at = spec.find("~BYPASS~"); at != std::string::npos) {
        bypass = spec.substr(at + 8);
        spec.resize(at);
    }
    std::string http_proxy, https_proxy;
    std::string_view rest = spec;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (item.starts_with("http=")) http_proxy = item.substr(5);
        if (item.starts_with("https=")) https_proxy = item.substr(6);
    }
    std::replace(bypass.begin(), bypass.end(), ';', ',');
    std::string chosen = https ? https_proxy : http_proxy;
    if (chosen.empty()) return {};
    return {"http://" + chosen, bypass};
}

std::pair<std::int32_t, std::int32_t> map_curl_error(CURLcode rc, long os_errno) {
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return {FERROK_ERROR_HOSTNAME_NOT_RESOLVED, -105};
    case CURLE_COULDNT_CONNECT:
        if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) return {FERROK_ERROR_ADDRESS_UNREACHABLE, -109};
        if (os_errno == ETIMEDOUT) return {FERROK_ERROR_CONNECTION_TIMED_OUT, -118};
        return {FERROK_ERROR_CONNECTION_REFUSED, -102};
    case CURLE_OPERATION_TIMEDOUT:
        return {FERROK_ERROR_TIMED_OUT, -7};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        if (os_errno == ECONNRESET) return {FERROK_ERROR_CONNECTION_RESET, -101};
        return {FERROK_ERROR_CONNECTION_CLOSED, -100};
    case CURLE_GOT_NOTHING:
        return {FERROK_ERROR_CONNECTION_CLOSED, -324};
    case CURLE_PARTIAL_FILE:
        return {FERROK_ERROR_CONNECTION_CLOSED, -355};
    case CURLE_UNSUPPORTED_PROTOCOL:
        return {FERROK_ERROR_OTHER, -302};  // unknown URL scheme
    default:
        return {FERROK_ERROR_OTHER, -2};
    }
}

size_t on_header(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->info = std::make_shared<Cronet_UrlResponseInfo>();
        t->info->headers.reserve(8);
        t->info->protocol = protocol_of(line);
        auto sp = line.find(' ');
        t->info->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        t->location.clear();
        return size * n;
    }
    if (!t->info) return size * n;
    // Lines after the head (a chunked body's trailers) are not part of it: the head may already be
    // with the caller, read on another thread.
    if (t->phase == Phase::head_delivered || t->phase == Phase::awaiting_redirect) return size * n;
    if (line.empty()) {
        // The end of one response head; a 1xx head is followed by another.
        if (t->info->status >= 100 && t->info->status < 200) return size * n;
        LoopAccess::head_complete(*t);
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Kept by value: nobody holds a header of the head still being read.
    auto& h = t->info->headers.emplace_back(Cronet_HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
    if (equals_lower(h.name, "location")) t->location = h.value;
    return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->pending.size() >= kPendingCap) {
        t->write_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.append(data, size * n);
    if (t->read_buffer) t->loop->mark(t->shared_from_this());
    return size * n;
}

size_t on_read(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const std::size_t cap = size * n;
    if (t->upload_error) return CURL_READFUNC_ABORT;
    if (!t->upload_pending.empty()) {
        std::size_t k = std::min(cap, t->upload_pending.size());
        std::memcpy(buf, t->upload_pending.data(), k);
        t->upload_pending.erase(0, k);
        return k;
    }
    if (t->upload_final) return 0;
    if (!t->provider) return CURL_READFUNC_ABORT;
    if (!t->read_in_flight) {
        t->read_in_flight = true;
        auto* provider = t->provider;
        auto* sink = t->sink;
        auto* buffer = &t->upload_buffer;
        t->loop->post_later(t->executor, [provider, sink, buffer] { provider->read(provider, sink, buffer); });
    }
    t->upload_paused = true;
    return CURL_READFUNC_PAUSE;
}

}  // namespace

Transfer::~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
    if (easy) curl_easy_cleanup(easy);
    delete sink;
}

void LoopAccess::head_complete(Transfer& t) {
    auto info = t.info;
    const int s = info->status;
    const bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !t.location.empty();
    auto* cb = t.callback;
    auto* req = t.handle;
    if (!req) return;
    if (redirect) {
        std::string target = t.location;
        if (auto base = boost::urls::parse_uri(t.url)) {
            if (auto ref = boost::urls::parse_uri_reference(t.location)) {
                boost::urls::url dest;
                if (boost::urls::resolve(*base, *ref, dest)) target = std::string(dest.buffer());
            }
        }
        t.location = target;
        t.phase = Phase::awaiting_redirect;
        if (tracing()) trace("on_redirect_received", {{"request", id_of(req)}, {"status", s}, {"location", target}});
        t.loop->post_later(t.executor,
                           [cb, req, info, target] { cb->on_redirect(cb, req, info.get(), target.c_str()); });
        return;
    }
    t.phase = Phase::head_delivered;
    if (tracing()) trace("on_response_started", {{"request", id_of(req)}, {"status", s}, {"protocol", info->protocol}});
    t.loop->post_later(t.executor, [cb, req, info] { cb->on_started(cb, req, info.get()); });
}

struct HttpLoop::OwnThread {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
    AsioLoopDriver driver{ioc.get_executor()};
    std::thread thread;
};

HttpLoop::HttpLoop(Cronet_Engine& engine, LoopDriver driver) : engine_(engine), driver_(driver) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpLoop::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpLoop::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Kept-alive connections are reused by later requests to their origin. Left alone, libcurl
    // keeps four for every transfer under way, so a burst of calls leaves its connections open
    // long after it; past the bound the oldest idle one is closed as a transfer ends.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
    if (!driver_.watch || !driver_.timer) {
        own_ = std::make_unique<OwnThread>();
        own_->driver.report_to(&engine_);
        driver_ = LoopDriver{AsioLoopDriver::watch_function(), AsioLoopDriver::timer_function(), own_->driver.context()};
        own_->thread = std::thread([ioc = &own_->ioc] { ioc->run(); });
        pthread_setname_np(own_->thread.native_handle(), "ferrok-http");
    }
}

HttpLoop::~HttpLoop() {
    if (own_) own_->driver.detach();
    {
        std::lock_guard lock(m);
        curl_multi_cleanup(multi_);  // lets go of its sockets through the driver
        for (CURL* e : idle_easy_) curl_easy_cleanup(e);
        for (auto& l : outbox_) delete l.runnable;  // never handed over
    }
    if (own_) {
        own_->ioc.stop();
        own_->thread.join();
    }
}

int HttpLoop::socket_cb(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* loop = static_cast<HttpLoop*>(self);
    int watch = FERROK_WATCH_NONE;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) watch |= FERROK_WATCH_IN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) watch |= FERROK_WATCH_OUT;
    if (what == CURL_POLL_REMOVE && std::ranges::find(loop->opened_, s) != loop->opened_.end())
        watch = FERROK_WATCH_IDLE;
    loop->driver_.watch(loop->driver_.context, static_cast<int>(s), watch);
    return 0;
}

// Under m, as every call into libcurl is. The socket is made as libcurl makes its own.
curl_socket_t HttpLoop::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* loop = static_cast<HttpLoop*>(self);
    const curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
    if (s != CURL_SOCKET_BAD) loop->opened_.push_back(s);
    return s;
}

int HttpLoop::close_socket(void* self, curl_socket_t s) {
    auto* loop = static_cast<HttpLoop*>(self);
    if (auto it = std::ranges::find(loop->opened_, s); it != loop->opened_.end()) {
        *it = loop->opened_.back();
        loop->opened_.pop_back();
    }
    loop->driver_.watch(loop->driver_.context, static_cast<int>(s), FERROK_WATCH_NONE);
    return ::close(s);
}

int HttpLoop::timer_cb(CURLM*, long ms, void* self) {
    auto* loop = static_cast<HttpLoop*>(self);
    // Due at once: done by the work under way, before the mutex is let go of.
    if (ms == 0) loop->due_now_ = true;
    else loop->driver_.timer(loop->driver_.context, ms);
    return 0;
}

void HttpLoop::on_socket(int fd, int events) {
    int curl_events = 0;
    if (events & FERROK_WATCH_IN) curl_events |= CURL_CSELECT_IN;
    if (events & FERROK_WATCH_OUT) curl_events |= CURL_CSELECT_OUT;
    if (events & FERROK_WATCH_ERROR) curl_events |= CURL_CSELECT_ERR;
    act([&] { action(static_cast<curl_socket_t>(fd), curl_events); });
}

void HttpLoop::on_timer() {
    act([&] { action(CURL_SOCKET_TIMEOUT, 0); });
}

void HttpLoop::work() {
    for (;;) {
        while (!dirty_.empty()) {
            servicing_.swap(dirty_);
            for (auto& t : servicing_) service(t);
            servicing_.clear();
        }
        if (!due_now_) return;
        due_now_ = false;
        action(CURL_SOCKET_TIMEOUT, 0);
    }
}

void HttpLoop::action(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, s, events, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = std::find_if(attached_.begin(), attached_.end(),
                               [&](const auto& sp) { return sp->easy == msg->easy_handle; });
        if (it == attached_.end()) continue;
        auto keep = *it;
        finished(keep, msg->data.result);
    }
}

void HttpLoop::detach(Transfer& t) {
    if (!t.easy) return;
    curl_multi_remove_handle(multi_, t.easy);
    // Kept for a later transfer: a handle used before has its buffers already.
    curl_easy_reset(t.easy);
    if (idle_easy_.size() < kIdleEasyHandles) idle_easy_.push_back(t.easy);
    else curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    if (t.header_list) curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    std::erase_if(attached_, [&](const auto& sp) { return sp.get() == &t; });
}

void HttpLoop::end(const std::shared_ptr<Transfer>& t, const char* outcome, int status) {
    detach(*t);
    t->phase = Phase::done;
    // The log's text is made when it is asked for.
    t->ended = Transfer::Ended{outcome, status,
                               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                     t->started_at)
                                   .count()};
    if (t->provider && !t->read_in_flight && !t->provider_closed) {
        t->provider_closed = true;
        auto* provider = t->provider;
        post_later(t->executor, [provider] { provider->close(provider); });
    }
}

void HttpLoop::fail(const std::shared_ptr<Transfer>& t, std::int32_t code, std::int32_t internal,
                    std::string message) {
    auto* cb = t->callback;
    auto* req = t->handle;
    end(t, "failed", t->info ? t->info->status : 0);
    if (tracing()) trace("on_failed", {{"request", id_of(req)}, {"code", code}, {"internal", internal}, {"message", message}});
    if (!req) return;
    auto err = std::make_shared<Cronet_Error>(Cronet_Error{code, internal, std::move(message)});
    auto info = t->info;
    post_later(t->executor, [cb, req, info, err] { cb->on_failed(cb, req, info.get(), err.get()); });
}

void HttpLoop::unpause(Transfer& t) {
    if (!t.easy) return;
    curl_easy_pause(t.easy, (t.write_paused ? CURLPAUSE_RECV : 0) | (t.upload_paused ? CURLPAUSE_SEND : 0));
}

void HttpLoop::start(const std::shared_ptr<Transfer>& t) {
    auto& f = faults();
    if (f.resolve_failure) {
        auto u = boost::urls::parse_uri(t->url);
        std::string host = u ? std::string(u->host()) : std::string();
        if (f.resolve_failure_host.empty() || f.resolve_failure_host == host) {
            fail(t, FERROK_ERROR_HOSTNAME_NOT_RESOLVED, -105, "name not resolved (injected)");
            return;
        }
    }
    CURL* e = nullptr;
    if (idle_easy_.empty()) {
        e = curl_easy_init();
    } else {
        e = idle_easy_.back();
        idle_easy_.pop_back();
    }
    t->easy = e;
    t->info.reset();
    t->pending.clear();
    t->write_paused = false;
    t->complete = false;
    t->result = CURLE_OK;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // The engine speaks HTTP only: a URL of another scheme (file, gopher, dict, ...), also one a
    // server redirects to, must not make libcurl read files or talk other protocols to any port.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    // A proxy's answer to CONNECT is not the response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpLoop::open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpLoop::close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

    bool http2 = true;
    std::string user_agent;
    std::string engine_proxy;
    {
        std::lock_guard lock(engine_.state.m);
        http2 = engine_.state.params.enable_http2;
        user_agent = engine_.state.params.user_agent;
        engine_proxy = engine_.state.proxy;
    }
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());

    const auto& p = t->params;
    const std::string method = p.method.empty() ? "GET" : p.method;
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || t->provider) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (t->provider) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, t.get());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->upload_length));
        if (method == "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    }

    // Headers: the engine's own instructions are read here and never sent.
    t->bypass_decompression = false;
    std::string per_request_proxy;
    curl_slist* list = nullptr;
    std::string lname, line;  // reused for every header
    for (const auto& h : p.headers) {
        lname.assign(h.name);
        for (auto& c : lname) c = ascii_lower(c);
        if (lname == "x-pylox-bypass-decompression") t->bypass_decompression = h.value == "1";
        if (lname == "x-plexsec-proxy-location") {
            // "http://H:P;https=H:P"
            per_request_proxy = h.value.substr(0, h.value.find(';'));
        }
        if (engine_private_header(lname)) continue;
        line.assign(h.name).append(": ").append(h.value);
        list = curl_slist_append(list, line.c_str());
    }
    // Only an upload would make libcurl ask the server to continue first.
    if (t->provider) list = curl_slist_append(list, "Expect:");
    t->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    if (t->bypass_decompression) {
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    } else {
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    }

    // Proxy: bypass flag, then the request's own choice, then the engine's configuration, else the
    // system's (libcurl reads the proxy environment variables).
    const bool https = t->url.starts_with("https:");
    if (p.load_flags && (*p.load_flags & FERROK_LOAD_BYPASS_PROXY)) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else if (!per_request_proxy.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXY, per_request_proxy.c_str());
    } else if (!engine_proxy.empty()) {
        auto [proxy, bypass] = engine_proxy_for(engine_proxy, https);
        if (!proxy.empty()) {
            curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
            if (!bypass.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, bypass.c_str());
        }
    }
    if (p.credentials && !p.credentials->username.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, p.credentials->username.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, p.credentials->password.c_str());
    }
    if (p.connect_timeout > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(p.connect_timeout));
    if (p.request_timeout > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(p.request_timeout));
    if (p.read_timeout > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((p.read_timeout + 999) / 1000));
    }
    curl_multi_add_handle(multi_, e);
    attached_.push_back(t);
}

void HttpLoop::finished(const std::shared_ptr<Transfer>& t, CURLcode result) {
    long os_errno = 0;
    if (t->easy) curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
    std::string message = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(result));
    detach(*t);
    t->complete = true;
    t->result = result;
    t->os_errno = os_errno;
    t->error_message = message;
    switch (t->phase) {
    case Phase::done:
    case Phase::awaiting_redirect:  // the redirect head is out; the caller follows or cancels
        return;
    case Phase::created:
    case Phase::started:
        if (t->upload_error) {
            fail(t, FERROK_ERROR_CALLBACK, -2, *t->upload_error);
        } else if (result != CURLE_OK) {
            auto [code, internal] = map_curl_error(result, os_errno);
            fail(t, code, internal, message);
        } else {
            fail(t, FERROK_ERROR_CONNECTION_CLOSED, -324, "empty response");
        }
        return;
    case Phase::head_delivered:
        // An error is delivered once the bytes already received have been read.
        service(t);
        return;
    }
}

void HttpLoop::service(const std::shared_ptr<Transfer>& t) {
    if (t->phase == Phase::done) return;
    if (!t->handle) {
        // The caller destroyed the request before its end: stop quietly.
        end(t, "abandoned", 0);
        return;
    }
    if (t->cancel_requested) {
        auto* cb = t->callback;
        auto* req = t->handle;
        end(t, "canceled", t->info ? t->info->status : 0);
        if (tracing()) trace("on_canceled", {{"request", id_of(req)}});
        auto info = t->info;
        post_later(t->executor, [cb, req, info] { cb->on_canceled(cb, req, info.get()); });
        return;
    }
    // An upload that fails after the whole response arrived changes nothing.
    if (t->upload_error && !t->complete) {
        fail(t, FERROK_ERROR_CALLBACK, -2, *t->upload_error);
        return;
    }
    if (t->phase == Phase::started && t->rewinding) return;
    if (t->phase == Phase::started && !t->easy && !t->complete) {
        start(t);
        return;
    }
    if (t->phase == Phase::awaiting_redirect && t->follow_requested) {
        t->follow_requested = false;
        const int s = t->info ? t->info->status : 0;
        const bool keeps_body = s == 307 || s == 308 || ((s == 301 || s == 302) && t->params.method != "POST");
        if (s == 303 && t->params.method != "HEAD") t->params.method = "GET";
        if ((s == 301 || s == 302) && t->params.method == "POST") t->params.method = "GET";
        detach(*t);
        if (t->original_url.empty()) t->original_url = std::move(t->url);
        t->url = t->location;
        ++t->redirects;
        t->phase = Phase::started;
        t->complete = false;
        if (t->provider && keeps_body) {
            // The body is needed again: ask the provider to rewind.
            t->rewinding = true;
            auto* provider = t->provider;
            auto* sink = t->sink;
            post_later(t->executor, [provider, sink] { provider->rewind(provider, sink); });
            return;
        }
        if (t->provider && !keeps_body) {
            t->upload_final = true;
            t->upload_pending.clear();
        }
        start(t);
        return;
    }
    if (t->upload_paused && (!t->upload_pending.empty() || t->upload_final) && t->easy) {
        t->upload_paused = false;
        unpause(*t);
    }
    if (t->phase != Phase::head_delivered) return;
    if (t->read_buffer) {
        if (!t->pending.empty() && !t->read_buffer->data.empty()) {
            auto* buffer = t->read_buffer;
            const std::size_t k = std::min<std::size_t>(buffer->data.size(), t->pending.size());
            {
                std::memcpy(buffer->data.data(), t->pending.data(), k);
                t->pending.erase(0, k);
                t->read_buffer = nullptr;
                auto* cb = t->callback;
                auto* req = t->handle;
                auto info = t->info;
                post_later(t->executor,
                           [cb, req, info, buffer, k] { cb->on_read(cb, req, info.get(), buffer, k); });
            }
        } else if (t->complete) {
            t->read_buffer = nullptr;
            if (t->result == CURLE_OK) {
                auto* cb = t->callback;
                auto* req = t->handle;
                auto info = t->info;
                end(t, "succeeded", info ? info->status : 0);
                if (tracing()) trace("on_succeeded", {{"request", id_of(req)}});
                post_later(t->executor, [cb, req, info] { cb->on_succeeded(cb, req, info.get()); });
            } else {
                auto [code, internal] = map_curl_error(t->result, t->os_errno);
                fail(t, code, internal, t->error_message);
            }
            return;
        }
    }
    if (t->write_paused && t->pending.size() < kPendingCap && t->easy) {
        t->write_paused = false;
        unpause(*t);
    }
}

}  // namespace ferrok

using ferrok::id_of;
using ferrok::Phase;
using ferrok::text;
using ferrok::trace;
using ferrok::tracing;

extern "C" {

Cronet_UrlRequestParams* Cronet_UrlRequestParams_Create(void) { return new Cronet_UrlRequestParams; }
void Cronet_UrlRequestParams_Destroy(Cronet_UrlRequestParams* self) { delete self; }
void Cronet_UrlRequestParams_http_method_set(Cronet_UrlRequestParams* self, const char* method) {
    self->method = text(method);
}
void Cronet_UrlRequestParams_request_headers_add(Cronet_UrlRequestParams* self, Cronet_HttpHeader* header) {
    if (self->headers.capacity() == 0) self->headers.reserve(8);
    self->headers.push_back({header->name, header->value});
}
void Cronet_UrlRequestParams_upload_data_provider_set(Cronet_UrlRequestParams* self,
                                                      Cronet_UploadDataProvider* provider) {
    self->provider = provider;
}
void Cronet_UrlRequestParams_load_flags_set(Cronet_UrlRequestParams* self, int32_t flags) { self->load_flags = flags; }
void Cronet_UrlRequestParams_auth_credentials_set(Cronet_UrlRequestParams* self, Cronet_AuthCredentials* credentials) {
    if (credentials) self->credentials = *credentials;
}
void Cronet_UrlRequestParams_connect_timeout_set(Cronet_UrlRequestParams* self, int32_t ms) {
    self->connect_timeout = ms;
}
void Cronet_UrlRequestParams_read_timeout_set(Cronet_UrlRequestParams* self, int32_t ms) { self->read_timeout = ms; }
void Cronet_UrlRequestParams_write_timeout_set(Cronet_UrlRequestParams* self, int32_t ms) {
    self->write_timeout = ms;
}
void Cronet_UrlRequestParams_request_timeout_set(Cronet_UrlRequestParams* self, int32_t ms) {
    self->request_timeout = ms;
}

Cronet_UrlRequestCallback* Cronet_UrlRequestCallback_CreateWith(
    Cronet_UrlRequestCallback_OnRedirectReceivedFunc on_redirect_received,
    Cronet_UrlRequestCallback_OnResponseStartedFunc on_response_started,
    Cronet_UrlRequestCallback_OnReadCompletedFunc on_read_completed,
    Cronet_UrlRequestCallback_OnSucceededFunc on_succeeded, Cronet_UrlRequestCallback_OnFailedFunc on_failed,
    Cronet_UrlRequestCallback_OnCanceledFunc on_canceled) {
    return new Cronet_UrlRequestCallback{on_redirect_received, on_response_started, on_read_completed,
                                         on_succeeded,         on_failed,           on_canceled};
}
void Cronet_UrlRequestCallback_Destroy(Cronet_UrlRequestCallback* self) { delete self; }
void Cronet_UrlRequestCallback_SetClientContext(Cronet_UrlRequestCallback* self, Cronet_ClientContext context) {
    self->context = context;
}
Cronet_ClientContext Cronet_UrlRequestCallback_GetClientContext(Cronet_UrlRequestCallback* self) {
    return self->context;
}

Cronet_UrlRequest* Cronet_UrlRequest_Create(void) {
    auto* r = new Cronet_UrlRequest;
    r->t = std::make_shared<ferrok::Transfer>();
    r->t->handle = r;
    return r;
}

void Cronet_UrlRequest_Destroy(Cronet_UrlRequest* self) {
    if (!self) return;
    auto t = self->t;
    if (t->loop) {
        t->loop->act([&] {
            t->handle = nullptr;
            if (t->phase != Phase::created && t->phase != Phase::done) t->loop->mark(t);
        });
    }
    if (tracing()) trace("Cronet_UrlRequest_Destroy", {{"request", id_of(self)}});
    delete self;
}

Cronet_RESULT Cronet_UrlRequest_InitWithParams(Cronet_UrlRequest* self, Cronet_Engine* engine, const char* url,
                                               Cronet_UrlRequestParams* params, Cronet_UrlRequestCallback* callback,
                                               Cronet_Executor* executor) {
    auto& t = *self->t;
    Cronet_RESULT rc = FERROK_RESULT_SUCCESS;
    {
        std::lock_guard lock(engine->state.m);
        if (!engine->state.started || !engine->state.http) rc = FERROK_RESULT_ILLEGAL_STATE;
        else t.loop = engine->state.http;
    }
    if (rc == 0 && (!url || !params || !callback || !executor || t.engine)) rc = FERROK_RESULT_ILLEGAL_STATE;
    if (rc == 0 && !boost::urls::parse_uri(url)) rc = -300;  // invalid URL
    if (tracing()) {
        boost::json::array headers;
        if (params)
            for (const auto& h : params->headers) headers.push_back(boost::json::array{h.name, h.value});
        trace("Cronet_UrlRequest_InitWithParams",
          {{"request", id_of(self)},
           {"url", text(url)},
           {"method", params ? params->method : std::string()},
           {"headers", std::move(headers)},
           {"load_flags", params && params->load_flags ? boost::json::value(*params->load_flags) : nullptr},
           {"upload", params && params->provider != nullptr},
           {"credentials", params && params->credentials ? boost::json::value(params->credentials->username) : nullptr},
           {"connect_timeout", params ? params->connect_timeout : 0},
           {"read_timeout", params ? params->read_timeout : 0},
           {"write_timeout", params ? params->write_timeout : 0},
           {"request_timeout", params ? params->request_timeout : 0},
           {"result", rc}});
    }
    if (rc != 0) {
        t.loop = nullptr;
        return rc;
    }
    t.engine = &engine->state;
    t.url = url;  // the original URL is kept aside only when a redirect replaces it
    t.params = *params;
    t.callback = callback;
    t.executor = executor;
    t.provider = params->provider;
    if (t.provider) {
        // Only an upload reads into the buffer.
        t.upload_buffer.data.assign(ferrok::kUploadBufferSize, 0);
        t.provider->transfer = self->t;
        t.sink = new Cronet_UploadDataSink{&t};
    }
    return FERROK_RESULT_SUCCESS;
}

Cronet_RESULT Cronet_UrlRequest_Start(Cronet_UrlRequest* self) {
    auto t = self->t;
    if (!t->loop) return FERROK_RESULT_ILLEGAL_STATE;
    if (t->provider) {
        // Asked once, before the first byte goes out.
        t->upload_length = t->provider->get_length(t->provider);
    }
    Cronet_RESULT rc = FERROK_RESULT_SUCCESS;
    // The request goes out from this thread.
    t->loop->act([&] {
        if (t->phase != Phase::created) {
            rc = FERROK_RESULT_ILLEGAL_STATE;
            return;
        }
        t->phase = Phase::started;
        t->started_at = std::chrono::steady_clock::now();
        if (tracing()) trace("Cronet_UrlRequest_Start", {{"request", id_of(self)}, {"url", t->url}});
        t->loop->mark(t);
    });
    return rc;
}

Cronet_RESULT Cronet_UrlRequest_FollowRedirect(Cronet_UrlRequest* self) {
    auto t = self->t;
    if (!t->loop) return FERROK_RESULT_ILLEGAL_STATE;
    Cronet_RESULT rc = FERROK_RESULT_SUCCESS;
    t->loop->act([&] {
        if (t->phase != Phase::awaiting_redirect) {
            rc = FERROK_RESULT_ILLEGAL_STATE;
            return;
        }
        t->follow_requested = true;
        if (tracing()) trace("Cronet_UrlRequest_FollowRedirect", {{"request", id_of(self)}});
        t->loop->mark(t);
    });
    return rc;
}

Cronet_RESULT Cronet_UrlRequest_Read(Cronet_UrlRequest* self, Cronet_Buffer* buffer) {
    auto t = self->t;
    if (!t->loop || !buffer) return FERROK_RESULT_ILLEGAL_STATE;
    Cronet_RESULT rc = FERROK_RESULT_SUCCESS;
    // Served from what was received already when there is some.
    t->loop->act([&] {
        if (t->phase != Phase::head_delivered || t->read_buffer) {
            rc = FERROK_RESULT_ILLEGAL_STATE;
            return;
        }
        t->read_buffer = buffer;
        t->loop->mark(t);
    });
    return rc;
}

void Cronet_UrlRequest_Cancel(Cronet_UrlRequest* self) {
    auto t = self->t;
    if (!t->loop) return;
    t->loop->act([&] {
        if (t->phase == Phase::done || t->phase == Phase::created || t->cancel_requested) return;
        t->cancel_requested = true;
        if (tracing()) trace("Cronet_UrlRequest_Cancel", {{"request", id_of(self)}});
        t->loop->mark(t);
    });
}

const char* Cronet_UrlRequest_GetRequestLog(Cronet_UrlRequest* self) {
    auto t = self->t;
    if (!t->loop) return nullptr;
    std::lock_guard lock(t->loop->m);
    if (!t->ended) return nullptr;
    if (!t->request_log) {
        boost::json::object log;
        log["url"] = t->original_url.empty() ? t->url : t->original_url;
        log["final_url"] = t->url;
        log["method"] = t->params.method;
        log["outcome"] = t->ended->outcome;
        log["status"] = t->ended->status;
        log["redirects"] = t->redirects;
        log["duration_ms"] = t->ended->duration_ms;
        t->request_log = boost::json::serialize(log);
    }
    return t->request_log->c_str();
}

int32_t Cronet_UrlResponseInfo_http_status_code_get(const Cronet_UrlResponseInfo* self) { return self->status; }
const char* Cronet_UrlResponseInfo_negotiated_protocol_get(const Cronet_UrlResponseInfo* self) {
    return self->protocol.c_str();
}
uint32_t Cronet_UrlResponseInfo_all_headers_list_size(const Cronet_UrlResponseInfo* self) {
    return static_cast<uint32_t>(self->headers.size());
}
Cronet_HttpHeader* Cronet_UrlResponseInfo_all_headers_list_at(const Cronet_UrlResponseInfo* self, uint32_t index) {
    // The info is never const itself: the pointer is the header the list holds.
    return index < self->headers.size() ? const_cast<Cronet_HttpHeader*>(&self->headers[index]) : nullptr;
}

int32_t Cronet_Error_error_code_get(const Cronet_Error* self) { return self->code; }
int32_t Cronet_Error_internal_error_code_get(const Cronet_Error* self) { return self->internal; }
const char* Cronet_Error_message_get(const Cronet_Error* self) { return self->message.c_str(); }

Cronet_UploadDataProvider* Cronet_UploadDataProvider_CreateWith(Cronet_UploadDataProvider_GetLengthFunc get_length,
                                                                Cronet_UploadDataProvider_ReadFunc read,
                                                                Cronet_UploadDataProvider_RewindFunc rewind,
                                                                Cronet_UploadDataProvider_CloseFunc close) {
    return new Cronet_UploadDataProvider{get_length, read, rewind, close, nullptr, nullptr};
}

void Cronet_UploadDataProvider_Destroy(Cronet_UploadDataProvider* self) {
    if (!self) return;
    if (auto t = self->transfer) {
        if (t->loop) {
            std::lock_guard lock(t->loop->m);
            t->provider = nullptr;
        } else {
            t->provider = nullptr;
        }
        self->transfer.reset();
    }
    delete self;
}
void Cronet_UploadDataProvider_SetClientContext(Cronet_UploadDataProvider* self, Cronet_ClientContext context) {
    self->context = context;
}
Cronet_ClientContext Cronet_UploadDataProvider_GetClientContext(Cronet_UploadDataProvider* self) {
    return self->context;
}

void Cronet_UploadDataSink_OnReadSucceeded(Cronet_UploadDataSink* self, uint64_t bytes_read, bool final_chunk) {
    auto t = self->t->shared_from_this();
    Cronet_Executor* executor = t->executor;
    // Closed after letting go of the loop's mutex: an executor may run the close at once.
    Cronet_UploadDataProvider* to_close = nullptr;
    t->loop->act([&] {
        t->read_in_flight = false;
        const auto n = std::min<uint64_t>(bytes_read, t->upload_buffer.data.size());
        t->upload_pending.append(reinterpret_cast<const char*>(t->upload_buffer.data.data()), n);
        if (final_chunk) t->upload_final = true;
        if (t->phase == Phase::done) {
            if (t->provider && !t->provider_closed) {
                t->provider_closed = true;
                to_close = t->provider;
            }
        } else {
            t->loop->mark(t);
        }
    });
    if (to_close) ferrok::post(executor, [to_close] { to_close->close(to_close); });
}

void Cronet_UploadDataSink_OnReadError(Cronet_UploadDataSink* self, const char* error_message) {
    auto t = self->t->shared_from_this();
    Cronet_Executor* executor = t->executor;
    // Closed after letting go of the loop's mutex: an executor may run the close at once.
    Cronet_UploadDataProvider* to_close = nullptr;
    t->loop->act([&] {
        t->read_in_flight = false;
        t->upload_error = text(error_message);
        if (tracing()) trace("Cronet_UploadDataSink_OnReadError", {{"message", text(error_message)}});
        if (t->phase == Phase::done) {
            if (t->provider && !t->provider_closed) {
                t->provider_closed = true;
                to_close = t->provider;
            }
        } else {
            t->loop->mark(t);
        }
    });
    if (to_close) ferrok::post(executor, [to_close] { to_close->close(to_close); });
}

void Cronet_UploadDataSink_OnRewindSucceeded(Cronet_UploadDataSink* self) {
    auto t = self->t->shared_from_this();
    t->loop->act([&] {
        t->rewinding = false;
        t->upload_pending.clear();
        t->upload_final = false;
        t->loop->mark(t);
    });
}

void Cronet_UploadDataSink_OnRewindError(Cronet_UploadDataSink* self, const char* error_message) {
    auto t = self->t->shared_from_this();
    t->loop->act([&] {
        t->rewinding = false;
        t->upload_error = text(error_message);
        t->loop->mark(t);
    });
}

void Ferrok_Engine_OnSocket(Cronet_Engine* self, int fd, int events) {
    ferrok::HttpLoop* loop = nullptr;
    {
        std::lock_guard lock(self->state.m);
        loop = self->state.http;
    }
    if (loop) loop->on_socket(fd, events);
}

void Ferrok_Engine_OnTimer(Cronet_Engine* self) {
    ferrok::HttpLoop* loop = nullptr;
    {
        std::lock_guard lock(self->state.m);
        loop = self->state.http;
    }
    if (loop) loop->on_timer();
}

}  // extern "C"
