// The WebSocket exports: a client made from the host's records, with the host's callbacks.
#include "core/config.hpp"
#include "core/log.hpp"
#include "ffi/guard.hpp"
#include "ws/client.hpp"
#include "zuka_net/zuka_net.h"


#include <atomic>
#include <mutex>

using namespace zuka_net;
using zuka_net::ffi::error_text;

namespace {

constexpr const char* kWsTarget = "zuka_net::ffi::capi::ws";

// The host's callbacks; nothing reaches the host once the client was destroyed.
class HandleWrapper final : public ws::WsHandle {
public:
    explicit HandleWrapper(ZukaNetWsHandler h) : h_(h) {}

    void set_destroyed() {
        std::lock_guard lock(m_);
        destroyed_ = true;
    }

    std::expected<void, ws::WsError> handle_server_push(Bytes message) override {
        if (live() && h_.handle_server_push)
            h_.handle_server_push(h_.user_data, reinterpret_cast<const std::uint8_t*>(message.data()),
                                  static_cast<std::uint32_t>(message.size()));
        return {};
    }
    void log(Bytes text) override {
        if (!live() || !h_.log) return;
        const std::string s(text.c_str());  // up to the first NUL
        h_.log(h_.user_data, s.c_str());
    }
    std::optional<std::chrono::milliseconds> retry_until(const ws::AttemptOutcome& outcome) override {
        if (!h_.retry_until || !live()) return std::nullopt;
        std::int32_t answer;
        if (outcome) {
            answer = h_.retry_until(h_.user_data, nullptr);
        } else {
            std::string reason = outcome.error().display();
            if (reason.find('\0') != std::string::npos) reason.clear();
            answer = h_.retry_until(h_.user_data, reason.c_str());
        }
        if (answer <= 0) return std::nullopt;
        return std::chrono::milliseconds(answer);
    }
    void on_online_state(std::int32_t state) override {
        if (live() && h_.on_online_state) h_.on_online_state(h_.user_data, state);
    }
    void on_traffic(std::uint32_t sent, std::uint32_t received) override {
        if (live() && h_.on_traffic) h_.on_traffic(h_.user_data, sent, received);
    }

private:
    bool live() {
        std::lock_guard lock(m_);
        return !destroyed_;
    }
    ZukaNetWsHandler h_;
    std::mutex m_;
    bool destroyed_ = false;
};

}  // namespace

struct ZukaNetWsClient {
    std::shared_ptr<ws::WsClient> client;
    std::shared_ptr<HandleWrapper> handler;
    std::atomic<bool> launched{false};
};

namespace {

// The client's connection loop; its worker counts it while it runs.
boost::asio::awaitable<void> run_client(std::shared_ptr<ws::WsClient> client, WorkerLease lease) {
    (void)lease;
    co_await ws::WsClient::launch(std::move(client));
}

}  // namespace

extern "C" {

ZukaNetWsClient* ZukaNet_WsClient_create(const ZukaNetWsParams* params, const ZukaNetWsHandler* handler) {
    try {
        if (!params || !handler || !params->url) return nullptr;
        ws::ConnectionParamsBuilder b(params->url);
        b.no_proxy = params->no_proxy != 0;
        b.shared_connection = params->shared_connection != 0;
        b.ignore_offline_state = params->ignore_offline_state != 0;
        if (params->timeout) b.timeout = params->timeout;
        if (const auto* t = params->tidewell_config) {
            ws::TidewellConfig c;
            c.fpid = t->fpid;
            c.app_id = t->app_id;
            c.device_id = t->device_id;
            c.app_key = t->app_key ? t->app_key : "";
            if (t->install_id) c.install_id = t->install_id;
            if (t->app_version) c.app_version = t->app_version;
            if (t->app_state_report_enabled != 2) c.app_state_report_enabled = (t->app_state_report_enabled & 1) != 0;
            b.tidewell_config = c;
        }
        if (params->headers)
            for (std::uint32_t i = 0; i < params->header_count; ++i)
                b.headers.emplace_back(params->headers[i].name, params->headers[i].value);
        auto wrapper = std::make_shared<HandleWrapper>(*handler);
        return new ZukaNetWsClient{std::make_shared<ws::WsClient>(std::move(b), wrapper), wrapper};
    } catch (...) {
        return nullptr;
    }
}

char* ZukaNet_WsClient_launch(ZukaNetWsClient* client) {
    return ffi::guard_text([&]() -> char* {
        if (!client) return error_text("client is null");
        if (!runtime_ready()) return error_text("runtime not init");
        // One connection loop per client.
        if (client->launched.exchange(true)) return error_text("client already launched");
        auto worker = lease_worker();
        spawn_on(worker->first, run_client(client->client, std::move(worker->second)), std::string(kWsTarget), "ws task");
        return nullptr;
    });
}

char* ZukaNet_WsClient_send(ZukaNetWsClient* client, const uint8_t* data, uint32_t length) {
    return ffi::guard_text([&]() -> char* {
        if (!client) return error_text("client is null");
        // A callback runs on a worker of the runtime, which must not block on the queue.
        if (on_runtime_thread()) return error_text("send failed");
        Bytes bytes(reinterpret_cast<const char*>(data), length);
        if (!client->client->blocking_send(std::move(bytes))) return error_text("send failed");
        return nullptr;
    });
}

int32_t ZukaNet_WsClient_is_online(ZukaNetWsClient* client) {
    try {
        if (!client) return -1;
        return client->client->is_online() ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

char* ZukaNet_WsClient_close(ZukaNetWsClient* client) {
    return ffi::guard_text([&]() -> char* {
        if (!client) return error_text("client is null");
        client->client->close();
        return nullptr;
    });
}

void ZukaNet_WsClient_destroy(ZukaNetWsClient* client) {
    ffi::guard_void(kWsTarget, "WsClient_destroy", [&] {
        if (!client) return;
        client->handler->set_destroyed();
        // A live connection is closed with the client.
        client->client->close();
        delete client;
    });
}

}  // extern "C"
