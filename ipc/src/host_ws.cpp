#include "zuka/ipc/host_ws.hpp"

#include "zuka/ipc/ffi.hpp"
#include "zuka/ipc/net_request.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/runtime.hpp"

#include <limits>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

namespace zuka::net {
namespace {

using Ack = std::variant<WsStatus, std::string>;  // a status, or the text of OnError
using AckQueue = corvo::base::AsyncQueue<Ack>;
using WsEventQueue = corvo::base::AsyncQueue<WsEvent>;

struct WsEntry {
    std::optional<AckQueue::Sender> ack;
    WsEventQueue::Sender events;
};

class WsRegistry {
public:
    void insert(const std::string& id, WsEntry e) {
        std::optional<WsEntry> old;
        std::unique_lock lock(m_);
        auto [it, fresh] = map_.try_emplace(id, std::move(e));
        if (!fresh) {
            old.emplace(std::move(it->second));
            it->second = std::move(e);
        }
    }
    std::optional<WsEventQueue::Sender> events(const std::string& id) {
        std::shared_lock lock(m_);
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return it->second.events;
    }
    std::optional<AckQueue::Sender> take_ack(const std::string& id) {
        std::unique_lock lock(m_);
        auto it = map_.find(id);
        if (it == map_.end() || !it->second.ack) return std::nullopt;
        auto out = std::move(it->second.ack);
        it->second.ack.reset();
        return out;
    }
    void remove(const std::string& id) {
        std::optional<WsEntry> gone;
        std::unique_lock lock(m_);
        auto it = map_.find(id);
        if (it == map_.end()) return;
        gone.emplace(std::move(it->second));
        map_.erase(it);
    }
    bool contains(const std::string& id) {
        std::shared_lock lock(m_);
        return map_.contains(id);
    }

private:
    std::shared_mutex m_;
    std::unordered_map<std::string, WsEntry> map_;
};

WsRegistry& ws_registry() {
    static auto* r = new WsRegistry();
    return *r;
}

constexpr const char* no_table = "failed to get BB_ZUKANET_SERVER;1.0 from browser";

const BB_ZukaNetServerTable* ws_host_table() {
    auto t = ffi::get_browser_iface(BB_ZUKANET_SERVER_NAME);
    return t ? static_cast<const BB_ZukaNetServerTable*>(*t) : nullptr;
}

std::string lossy(const char* p) { return p ? corvo::json::utf8_lossy(p) : std::string(); }

void ws_ack(const std::string& id, Ack ack) {
    if (auto tx = ws_registry().take_ack(id)) tx->try_send(std::move(ack));
}

void ws_registry_send(const std::string& id, WsEvent event) {
    if (auto* s = std::get_if<WsStatus>(&event)) ws_ack(id, *s);
    auto tx = ws_registry().events(id);
    if (!tx || !*tx) {
        CORVO_LOG_WARN("[zuka_net][ws] ws_registry_send: id not found id={}, kind={}", id,
                       std::holds_alternative<WsMessageEvent>(event) ? "WsMessage" : "WsStatusChanged");
        return;
    }
    tx->try_send(std::move(event));
}

std::expected<void, std::string> ws_send(const std::string& id, std::string_view text) {
    const auto* table = ws_host_table();
    if (!table) return std::unexpected(std::string(no_table));
    if (id.find('\0') != std::string::npos) return std::unexpected(std::string("ws_id contains NUL"));
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("msg contains NUL"));
    std::string copy(text);
    table->WsSend(id.c_str(), copy.c_str(), copy.size());
    return {};
}

}  // namespace

WsStatus WsStatus::of(std::int32_t raw) {
    return WsStatus{raw == 0 ? WsStatusKind::connected : raw == 1 ? WsStatusKind::disconnected : WsStatusKind::other,
                    raw};
}

std::vector<std::pair<std::string, std::string>> ws_connect_headers(const WsConnectSettings& settings) {
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](std::string_view name, std::string_view value) {
        if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
            CORVO_LOG_WARN("[zuka_net][error] ws header contains NUL, dropped");
            return;
        }
        out.emplace_back(name, value);
    };
    if (settings.subprotocol) add("Sec-WebSocket-Protocol", *settings.subprotocol);
    for (const auto& [k, v] : settings.extra_headers) add(k, v);
    add("x-bridge-transport", "zuka");
    add("User-Agent", "VemoClient/Pylox");
    return out;
}

std::int32_t ws_timeout_ms(std::chrono::nanoseconds timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (ms < 0) return 0;
    return ms > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                         : static_cast<std::int32_t>(ms);
}

