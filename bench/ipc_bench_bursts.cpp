// Memory after bursts of pings: over WebSocket (corvo-host's --ws server) and pipelined over its
// standard streams, each against the resident size before the first burst.

#include "ipc_bench.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

namespace {

using namespace ipc_bench;
namespace asio = boost::asio;
namespace beast = boost::beast;
using bench_table::fixed;

// ---- WebSocket burst ----

unsigned short free_port() {
    asio::io_context io;
    // Port 0 lets the kernel pick an unused port. The acceptor closes when the function returns,
    // which leaves the number for the host to bind.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

using Ws = beast::websocket::stream<beast::tcp_stream>;

// Sends the same text each time, the bare ping params without an id, so replies can only be
// counted, not matched. An error comes back as a value and ends the coroutine quietly; the caller
// sees it as a short count of replies.
asio::awaitable<void> write_pings(Ws& ws, std::size_t count) {
    std::string text(ping_params);
    for (std::size_t i = 0; i < count; ++i) {
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// The caller owns the count and must keep it alive until io.run() returns. On a read error the
// count stays below the target, which is how the caller learns of the failure.
asio::awaitable<void> read_replies(Ws& ws, std::size_t count, std::size_t& got) {
    beast::flat_buffer buffer;
    while (got < count) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // async_read appends to the buffer, so without this each reply would pile up behind the
        // ones before it.
        buffer.consume(buffer.size());
        ++got;
    }
}

void BM_WebSocketBurst(benchmark::State& state) {
    constexpr std::size_t burst = 10000;
    constexpr const char* token = "corvo-bench-token";
    auto port = free_port();
    for (auto _ : state) {
        // Declared before the io_context and the stream, so it is destroyed after them: the socket
        // is already gone when the child's destructor waits for the process to end.
        Child host(CORVO_HOST_PATH,
                   {"--lib", CORVO_LIB_PATH, "--data-dir", data_dir().path().string(), "--ws"},
                   {{"HOST0", "127.0.0.1"}, {"PORT0", std::to_string(port)}, {"CORVO_WS_TOKEN", token}});
        asio::io_context io;
        Ws ws(io);
        auto deadline = Clock::now() + 30s;
        // The server starts listening some time after the spawn, so refused connections are tried
        // again every 20 ms for up to 30 s.
        for (;;) {
            boost::system::error_code ec;
            beast::get_lowest_layer(ws).socket().connect(
                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
            if (!ec) break;
            // Closing after a failed attempt makes the next connect open a fresh socket.
            beast::get_lowest_layer(ws).socket().close();
            if (Clock::now() > deadline) {
                state.SkipWithError("no WebSocket server");
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        // Must be set before the handshake, which builds the upgrade request. The token is the one
        // the host got in its environment.
        ws.set_option(beast::websocket::stream_base::decorator([token](beast::websocket::request_type& req) {
            req.set(beast::http::field::authorization, std::string("Bearer ") + token);
        }));
        boost::system::error_code ec;
        ws.handshake("127.0.0.1", "/", ec);
        if (ec) {
            state.SkipWithError("handshake failed");
            return;
        }
        std::size_t got = 0;
        // One ping goes through before the baseline is read, so what the first request allocates
        // counts as "before" and not as growth from the bursts.
        asio::co_spawn(io, write_pings(ws, 1), asio::detached);
        asio::co_spawn(io, read_replies(ws, 1, got), asio::detached);
        io.run();
        // run() leaves the context stopped once it is out of work; without restart() the next
        // run() would return at once and no reply would be read.
        io.restart();
        std::this_thread::sleep_for(500ms);
        auto before = rss_kib(host.pid());
        std::vector<std::uint64_t> after;
        for (int round = 0; round < 3; ++round) {
            got = 0;
            // Both coroutines run on this one thread and take turns at each co_await, so replies
            // are drained while pings are still going out.
            asio::co_spawn(io, write_pings(ws, burst), asio::detached);
            asio::co_spawn(io, read_replies(ws, burst, got), asio::detached);
            io.run();
            io.restart();
            if (got < burst) {
                state.SkipWithError("replies missing");
                return;
            }
            std::this_thread::sleep_for(1s);
            after.push_back(rss_kib(host.pid()));
        }
        // The kernel's high-water mark: the peak of the whole run, start-up included.
        const std::uint64_t peak = peak_rss_kib(host.pid());
        ws.close(beast::websocket::close_code::normal, ec);
        // Sent only after the memory figures are read, since they need a living process. The Child
        // destructor then waits for the exit.
        host.signal(SIGTERM);
        state.counters["rss_before_mib"] = before / 1024.0;
        state.counters["rss_peak_mib"] = peak / 1024.0;
        state.counters["rss_after_3_bursts_mib"] = after.back() / 1024.0;
        std::string after_text;
        for (auto a : after) after_text += (after_text.empty() ? "" : " / ") + fixed(a / 1024.0, 1);
        figures().push_back({"WebSocket bursts of 10000 pings: RSS MiB peak, then 1 s after each burst",
                             fixed(peak / 1024.0, 1) + "; " + after_text, fixed(before / 1024.0, 1) + " before",
                             fixed(static_cast<double>(after.back()) / before, 2) + "x (last after / before)",
                             bench_table::ratio_at_most(1.5), static_cast<double>(after.back()) / before});
    }
}

// ---- IPC burst ----

// Pipelined pings over corvo-host's standard streams: the resident size before, at the peak, and
// 1 s after each burst.
void BM_IpcBurstMemory(benchmark::State& state) {
    const auto burst = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto host = start_as_ide(corvo_host);
        if (!host) {
            state.SkipWithError("no reply");
            return;
        }
        std::uint64_t id = 0;
        // Ids go on from here without repeating: with a burst of 10000, this ping is 1 and the
        // first round uses 2 to 10001.
        if (!round_trip(*host, ++id)) {
            state.SkipWithError("no reply");
            return;
        }
        std::this_thread::sleep_for(500ms);
        const auto before = rss_kib(host->pid());
        std::vector<std::uint64_t> after;
        for (int round = 0; round < 3; ++round) {
            std::string all;
            for (std::size_t i = 0; i < burst; ++i) all += ping_line(++id) + "\n";
            // Writing blocks once the pipe is full, so it needs its own thread: if this one wrote
            // everything first, the host could block on its unread replies and neither side would
            // move on. The two threads touch different members of Child, the input descriptor
            // here, the output descriptor and line buffer in read_line.
            std::thread writer([&host, &all] { host->write_all(all); });
            std::size_t got = 0;
            while (got < burst && host->read_line(30s)) ++got;
            // The writer holds references to the text and the host, and destroying a joinable
            // thread ends the program, so the join comes before the early return.
            writer.join();
            if (got < burst) {
                state.SkipWithError("replies missing");
                return;
            }
            std::this_thread::sleep_for(1s);
            after.push_back(rss_kib(host->pid()));
        }
        const std::uint64_t peak = peak_rss_kib(host->pid());
        state.counters["rss_before_mib"] = before / 1024.0;
        state.counters["rss_peak_mib"] = peak / 1024.0;
        state.counters["rss_after_3_bursts_mib"] = after.back() / 1024.0;
        std::string after_text;
        for (auto a : after) after_text += (after_text.empty() ? "" : " / ") + fixed(a / 1024.0, 1);
        // Converted before subtracting because the sizes are unsigned: a host that ends smaller
        // gives a negative number instead of wrapping. For example, 52224 KiB after and 51200
        // before give 1.0 MiB.
        const double held_mib = (static_cast<double>(after.back()) - static_cast<double>(before)) / 1024.0;
        figures().push_back({"IPC bursts of " + std::to_string(burst) +
                                 " pipelined pings: RSS MiB peak, then 1 s after each burst",
                             fixed(peak / 1024.0, 1) + "; " + after_text, fixed(before / 1024.0, 1) + " before",
                             "+" + fixed(held_mib, 1) + " MiB", bench_table::at_most(2, "MiB held"), held_mib});
    }
}

// A single iteration is fixed because each one starts its own host and sleeps 3.5 s in all.
BENCHMARK(BM_WebSocketBurst)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcBurstMemory)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
