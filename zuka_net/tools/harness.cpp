// zuka_net_harness: drives libzuka_net through its C interface. It reads one JSON command per line
// on standard input, runs them in order and prints every callback and every command's result as a
// JSON line on standard output. Used by the end-to-end tests against local servers.
//
// Commands ("op"): init, init_null, set_proxy, fetch, wait, wait_response, wait_blocked, token_create, cancel,
// token_destroy, sleep, trigger_get_domains, add_store_region_listener, update_store_region,
// add_event_listener, ws_create, ws_launch, ws_send, ws_close, ws_destroy, ws_is_online, wait_ws,
// ws_null_handle, exit.
#include "zuka_net/zuka_net.h"

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

std::mutex g_out;
std::mutex g_state;
std::condition_variable g_cv;

void emit(const json::object& o) {
    std::lock_guard lock(g_out);
    std::cout << json::serialize(o) << std::endl;
}

json::value text_or_null(const char* s) { return s ? json::value(json::string(s)) : json::value(nullptr); }

std::string str(const json::object& o, const char* k, const std::string& d = "") {
    return o.contains(k) && o.at(k).is_string() ? std::string(o.at(k).as_string()) : d;
}
std::int64_t num(const json::object& o, const char* k, std::int64_t d = 0) {
    return o.contains(k) && o.at(k).is_number() ? o.at(k).to_number<std::int64_t>() : d;
}
bool flag(const json::object& o, const char* k, bool d = false) {
    return o.contains(k) && o.at(k).is_bool() ? o.at(k).as_bool() : d;
}

void result(const std::string& op, char* err, json::object extra = {}) {
    json::object o{{"op", op}, {"result", text_or_null(err)}};
    for (auto& kv : extra) o[kv.key()] = kv.value();
    emit(o);
    ZukaNet_Error_free(err);
}

// Scheduled answers to body reads, for bodies that arrive slowly.
struct Scheduler {
    std::mutex m;
    std::condition_variable cv;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs;
    bool stop = false;
    std::thread thread{[this] {
        std::unique_lock lock(m);
        while (!stop) {
            if (jobs.empty()) {
                cv.wait(lock);
                continue;
            }
            auto it = jobs.begin();
            if (cv.wait_until(lock, it->first) == std::cv_status::timeout || std::chrono::steady_clock::now() >= it->first) {
                auto job = std::move(it->second);
                jobs.erase(it);
                lock.unlock();
                job();
                lock.lock();
            }
        }
    }};
    void at(std::chrono::milliseconds d, std::function<void()> f) {
        std::lock_guard lock(m);
        jobs.emplace(std::chrono::steady_clock::now() + d, std::move(f));
        cv.notify_all();
    }
    ~Scheduler() {
        {
            std::lock_guard lock(m);
            stop = true;
        }
        cv.notify_all();
        thread.join();
    }
};
Scheduler* g_sched;

struct Fetch {
    std::string id;
    std::deque<std::string> chunks;
    int delay_ms = 0;
    bool responded = false;
    bool completed = false;
    // "response" or "complete": that callback waits (at most 10 s) until the fetch `wait_for` completes.
    std::string wait_in;
    std::string wait_for;
    bool blocking = false;
    // "response", "data" or "complete": that callback cancels the fetch's token (the data one at its
    // first call; the complete one before any wait of `wait_in`).
    std::string cancel_in;
    ZukaNetCancellationToken* token = nullptr;
    std::vector<std::string> header_store;
    std::vector<ZukaNetHeader> headers;
};
std::map<std::string, std::unique_ptr<Fetch>> g_fetches;
std::map<std::string, ZukaNetCancellationToken*> g_tokens;

bool wait_for(const std::function<bool()>& pred, std::int64_t ms);

void cancel_in(Fetch* f, const std::string& callback) {
    if (f->cancel_in != callback || !f->token) return;
    f->cancel_in.clear();
    ZukaNet_CancellationToken_cancel(f->token);
}

