// One relayed model answer of 100k server-sent events: from a chunk source (16 KiB chunks held in
// memory) through the plain handler's event reader, the stream task, the tunnel's command channel
// and its WebSocket writer into a socket that counts what it is given; beside splitting the same
// chunks and writing each event's "sse.delta" notification directly (target: within 2x).
//
//   corvo_relay_stream_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "infrastructure/adapter/custom_model_proxy_client/default_handler.hpp"
#include "infrastructure/http/sse.hpp"
#include "infrastructure/relay_tunnel/proxy_handler.hpp"
#include "infrastructure/relay_tunnel/relay_records.hpp"
#include "infrastructure/relay_tunnel/relay_socket.hpp"
#include "infrastructure/relay_tunnel/relay_tunnel.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/queue.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace corvo;
namespace asio = boost::asio;
namespace bj = boost::json;

// Counts the delta events alone; the closing "[DONE]" comes on top.
constexpr std::size_t events = 100'000;
constexpr std::size_t chunk_bytes = 16 * 1024;

// A chat completion's stream: 100k small deltas, then "[DONE]", cut into 16 KiB chunks.
const std::vector<std::string>& answer_chunks() {
    static const std::vector<std::string> chunks = [] {
        std::string body;
        for (std::size_t i = 0; i < events; ++i)
            body += R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok)" +
                    std::to_string(i) + "\"}}]}\n\n";
        body += "data: [DONE]\n\n";
        std::vector<std::string> out;
        // The cuts ignore event borders. An event is about 107 bytes, so a chunk holds some 150 of
        // them and usually ends in the middle of one, which the reader has to complete from the
        // next chunk.
        for (std::size_t at = 0; at < body.size(); at += chunk_bytes) out.push_back(body.substr(at, chunk_bytes));
        return out;
    }();
    return chunks;
}

// Hands out the shared chunks in order. The position belongs to the object, so each request reads
// the answer from the start.
class MemoryChunks final : public custom_model_proxy_client::BodyChunks {
public:
    asio::awaitable<std::expected<std::string, std::string>> read() override {
        const auto& chunks = answer_chunks();
        // An empty string means the end of the body. No real chunk is empty, because the cutting
        // loop stops at the end of the text.
        if (next_ == chunks.size()) co_return std::string();
        co_return chunks[next_++];
    }

private:
    std::size_t next_ = 0;
};

// Answers every request with the answer in memory and ignores what was asked, so the URL in the
// request is never contacted.
class MemoryHandler final : public relay::ProxyHandler {
public:
    asio::awaitable<std::expected<std::unique_ptr<relay::ItemSource>, relay::TunnelError>> handle_request(
        relay::StreamRequestContext) override {
        co_return custom_model_proxy_client::sse_item_source(std::make_unique<MemoryChunks>());
    }
};

// The relay's side of the socket: what the bench tells it to send, and a count of what the tunnel
// wrote; a written "sse.end" finishes the run.
class CountingSocket final : public relay::Socket {
public:
    // The closer comes from the member incoming_, since the parameter has been moved from by then.
    // This relies on incoming_ being declared before closer_, as members are initialised in that
    // order.
    CountingSocket(asio::any_io_executor strand, base::AsyncQueue<std::string>::Receiver incoming)
        : Socket(std::move(strand)), incoming_(std::move(incoming)), closer_(incoming_.closer()) {}

    asio::awaitable<boost::system::error_code> write(std::string text) override {
        // Added before the check below, so the total includes the "sse.end" message itself.
        bytes_ += text.size();
        // Looks for the exact serialized form, without spaces. The promise is cleared once it is
        // fulfilled, because setting it a second time would throw.
        if (text.find(R"("method":"sse.end")") != std::string::npos) {
            std::lock_guard lock(m_);
            if (done_) done_->set_value(bytes_);
            done_.reset();
        }
        co_return boost::system::error_code();
    }
    asio::awaitable<std::optional<std::string>> read() override {
        auto receiving = incoming_.recv();
        co_return co_await std::move(receiving);
    }
    asio::awaitable<void> close(std::string) override { co_return; }
    // Closes the queue that read() takes its messages from, through the closer kept for this
    // purpose.
    void drop() override { closer_.close(); }

    // Arms the socket for one run: resets the count and makes a new promise. It has to be called
    // before the request is sent, as an "sse.end" written with no promise in place is passed over
    // and the future would never be ready.
    std::future<std::size_t> expect_end() {
        std::lock_guard lock(m_);
        bytes_ = 0;
        done_.emplace();
        return done_->get_future();
    }

private:
    base::AsyncQueue<std::string>::Receiver incoming_;
    base::AsyncQueue<std::string>::Receiver::Closer closer_;
    std::mutex m_;
    std::optional<std::promise<std::size_t>> done_;
    std::size_t bytes_ = 0;
};

