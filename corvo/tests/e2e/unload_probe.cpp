// A test build of the library with two more exports: one starts a stalled telemetry send, a
// stalled HTTP request through the curl client and a stalled model sync (each waits for an answer
// the peer never gives), the other counts the tasks still in the library's task sets.

#include "bootstrap/bootstrap.hpp"
#include "domain/model/model_info_sync.hpp"
#include "infrastructure/dal/backup.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/telemetry/background.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Sends a request line and waits for its answer, which never comes.
asio::awaitable<void> stalled_exchange(std::uint16_t port, std::string request) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::array<char, 64> answer{};
    co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
}

// A request through the curl client whose response head never comes.
asio::awaitable<void> stalled_request(std::uint16_t port) {
    corvo::http::CurlClient client(co_await asio::this_coro::executor, std::nullopt);
    corvo::http::CurlRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/stalled";
    auto exchange = client.start(std::move(request));
    (void)co_await exchange->head();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void corvo_probe_stall(std::uint16_t port) {
    using namespace corvo;
    telemetry::spawn_background(stalled_exchange(port, "POST /flush\n"));
    telemetry::spawn_background(stalled_request(port));
    model::model_sync_tasks().spawn(stalled_exchange(port, "GET /sync\n"),
                                    base::own_strand(base::task_runtime().executor()));
}

// Which: 0 all sets, 1 the backup loops, 2 telemetry, 3 the model sync, 4 start-up and the service.
__attribute__((visibility("default"))) std::size_t corvo_probe_in_flight(int which) {
    using namespace corvo;
    const std::size_t backup = dal::backup_tasks().in_flight();
    const std::size_t sends = telemetry::background_tasks_in_flight();
    const std::size_t sync = model::model_sync_tasks().in_flight();
    switch (which) {
        case 1: return backup;
        case 2: return sends;
        case 3: return sync;
        case 4: return bootstrap::serving_tasks().in_flight();
        default: return backup + sends + sync + bootstrap::serving_tasks().in_flight();
    }
}

}  // extern "C"