// A callback that waits for another request, as a host may do.
void block_in(Fetch* f, const std::string& callback) {
    if (f->wait_in != callback) return;
    {
        std::lock_guard lock(g_state);
        f->blocking = true;
        g_cv.notify_all();
    }
    const bool ok = wait_for(
        [&] {
            auto it = g_fetches.find(f->wait_for);
            return it != g_fetches.end() && it->second->completed;
        },
        10000);
    emit({{"cb", "waited"}, {"id", f->id}, {"in", callback}, {"ok", ok}});
}

void on_read(void* ud, uint8_t* buffer, uint32_t cap, ZukaNetReqBodyNotifier* notifier) {
    auto* f = static_cast<Fetch*>(ud);
    std::string chunk;
    {
        std::lock_guard lock(g_state);
        if (!f->chunks.empty()) {
            chunk = std::move(f->chunks.front());
            f->chunks.pop_front();
        }
    }
    emit({{"cb", "read"}, {"id", f->id}, {"capacity", cap}, {"len", chunk.size()}});
    auto answer = [buffer, notifier, chunk] {
        if (chunk == "<error>") {
            ZukaNet_Error_free(ZukaNet_ReqBodyNotifier_read_done(notifier, 0, 0, "host body failed"));
            return;
        }
        std::memcpy(buffer, chunk.data(), chunk.size());
        char* e = ZukaNet_ReqBodyNotifier_read_done(notifier, 1, static_cast<uint32_t>(chunk.size()), nullptr);
        if (e) emit({{"cb", "read_done_error"}, {"error", e}});
        ZukaNet_Error_free(e);
    };
    if (f->delay_ms > 0) g_sched->at(std::chrono::milliseconds(f->delay_ms), answer);
    else answer();
}

void on_response(void* ud, const ZukaNetResponseHead* head) {
    auto* f = static_cast<Fetch*>(ud);
    json::array hs;
    for (int i = 0; i < head->header_count; ++i) hs.push_back(json::array{head->headers[i].name, head->headers[i].value});
    emit({{"cb", "response"}, {"id", f->id}, {"status", head->status_code}, {"headers", hs}, {"protocol", head->protocol}});
    {
        std::lock_guard lock(g_state);
        f->responded = true;
        g_cv.notify_all();
    }
    block_in(f, "response");
    cancel_in(f, "response");
}

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Text as is, other bytes as hex.
void put_bytes(json::object& o, const std::string& bytes) {
    if (valid_utf8(bytes)) {
        o["text"] = bytes;
        return;
    }
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    o["hex"] = hex;
}

void on_data(void* ud, const uint8_t* data, uint32_t len) {
    auto* f = static_cast<Fetch*>(ud);
    json::object o{{"cb", "data"}, {"id", f->id}, {"len", len}};
    put_bytes(o, std::string(reinterpret_cast<const char*>(data), len));
    emit(o);
    cancel_in(f, "data");
}

void on_complete(void* ud, const ZukaNetFetchResult* r) {
    auto* f = static_cast<Fetch*>(ud);
    emit({{"cb", "complete"},
          {"id", f->id},
          {"canceled", r->canceled},
          {"error_code", r->error_code},
          {"error_message", text_or_null(r->error_message)}});
    cancel_in(f, "complete");
    block_in(f, "complete");
    std::lock_guard lock(g_state);
    f->completed = true;
    g_cv.notify_all();
}

void logger(const char* level, const char* message) { emit({{"cb", "log"}, {"level", level}, {"message", message}}); }
void logger2(const char* level, const char* message) {
    emit({{"cb", "log2"}, {"level", level}, {"message", message}});
}
void report(const char* url, int32_t code, const char* log) {
    emit({{"cb", "report"}, {"url", url}, {"code", code}, {"log", log}});
}
std::string g_limit_reason;
uint8_t network_limit(uint8_t* buffer) {
    std::lock_guard lock(g_state);
    const auto n = std::min<std::size_t>(g_limit_reason.size(), 255);
    std::memcpy(buffer, g_limit_reason.data(), n);
    return static_cast<uint8_t>(n);
}
void store_region(const char* a, const char* b) { emit({{"cb", "store_region"}, {"first", a}, {"second", b}}); }
void event_listener(const char* a, const char* b) { emit({{"cb", "event"}, {"name", a}, {"content", b}}); }