// Stands in for the network. connect() makes the queue and the socket and keeps a handle to each,
// so the benchmark can send as the relay and wait on the socket. Both are empty until connect()
// has run, and another connect would replace them.
class BenchConnector final : public relay::WebSocketConnector {
public:
    asio::awaitable<relay::SocketResult> connect(relay::RelayTunnelConfig, std::string) override {
        auto [tx, rx] = base::AsyncQueue<std::string>::make(base::task_runtime().executor());
        to_tunnel = std::move(tx);
        socket = std::make_shared<CountingSocket>(co_await asio::this_coro::executor, std::move(rx));
        co_return socket;
    }
    bool uses_host_network() const override { return false; }

    base::AsyncQueue<std::string>::Sender to_tunnel;
    std::shared_ptr<CountingSocket> socket;
};

// The number makes each request's id different, so repeated opens on the one tunnel can be told
// apart.
std::string open_request(std::size_t n) {
    return bj::serialize(bj::object{
        {"jsonrpc", "2.0"},
        {"id", "open-" + std::to_string(n)},
        {"method", "sse.open"},
        {"params", {{"payload", {{"http", {{"url", "http://127.0.0.1:9/v1/chat"}, {"method", "POST"}, {"headers", bj::object()}}}}}}}});
}

// One tunnel is built outside the timed loop and serves all iterations, so connecting is not
// measured. The chunks are also made first, which keeps their cost out of the first iteration.
void BM_RelayStreamThroughTunnel(benchmark::State& state) {
    (void)answer_chunks();
    auto connector = std::make_shared<BenchConnector>();
    relay::RelayTunnelConfig config;
    config.base_url = "ws://127.0.0.1:9";
    config.handler = std::make_shared<MemoryHandler>();
    config.client = connector;
    // Without heartbeats the socket sees no periodic messages that would change the byte count.
    config.heartbeat.heartbeat_enabled = false;
    // Waits for the tunnel to be built, since the loop uses the socket and sender that connect()
    // stores in the connector.
    auto built = asio::co_spawn(base::task_runtime().executor(), relay::build_relay_tunnel(config), asio::use_future).get();
    if (!built) {
        state.SkipWithError(built.error().c_str());
        return;
    }
    std::size_t n = 0;
    std::size_t written = 0;
    for (auto _ : state) {
        // Order matters: arm the socket, send the request, then wait. get() returns when the
        // tunnel has written the stream's end, so one iteration covers one complete answer.
        auto ended = connector->socket->expect_end();
        connector->to_tunnel.try_send(open_request(++n));
        written = ended.get();
    }
    // Shows the bytes of the last iteration, not a sum, since expect_end() resets the count.
    state.counters["bytes_written"] = static_cast<double>(written);
    (void)asio::co_spawn(base::task_runtime().executor(), (*built)->shutdown(), asio::use_future).get();
}
BENCHMARK(BM_RelayStreamThroughTunnel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same chunks split into events, each event's data parsed and its notification written.
void BM_RelayStreamReferenceDirect(benchmark::State& state) {
    const auto& chunks = answer_chunks();
    std::size_t written = 0;
    for (auto _ : state) {
        written = 0;
        // The parser lives across the chunks of one iteration, so an event cut by a chunk border
        // can be completed by the next feed.
        http::SseParser parser;
        http::SseEvent event;
        std::uint64_t seq = 0;
        for (const auto& chunk : chunks) {
            // feed() gets a copy, so the shared chunks stay unchanged for later iterations.
            std::string copy = chunk;
            parser.feed(copy);
            while (parser.next(event)) {
                // This marker is not JSON, and bj::parse() would throw on it.
                if (event.data == "[DONE]") continue;
                // The sequence number is raised before use, so the deltas are numbered from 1 to
                // 100,000.
                relay::SseDeltaParams params{"stream-1", ++seq, "message", bj::parse(event.data), std::nullopt};
                relay::JsonRpcMessage message;
                message.method = "sse.delta";
                message.params = json::encode(params);
                // Only the length is kept, but the text is really produced, as the tunnel also has
                // to produce it for its socket.
                written += bj::serialize(json::encode(message)).size();
            }
        }
        benchmark::DoNotOptimize(written);
    }
    state.counters["bytes_written"] = static_cast<double>(written);
}
BENCHMARK(BM_RelayStreamReferenceDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Set before the benchmarks start, so that messages below warning level are not written during
    // the measured runs.
    base::logger().set_level(spdlog::level::warn);
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        // Both names carry the "/real_time" suffix from UseRealTime(). With a limit of 2, a direct
        // pass of 300 ms allows the tunnel 600 ms.
        return std::vector{bench_table::beside("relayed answer of 100k SSE events", t.ms("BM_RelayStreamThroughTunnel/real_time"),
                                               t.ms("BM_RelayStreamReferenceDirect/real_time"), "ms",
                                               "(split and written directly)", bench_table::ratio_at_most(2))};
    });
}
