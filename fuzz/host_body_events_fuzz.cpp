// Fuzzes a 2xx host body read as server-sent events: the bytes arrive through the host's
// callbacks in chunks of the size the first byte gives, and are read through the request
// builder's streaming send to their end. Every event that comes out holds UTF-8.
#include "infrastructure/net_bridge/bridge.hpp"

#include "zuka/ipc/ffi.hpp"
#include "zuka/ipc/host_net.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string body;
std::size_t chunk = 1;

const BP_ZukaNetTable& callbacks() { return *static_cast<const BP_ZukaNetTable*>(BP_GetInterface("BP_ZUKANET_CLIENT;1.0")); }

void fetch(const HostFetchRequest* r) {
    callbacks().on_response_started(r->request_id, 200, "OK", nullptr, 0);
    for (std::size_t at = 0; at < body.size(); at += chunk)
        callbacks().on_data_received(r->request_id, reinterpret_cast<const std::uint8_t*>(body.data() + at),
                                     std::min(chunk, body.size() - at));
    callbacks().on_complete(r->request_id, 0);
}
void no_id(const char*) {}
void no_ws(const HostWsConnectRequest*) {}
void no_send(const char*, const char*, std::uint64_t) {}
const BB_ZukaNetServerTable table{fetch, no_id, no_ws, no_id, no_send, no_id, no_id};
const void* getter(const char* name) { return std::string_view(name) == BB_ZUKANET_SERVER_NAME ? &table : nullptr; }

boost::asio::awaitable<void> read_all() {
    auto r = corvo::net_bridge::BridgeRequest::create("https://fuzz.test/stream");
    r.set_transport(corvo::net_bridge::TransportChoice::host_network());
    auto resp = co_await corvo::net_bridge::request_builder_send_streaming(std::move(r));
    if (!resp) std::abort();
    for (;;) {
        auto item = co_await resp->events.next();
        if (!item || !*item) break;
        if (!corvo::json::is_valid_utf8((*item)->data) || !corvo::json::is_valid_utf8((*item)->event)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = (zuka::ffi::set_host_getter(getter), true);
    (void)installed;
    if (size == 0) return 0;
    chunk = data[0] ? data[0] : 1;
    body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    boost::asio::co_spawn(corvo::base::task_runtime().executor(), read_all(), boost::asio::use_future).get();
    return 0;
}