// WebSocket clients.
struct Ws {
    std::string name;
    ZukaNetWsClient* client = nullptr;
    std::deque<int> retry_answers;  // the answers of retry_until, in order; 0 when used up
    std::map<std::string, int> counts;
    bool send_from_push = false;
};
std::map<std::string, std::unique_ptr<Ws>> g_ws;

void count(Ws* w, const std::string& event) {
    std::lock_guard lock(g_state);
    ++w->counts[event];
    g_cv.notify_all();
}

void ws_push(void* ud, const uint8_t* data, uint32_t len) {
    auto* w = static_cast<Ws*>(ud);
    emit({{"cb", "ws_push"}, {"name", w->name}, {"text", std::string(reinterpret_cast<const char*>(data), len)}});
    if (w->send_from_push) {
        char* e = ZukaNet_WsClient_send(w->client, reinterpret_cast<const uint8_t*>("from-callback"), 13);
        emit({{"cb", "ws_send_from_push"}, {"name", w->name}, {"result", text_or_null(e)}});
        ZukaNet_Error_free(e);
    }
    count(w, "push");
}
void ws_online(void* ud, int32_t state) {
    auto* w = static_cast<Ws*>(ud);
    emit({{"cb", "ws_online"}, {"name", w->name}, {"state", state}});
    count(w, state == 0 ? "online" : "offline");
}
void ws_log(void* ud, const char* text) {
    auto* w = static_cast<Ws*>(ud);
    emit({{"cb", "ws_log"}, {"name", w->name}, {"text", text}});
    count(w, "log");
}
void ws_traffic(void* ud, uint32_t sent, uint32_t received) {
    auto* w = static_cast<Ws*>(ud);
    emit({{"cb", "ws_traffic"}, {"name", w->name}, {"sent", sent}, {"received", received}});
    count(w, "traffic");
}
int32_t ws_retry(void* ud, const char* reason) {
    auto* w = static_cast<Ws*>(ud);
    int answer = 0;
    {
        std::lock_guard lock(g_state);
        if (!w->retry_answers.empty()) {
            answer = w->retry_answers.front();
            w->retry_answers.pop_front();
        }
    }
    emit({{"cb", "ws_retry"}, {"name", w->name}, {"reason", text_or_null(reason)}, {"answer", answer}});
    count(w, "retry");
    return answer;
}