boost::asio::awaitable<std::expected<WsConnection, std::string>> ws_connect(WsConnectSettings settings) {
    using Result = std::expected<WsConnection, std::string>;
    const std::string url = cstring_lossy("url", settings.url);
    auto headers = ws_connect_headers(settings);
    const std::int32_t timeout_ms = ws_timeout_ms(settings.connect_timeout);
    const auto* table = ws_host_table();
    if (!table) co_return Result(std::unexpected(std::string(no_table)));

    auto ex = corvo::base::task_runtime().executor();
    auto [ev_tx, ev_rx] = WsEventQueue::make(ex);
    auto [ack_tx, ack_rx] = AckQueue::make(ex, 1);
    const std::string id = cstring_lossy("ws_id", corvo::base::uuid_v4());

    std::vector<HostHeaderPair> pairs;
    for (const auto& [k, v] : headers) pairs.push_back(HostHeaderPair{k.c_str(), v.c_str()});
    HostWsConnectRequest record{id.c_str(),
                                url.c_str(),
                                0,
                                timeout_ms,
                                1,
                                1,
                                0,
                                pairs.empty() ? nullptr : pairs.data(),
                                static_cast<std::uint32_t>(pairs.size())};
    // In place before WsConnect: the host may answer within it.
    ws_registry().insert(id, WsEntry{std::move(ack_tx), std::move(ev_tx)});
    table->WsConnect(&record);
    table->WsStart(id.c_str());
    CORVO_LOG_INFO("[zuka_net][ws] ws_connect_stream: connecting id={}, url={}", id, url);

    // The host is to answer within its time-out; one it never answers must not leave us waiting.
    auto got = co_await ack_rx.recv_until(std::chrono::steady_clock::now() + settings.connect_timeout);
    if (!got.item) {
        ws_registry().remove(id);
        co_return Result(std::unexpected(std::string(got.timed_out ? "ws connect timeout" : "ws connect ack canceled")));
    }
    if (auto* err = std::get_if<std::string>(&*got.item)) {
        ws_registry().remove(id);
        co_return Result(std::unexpected(std::move(*err)));
    }
    const auto status = std::get<WsStatus>(*got.item);
    if (status.kind == WsStatusKind::connected) co_return Result(WsConnection(id, std::move(ev_rx)));
    ws_registry().remove(id);
    if (status.kind == WsStatusKind::disconnected) co_return Result(std::unexpected(std::string("ws connect disconnected")));
    co_return Result(std::unexpected("ws connect unknown status " + std::to_string(status.raw)));
}

WsConnection::~WsConnection() {
    if (!ws_id_.empty()) ws_registry().remove(ws_id_);
}

std::expected<void, std::string> WsConnection::send(const WsFrame& frame) {
    if (!frame.text && !corvo::json::is_valid_utf8(frame.bytes))
        return std::unexpected(std::string("Invalid UTF-8 encoding: binary frame is not UTF-8"));
    return ws_send(ws_id_, frame.bytes);
}

boost::asio::awaitable<std::expected<std::optional<WsFrame>, std::string>> WsConnection::receive() {
    using Result = std::expected<std::optional<WsFrame>, std::string>;
    for (;;) {
        auto ev = co_await events_.recv();
        if (!ev) co_return Result(std::nullopt);
        if (auto* s = std::get_if<WsStatus>(&*ev)) {
            if (s->kind == WsStatusKind::disconnected) co_return Result(std::nullopt);
            continue;
        }
        auto& bytes = std::get<WsMessageEvent>(*ev).bytes;
        const bool json_like = bytes.starts_with('{') || bytes.starts_with('[');
        const bool utf8 = corvo::json::is_valid_utf8(bytes);
        if (json_like && !utf8)
            co_return Result(std::unexpected(std::string("Invalid UTF-8 encoding: invalid utf-8 sequence")));
        co_return Result(WsFrame{utf8, std::move(bytes)});
    }
}

std::expected<void, std::string> WsConnection::close() {
    const auto* table = ws_host_table();
    if (!table) return std::unexpected(std::string(no_table));
    if (ws_id_.find('\0') != std::string::npos) return std::unexpected(std::string("ws_id contains NUL"));
    table->WsClose(ws_id_.c_str());
    table->WsRelease(ws_id_.c_str());
    ws_registry().remove(ws_id_);
    return {};
}

bool ws_registry_contains(const std::string& ws_id) { return ws_registry().contains(ws_id); }

void on_ws_message(const char* ws_id, const std::uint8_t* data, std::size_t len) {
    if (!ws_id) {
        CORVO_LOG_ERROR("[zuka_net][ws][error] OnWsMessage: request_id is null len={}", len);
        return;
    }
    if (!data) {
        CORVO_LOG_ERROR("[zuka_net][ws][error] OnWsMessage: data is null len={}", len);
        return;
    }
    if (len == 0) {
        CORVO_LOG_ERROR("[zuka_net][ws][error] OnWsMessage: data_len is zero");
        return;
    }
    std::string_view id(ws_id);
    if (!corvo::json::is_valid_utf8(id)) {
        CORVO_LOG_ERROR("[zuka_net][ws][error] OnWsMessage: invalid request_id utf8 len={}", len);
        return;
    }
    CORVO_LOG_DEBUG("[zuka_net][ws] OnWsMessage id={}, len={}", id, len);
    ws_registry_send(std::string(id), WsMessageEvent{std::string(reinterpret_cast<const char*>(data), len)});
}

void on_ws_status_changed(const char* ws_id, std::int32_t status) {
    if (!ws_id) {
        CORVO_LOG_ERROR("[zuka_net][ws][error] OnWsStatusChanged: request_id is null status={}", status);
        return;
    }
    std::string id = lossy(ws_id);
    CORVO_LOG_INFO("[zuka_net][ws] OnWsStatusChanged id={}, status={}", id, status);
    ws_registry_send(id, WsStatus::of(status));
}

void on_ws_error(const char* ws_id, const char* error) {
    std::string id = ws_id ? lossy(ws_id) : std::string("<null>");
    std::string text = lossy(error);
    CORVO_LOG_ERROR("[zuka_net][ws][error] OnError id={}, error={}", id, text);
    if (ws_id) ws_ack(id, text);
}

}  // namespace zuka::net
