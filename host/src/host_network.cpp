#include "host_network.hpp"

#include "notes.hpp"

#include <zuka_net/zuka_net.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvo::host {
namespace {

std::atomic<const BP_ZukaNetTable*> library = nullptr;

// libzuka_net reports a cancelled fetch with code 0; the library must not read it as success.
constexpr std::int32_t aborted_code = -3;

bool start_library() {
    static const bool ok = [] {
        ZukaNetInitConfig c{};
        c.pylox_params.domain_httpdns = "httpdns.invalid";
        c.pylox_params.domain_netlog = "netlog.invalid";
        c.pylox_params.app_id = "corvo-host";
        c.pylox_params.device_id = "corvo-host";
        c.pylox_params.gorv_host_first = "";
        c.storage_path = "/tmp";
        c.user_agent = "corvo-host";
        char* e = ZukaNet_init(nullptr, &c);
        if (e) note("libzuka_net did not start: {}", e);
        const bool started = e == nullptr;
        ZukaNet_Error_free(e);
        return started;
    }();
    return ok;
}

template <typename F>
void net_guarded(const char* slot, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        try {
            note("{} failed: {}", slot, e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

// One fetch in flight: copies of what the library handed over, and its token.
struct Fetch {
    std::string id, method, url, body;
    std::vector<std::string> texts;
    std::vector<ZukaNetHeader> headers;
    std::size_t body_sent = 0;
    ZukaNetCancellationToken* token = nullptr;
    ~Fetch() {
        if (token) ZukaNet_CancellationToken_destroy(token);
    }
};

struct Fetches {
    std::mutex m;
    std::unordered_map<std::string, std::shared_ptr<Fetch>> live;
};
Fetches& fetches() {
    static auto* f = new Fetches();
    return *f;
}

void forget(const std::string& id) {
    std::shared_ptr<Fetch> gone;
    std::lock_guard lock(fetches().m);
    auto it = fetches().live.find(id);
    if (it == fetches().live.end()) return;
    gone = std::move(it->second);
    fetches().live.erase(it);
}

void read_body(void* ud, uint8_t* buffer, uint32_t capacity, ZukaNetReqBodyNotifier* notifier) {
    auto* f = static_cast<Fetch*>(ud);
    const std::size_t n = std::min<std::size_t>(capacity, f->body.size() - f->body_sent);
    std::copy_n(f->body.data() + f->body_sent, n, buffer);
    f->body_sent += n;
    ZukaNet_Error_free(ZukaNet_ReqBodyNotifier_read_done(notifier, 1, static_cast<uint32_t>(n), nullptr));
}

void on_head(void* ud, const ZukaNetResponseHead* head) {
    auto* f = static_cast<Fetch*>(ud);
    std::vector<HostHeaderPair> pairs;
    for (int32_t i = 0; i < head->header_count; ++i) pairs.push_back({head->headers[i].name, head->headers[i].value});
    library.load()->on_response_started(f->id.c_str(), head->status_code, "", pairs.empty() ? nullptr : pairs.data(),
                                        pairs.size());
}

void on_data(void* ud, const uint8_t* data, uint32_t length) {
    library.load()->on_data_received(static_cast<Fetch*>(ud)->id.c_str(), data, length);
}

void on_complete(void* ud, const ZukaNetFetchResult* result) {
    auto* f = static_cast<Fetch*>(ud);
    const std::string id = f->id;
    const std::int32_t code = result->canceled && result->error_code == 0 ? aborted_code : result->error_code;
    library.load()->on_complete(id.c_str(), code);
    forget(id);  // may free `f`
}

void fetch(const HostFetchRequest* r) {
    net_guarded("Fetch", [&] {
        auto f = std::make_shared<Fetch>();
        f->id = r->request_id;
        f->method = r->method;
        f->url = r->url;
        if (r->body) f->body.assign(reinterpret_cast<const char*>(r->body), r->body_len);
        f->texts.reserve(r->headers_count * 2);
        for (uint64_t i = 0; i < r->headers_count; ++i) {
            f->texts.emplace_back(r->headers[i].name);
            f->texts.emplace_back(r->headers[i].value);
        }
        for (std::size_t i = 0; i + 1 < f->texts.size(); i += 2)
            f->headers.push_back(ZukaNetHeader{f->texts[i].c_str(), f->texts[i + 1].c_str()});
        if (!start_library()) {
            library.load()->on_complete(f->id.c_str(), aborted_code);
            return;
        }
        f->token = ZukaNet_CancellationToken_create();
        {
            std::lock_guard lock(fetches().m);
            fetches().live[f->id] = f;
        }
        ZukaNetFetchRequest z{};
        z.method = f->method.c_str();
        z.url = f->url.c_str();
        z.headers = f->headers.empty() ? nullptr : f->headers.data();
        z.header_count = static_cast<uint32_t>(f->headers.size());
        z.body_size = static_cast<int32_t>(f->body.size());
        z.request_body = f->body.empty() ? nullptr : read_body;
        z.on_response = on_head;
        z.on_data = on_data;
        z.on_complete = on_complete;
        z.user_data = f.get();
        z.cancellation_token = f->token;
        z.follow_redirect = 1;
        if (char* e = ZukaNet_fetch(&z)) {
            note("ZukaNet_fetch refused {}: {}", f->id, e);
            ZukaNet_Error_free(e);
            const std::string id = f->id;
            forget(id);
            library.load()->on_complete(id.c_str(), aborted_code);
        }
    });
}

void cancel_fetch(const char* id) {
    net_guarded("CancelFetch", [&] {
        std::shared_ptr<Fetch> f;
        {
            std::lock_guard lock(fetches().m);
            auto it = fetches().live.find(id);
            if (it != fetches().live.end()) f = it->second;
        }
        if (f) ZukaNet_CancellationToken_cancel(f->token);
    });
}

// ---- WebSocket ----

struct Ws {
    std::string id, url;
    std::vector<std::string> texts;
    std::vector<ZukaNetWsHeader> headers;
    ZukaNetWsParams params{};
    ZukaNetWsClient* client = nullptr;
};

struct Sockets {
    std::mutex m;
    std::unordered_map<std::string, std::unique_ptr<Ws>> live;
};
Sockets& sockets() {
    static auto* s = new Sockets();
    return *s;
}

void ws_push(void* ud, const uint8_t* data, uint32_t length) {
    library.load()->on_ws_message(static_cast<Ws*>(ud)->id.c_str(), data, length);
}
void ws_online(void* ud, int32_t state) { library.load()->on_ws_status_changed(static_cast<Ws*>(ud)->id.c_str(), state); }
void ws_log(void*, const char*) {}
void ws_traffic(void*, uint32_t, uint32_t) {}
int32_t ws_retry(void* ud, const char* reason) {
    // No reconnection: a failed attempt is the connection's error.
    if (reason) library.load()->on_error(static_cast<Ws*>(ud)->id.c_str(), reason);
    return 0;
}

ZukaNetWsClient* client_of(const char* id) {
    std::lock_guard lock(sockets().m);
    auto it = sockets().live.find(id);
    return it == sockets().live.end() ? nullptr : it->second->client;
}

void ws_connect(const HostWsConnectRequest* r) {
    net_guarded("WsConnect", [&] {
        auto ws = std::make_unique<Ws>();
        ws->id = r->ws_id;
        ws->url = r->url;
        for (uint32_t i = 0; i < r->headers_count; ++i) {
            ws->texts.emplace_back(r->headers[i].name);
            ws->texts.emplace_back(r->headers[i].value);
        }
        for (std::size_t i = 0; i + 1 < ws->texts.size(); i += 2)
            ws->headers.push_back(ZukaNetWsHeader{ws->texts[i].c_str(), ws->texts[i + 1].c_str()});
        if (!start_library()) {
            library.load()->on_error(ws->id.c_str(), "libzuka_net did not start");
            return;
        }
        ws->params.url = ws->url.c_str();
        ws->params.no_proxy = static_cast<uint32_t>(r->setting0);
        ws->params.timeout = static_cast<uint32_t>(r->timeout_ms);
        ws->params.shared_connection = static_cast<uint32_t>(r->setting2);
        ws->params.ignore_offline_state = static_cast<uint32_t>(r->setting3);
        ws->params.headers = ws->headers.empty() ? nullptr : ws->headers.data();
        ws->params.header_count = static_cast<uint32_t>(ws->headers.size());
        ZukaNetWsHandler handler{ws.get(), ws_push, ws_online, ws_log, ws_traffic, ws_retry};
        ws->client = ZukaNet_WsClient_create(&ws->params, &handler);
        if (!ws->client) {
            library.load()->on_error(ws->id.c_str(), "ZukaNet_WsClient_create failed");
            return;
        }
        std::lock_guard lock(sockets().m);
        sockets().live[ws->id] = std::move(ws);
    });
}

void ws_start(const char* id) {
    net_guarded("WsStart", [&] {
        if (auto* c = client_of(id))
            if (char* e = ZukaNet_WsClient_launch(c)) {
                library.load()->on_error(id, e);
                ZukaNet_Error_free(e);
            }
    });
}

void ws_send(const char* id, const char* message, uint64_t len) {
    net_guarded("WsSend", [&] {
        if (auto* c = client_of(id))
            if (char* e = ZukaNet_WsClient_send(c, reinterpret_cast<const uint8_t*>(message), static_cast<uint32_t>(len))) {
                library.load()->on_error(id, e);
                ZukaNet_Error_free(e);
            }
    });
}

void ws_close(const char* id) {
    net_guarded("WsClose", [&] {
        if (auto* c = client_of(id)) ZukaNet_Error_free(ZukaNet_WsClient_close(c));
    });
}

void ws_release(const char* id) {
    net_guarded("WsRelease", [&] {
        std::unique_ptr<Ws> gone;
        {
            std::lock_guard lock(sockets().m);
            auto it = sockets().live.find(id);
            if (it == sockets().live.end()) return;
            gone = std::move(it->second);
            sockets().live.erase(it);
        }
        ZukaNet_WsClient_destroy(gone->client);
    });
}

const BB_ZukaNetServerTable table{fetch, cancel_fetch, ws_connect, ws_start, ws_send, ws_close, ws_release};

}  // namespace

const BB_ZukaNetServerTable* host_network_table(const BP_ZukaNetTable* callbacks) {
    if (!callbacks) return nullptr;
    library = callbacks;
    return &table;
}

}  // namespace corvo::host