bool wait_for(const std::function<bool()>& pred, std::int64_t ms) {
    std::unique_lock lock(g_state);
    return g_cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

struct InitStorage {
    std::vector<std::string> texts;
    std::vector<ZukaNetPyloxPair> pairs;
};

const char* field(const json::object& o, const char* k, const char* d, InitStorage& st) {
    if (!o.contains(k)) return d;
    if (o.at(k).is_null()) return nullptr;
    st.texts.emplace_back(o.at(k).as_string().c_str());
    return st.texts.back().c_str();
}

void fill_pylox(const json::object& c, ZukaNetPyloxParams& p, InitStorage& st) {
    st.texts.reserve(64);
    p.domain_httpdns = field(c, "domain_httpdns", "httpdns.test", st);
    p.domain_netlog = field(c, "domain_netlog", "netlog.test", st);
    p.domain_default_json = field(c, "domain_default_json", nullptr, st);
    p.app_id = field(c, "app_id", "1", st);
    p.device_id = field(c, "device_id", "dev", st);
    p.device_platform = field(c, "device_platform", nullptr, st);
    p.gorv_host_first = field(c, "gorv_host_first", "", st);
    p.gorv_host_second = field(c, "gorv_host_second", nullptr, st);
    p.gorv_host_third = field(c, "gorv_host_third", nullptr, st);
    p.domain_ovra = field(c, "domain_ovra", nullptr, st);
    p.is_main_process = flag(c, "is_main_process");
    p.bypass_proxy = flag(c, "bypass_proxy");
    p.is_drop_first_gorv = flag(c, "is_drop_first_gorv");
    if (c.contains("gorv_headers")) {
        for (const auto& h : c.at("gorv_headers").as_array()) {
            st.texts.emplace_back(h.as_array()[0].as_string().c_str());
            const char* n = st.texts.back().c_str();
            st.texts.emplace_back(h.as_array()[1].as_string().c_str());
            st.pairs.push_back({n, st.texts.back().c_str()});
        }
        p.gorv_headers = st.pairs.data();
        p.gorv_headers_count = static_cast<uint32_t>(st.pairs.size());
    }
    if (c.contains("gorv_headers_count")) p.gorv_headers_count = static_cast<uint32_t>(num(c, "gorv_headers_count"));
}

void run(const json::object& cmd) {
    const std::string op = str(cmd, "op");
    if (op == "init" || op == "init_null") {
        if (op == "init_null") {
            uint8_t out = 7;
            result(op, ZukaNet_init(&out, nullptr), {{"out_flag", out}});
            return;
        }
        const json::object c = cmd.contains("config") ? cmd.at("config").as_object() : json::object{};
        InitStorage st;
        ZukaNetInitConfig cfg{};
        fill_pylox(c, cfg.pylox_params, st);
        cfg.proxy = field(c, "proxy", nullptr, st);
        cfg.storage_path = field(c, "storage_path", "/tmp", st);
        cfg.user_agent = field(c, "user_agent", nullptr, st);
        cfg.enable_http2 = flag(c, "enable_http2", true);
        cfg.enable_opaque_data_store = flag(c, "enable_opaque_data_store");
        if (flag(c, "logger", true)) cfg.logger = str(c, "logger_name") == "second" ? &logger2 : &logger;
        if (flag(c, "report")) cfg.report_callback = &report;
        if (c.contains("network_limit")) {
            {
                std::lock_guard lock(g_state);
                g_limit_reason = str(c, "network_limit");
            }
            cfg.network_limit_callback = &network_limit;
        }
        cfg.inner_log_flags = static_cast<uint8_t>(num(c, "inner_log_flags"));
        uint8_t out = 7;
        const bool null_flag = flag(c, "null_out_flag");
        char* e = ZukaNet_init(null_flag ? nullptr : &out, &cfg);
        result(op, e, {{"out_flag", out}});
    } else if (op == "set_proxy") {
        result(op, ZukaNet_set_proxy(str(cmd, "json").c_str()));
    } else if (op == "trigger_get_domains") {
        InitStorage st;
        ZukaNetPyloxParams p{};
        fill_pylox(cmd.contains("params") ? cmd.at("params").as_object() : json::object{}, p, st);
        result(op, ZukaNet_trigger_get_domains(flag(cmd, "null") ? nullptr : &p));
    } else if (op == "add_store_region_listener") {
        ZukaNet_add_store_region_listener(&store_region);
        result(op, nullptr);
    } else if (op == "update_store_region") {
        std::vector<std::string> texts;
        std::vector<ZukaNetHeader> hs;
        texts.reserve(32);
        if (cmd.contains("headers"))
            for (const auto& h : cmd.at("headers").as_array()) {
                texts.emplace_back(h.as_array()[0].as_string().c_str());
                const char* n = texts.back().c_str();
                texts.emplace_back(h.as_array()[1].as_string().c_str());
                hs.push_back({n, texts.back().c_str()});
            }
        ZukaNet_update_store_region_config_from_response(hs.empty() ? nullptr : hs.data(),
                                                         static_cast<uint32_t>(num(cmd, "count", hs.size())),
                                                         str(cmd, "content").c_str());
        result(op, nullptr);
    } else if (op == "add_event_listener") {
        const char* r = ZukaNet_add_event_listener(str(cmd, "name").c_str(),
                                                   flag(cmd, "null_callback") ? nullptr : &event_listener);
        emit({{"op", op}, {"result", text_or_null(r)}});
    } else if (op == "token_create") {
        g_tokens[str(cmd, "token")] = ZukaNet_CancellationToken_create();
        result(op, nullptr);
    } else if (op == "cancel") {
        ZukaNet_CancellationToken_cancel(g_tokens[str(cmd, "token")]);
        result(op, nullptr);
    } else if (op == "token_destroy") {
        ZukaNet_CancellationToken_destroy(g_tokens[str(cmd, "token")]);
        g_tokens.erase(str(cmd, "token"));
        result(op, nullptr);
    } else if (op == "fetch") {
        auto f = std::make_unique<Fetch>();
        f->id = str(cmd, "id");
        f->delay_ms = static_cast<int>(num(cmd, "body_delay_ms"));
        f->wait_in = str(cmd, "wait_in");
        f->wait_for = str(cmd, "wait_for");
        f->cancel_in = str(cmd, "cancel_in");
        std::int64_t body_size = 0;
        if (cmd.contains("body_chunks")) {
            for (const auto& c : cmd.at("body_chunks").as_array()) {
                f->chunks.emplace_back(c.as_string().c_str());
                if (f->chunks.back() != "<error>") body_size += static_cast<std::int64_t>(f->chunks.back().size());
            }
            f->chunks.emplace_back();  // the end
        }
        body_size = num(cmd, "body_size", body_size);
        f->header_store.reserve(64);
        if (cmd.contains("headers"))
            for (const auto& h : cmd.at("headers").as_array()) {
                f->header_store.emplace_back(h.as_array()[0].as_string().c_str());
                f->header_store.emplace_back(h.as_array()[1].as_string().c_str());
            }
        for (std::size_t i = 0; i + 1 < f->header_store.size(); i += 2)
            f->headers.push_back({f->header_store[i].c_str(), f->header_store[i + 1].c_str()});
        const std::string method = str(cmd, "method", "GET");
        const std::string url = str(cmd, "url");
        ZukaNetFetchRequest r{};
        r.method = cmd.contains("method") && cmd.at("method").is_null() ? nullptr : method.c_str();
        r.url = cmd.contains("url") && cmd.at("url").is_null() ? nullptr : url.c_str();
        r.headers = f->headers.empty() ? nullptr : f->headers.data();
        r.header_count = static_cast<uint32_t>(f->headers.size());
        r.body_size = static_cast<int32_t>(body_size);
        r.request_body = flag(cmd, "no_read_callback") ? nullptr : &on_read;
        r.on_response = &on_response;
        r.on_data = &on_data;
        r.on_complete = &on_complete;
        r.user_data = f.get();
        r.cancellation_token = cmd.contains("token") ? g_tokens[str(cmd, "token")] : nullptr;
        f->token = r.cancellation_token;
        r.follow_redirect = flag(cmd, "follow_redirect", true) ? 1 : 0;
        Fetch* raw = f.get();
        {
            std::lock_guard lock(g_state);
            g_fetches[raw->id] = std::move(f);
        }
        result(op, ZukaNet_fetch(flag(cmd, "null_request") ? nullptr : &r), {{"id", raw->id}});
    } else if (op == "wait" || op == "wait_response") {
        Fetch* f = nullptr;
        {
            std::lock_guard lock(g_state);
            f = g_fetches.at(str(cmd, "id")).get();
        }
        const bool ok = wait_for([&] { return op == "wait" ? f->completed : f->responded; }, num(cmd, "timeout_ms", 60000));
        emit({{"op", op}, {"id", f->id}, {"ok", ok}});
    } else if (op == "wait_blocked") {
        Fetch* f = nullptr;
        {
            std::lock_guard lock(g_state);
            f = g_fetches.at(str(cmd, "id")).get();
        }
        emit({{"op", op}, {"id", f->id}, {"ok", wait_for([&] { return f->blocking; }, num(cmd, "timeout_ms", 60000))}});
    } else if (op == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(num(cmd, "ms")));
    } else if (op == "ws_create") {
        auto w = std::make_unique<Ws>();
        w->name = str(cmd, "name", "ws");
        if (cmd.contains("retry"))
            for (const auto& v : cmd.at("retry").as_array()) w->retry_answers.push_back(static_cast<int>(v.to_number<std::int64_t>()));
        w->send_from_push = flag(cmd, "send_from_push");
        const std::string url = str(cmd, "url");
        std::vector<std::string> hs_text;
        std::vector<ZukaNetWsHeader> hs;
        hs_text.reserve(32);
        if (cmd.contains("headers"))
            for (const auto& h : cmd.at("headers").as_array()) {
                hs_text.emplace_back(h.as_array()[0].as_string().c_str());
                const char* n = hs_text.back().c_str();
                hs_text.emplace_back(h.as_array()[1].as_string().c_str());
                hs.push_back({n, hs_text.back().c_str()});
            }
        ZukaNetWsParams p{};
        p.url = url.c_str();
        p.timeout = static_cast<uint32_t>(num(cmd, "timeout"));
        p.ignore_offline_state = 1;
        p.headers = hs.empty() ? nullptr : hs.data();
        p.header_count = static_cast<uint32_t>(hs.size());
        ZukaNetWsHandler h{w.get(), &ws_push, &ws_online, &ws_log, &ws_traffic, &ws_retry};
        if (flag(cmd, "null_callbacks")) h = ZukaNetWsHandler{w.get(), nullptr, nullptr, nullptr, nullptr, nullptr};
        w->client = ZukaNet_WsClient_create(&p, &h);
        emit({{"op", op}, {"name", w->name}, {"created", w->client != nullptr}});
        std::lock_guard lock(g_state);
        g_ws[w->name] = std::move(w);
    } else if (op.starts_with("ws_") || op == "wait_ws") {
        Ws* w = nullptr;
        {
            std::lock_guard lock(g_state);
            auto it = g_ws.find(str(cmd, "name", "ws"));
            if (it != g_ws.end()) w = it->second.get();
        }
        ZukaNetWsClient* c = w && !flag(cmd, "null") ? w->client : nullptr;
        if (op == "ws_launch") result(op, ZukaNet_WsClient_launch(c));
        else if (op == "ws_send") {
            const std::string t = str(cmd, "text");
            result(op, ZukaNet_WsClient_send(c, reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size())));
        } else if (op == "ws_close") result(op, ZukaNet_WsClient_close(c));
        else if (op == "ws_destroy") {
            ZukaNet_WsClient_destroy(c);
            result(op, nullptr);
        } else if (op == "ws_is_online") emit({{"op", op}, {"online", ZukaNet_WsClient_is_online(c)}});
        else if (op == "wait_ws") {
            const std::string ev = str(cmd, "event");
            const int n = static_cast<int>(num(cmd, "count", 1));
            const bool ok = wait_for([&] { return w->counts[ev] >= n; }, num(cmd, "timeout_ms", 30000));
            emit({{"op", op}, {"event", ev}, {"ok", ok}});
        }
    } else {
        emit({{"op", op}, {"error", "unknown op"}});
    }
}

}  // namespace

int main() {
    Scheduler sched;
    g_sched = &sched;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        boost::system::error_code ec;
        auto v = json::parse(line, ec);
        if (ec || !v.is_object()) {
            emit({{"error", "bad command"}, {"line", line}});
            continue;
        }
        if (str(v.as_object(), "op") == "exit") break;
        run(v.as_object());
    }
    std::cout.flush();
    // The library's threads live until the process ends; leave without tearing anything down.
    std::_Exit(0);
}
