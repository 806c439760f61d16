// Reads on host connections wake on the host's callback: a pending read holds no thread of the
// blocking pool, completes when the message arrives, and ends when the host disconnects.

#include "zuka/ipc/endpoints.hpp"
#include "zuka/ipc/ffi.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t server_handle = 3;

struct HostSide {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> client_writes;
    std::vector<std::int64_t> disconnects;
};
HostSide& host = *new HostSide();  // library threads may still call in while the process exits

std::int64_t start_server(const std::uint8_t*, std::size_t) { return server_handle; }
void server_write(std::int64_t, const std::uint8_t*, std::size_t) {}
void server_shutdown(std::int64_t) {}
const BB_IpcServerTable server_table{start_server, server_write, server_shutdown};

std::int64_t client_connect(const std::uint8_t*, std::size_t) { return 21; }
void client_write(std::int64_t, const std::uint8_t* data, std::size_t len) {
    std::lock_guard lock(host.m);
    host.client_writes.emplace_back(reinterpret_cast<const char*>(data), len);
    host.cv.notify_all();
}
void client_disconnect(std::int64_t handle) {
    std::lock_guard lock(host.m);
    host.disconnects.push_back(handle);
    host.cv.notify_all();
}
const BB_IpcClientTable client_table{client_connect, client_write, client_disconnect};

const void* getter(const char* name) {
    if (std::string_view(name) == BB_IPC_SERVER_NAME) return &server_table;
    if (std::string_view(name) == BB_IPC_CLIENT_NAME) return &client_table;
    return nullptr;
}

const BP_IpcServerTable& library_server() {
    return *static_cast<const BP_IpcServerTable*>(BP_GetInterface("BP_IPC_SERVER;1.0"));
}
const BP_IpcClientTable& library_client() {
    return *static_cast<const BP_IpcClientTable*>(BP_GetInterface("BP_IPC_CLIENT;1.0"));
}

void host_sends(std::int64_t connection, std::string_view text) {
    library_server().on_message(server_handle, connection, reinterpret_cast<const std::uint8_t*>(text.data()),
                                text.size());
}

template <class T>
std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(corvo::base::task_runtime().io(), std::move(a), asio::use_future);
}

asio::awaitable<std::string> read_text(std::shared_ptr<zuka::ipc::ServerConnectionReader> reader) {
    auto r = co_await reader->read();
    co_return r ? *r : "error: " + r.error().message;
}

asio::awaitable<std::string> receive_text(std::shared_ptr<zuka::ipc::ClientConnectionReceiver> receiver) {
    auto r = co_await receiver->receive();
    co_return r ? *r : "error: " + r.error().message;
}

// Every thread the blocking pool may start, held until release() (or the end of the scope).
class OccupiedBlockingPool {
public:
    OccupiedBlockingPool() {
        auto& pool = corvo::base::task_runtime().blocking_pool();
        auto released = released_.get_future().share();
        for (std::size_t i = 0; i < pool.max_threads(); ++i) asio::post(pool, [released] { released.wait(); });
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto s = pool.stats();
            if (s.threads == pool.max_threads() && s.idle == 0 && s.queued == 0) break;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("blocking pool never filled");
            std::this_thread::sleep_for(5ms);
        }
    }
    ~OccupiedBlockingPool() { release(); }
    void release() {
        if (!done_) released_.set_value();
        done_ = true;
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

class ConnectionWake : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        zuka::ffi::set_host_getter(getter);
        zuka::ffi::init_frame(0);
        auto created = zuka::ffi::create_browser_server("corvo");
        ASSERT_TRUE(created);
        server_ = std::move(*created);
    }

    // The reader of a connection the host opens now.
    static std::shared_ptr<zuka::ipc::ServerConnectionReader> open(std::int64_t connection) {
        library_server().on_connected(server_handle, connection);
        auto accepted = spawn(server_->accept()).get();
        EXPECT_TRUE(accepted);
        if (!accepted) return nullptr;
        EXPECT_EQ(zuka::ipc::conn_id_of(accepted->identity), static_cast<std::uint64_t>(connection));
        return std::make_shared<zuka::ipc::ServerConnectionReader>(zuka::ipc::DisconnectSignal::Sender{},
                                                                   accepted->identity, accepted->incoming);
    }

    static inline std::shared_ptr<zuka::ipc::IpcServer> server_;
};

}  // namespace

TEST_F(ConnectionWake, PendingReadsHoldNoBlockingThreadAndCompleteOnArrival) {
    auto reader = open(11);
    ASSERT_TRUE(reader);
    auto client = zuka::ffi::create_browser_client("boot");
    ASSERT_TRUE(client);
    auto receiver = std::make_shared<zuka::ipc::ClientConnectionReceiver>(client->events);

    // With every blocking thread taken, reads still wait and still complete.
    OccupiedBlockingPool occupied;
    auto server_read = spawn(read_text(reader));
    auto client_read = spawn(receive_text(receiver));
    EXPECT_EQ(server_read.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(client_read.wait_for(0ms), std::future_status::timeout);

    host_sends(11, R"({"a":1})");
    ASSERT_EQ(server_read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(server_read.get(), R"({"a":1})");

    std::string reply = R"({"jsonrpc":"2.0","id":0,"result":1})";
    library_client().on_message(21, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    ASSERT_EQ(client_read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(client_read.get(), reply);

    // a write reaches the host from the caller, without a pump in between
    zuka::ipc::ClientConnectionSender sender(client->outgoing, client->shutdown);
    ASSERT_TRUE(sender.send("out"));
    {
        std::lock_guard lock(host.m);
        EXPECT_EQ(host.client_writes, std::vector<std::string>{"out"});
    }
}

TEST_F(ConnectionWake, MessagesAreReadInOrderAndTheDisconnectEndsTheReads) {
    auto reader = open(12);
    ASSERT_TRUE(reader);
    // what came before the disconnect is still read, a message that is no JSON is skipped
    host_sends(12, "[1]");
    host_sends(12, "not json");
    host_sends(12, "[2]");
    library_server().on_disconnected(server_handle, 12);
    host_sends(12, "[3]");  // after the disconnect: dropped
    EXPECT_EQ(spawn(read_text(reader)).get(), "[1]");
    EXPECT_EQ(spawn(read_text(reader)).get(), "[2]");
    EXPECT_EQ(spawn(read_text(reader)).get(), "error: client disconnected");

    // a read that waits when the host disconnects ends too
    auto waiting_reader = open(13);
    ASSERT_TRUE(waiting_reader);
    auto pending = spawn(read_text(waiting_reader));
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
    library_server().on_disconnected(server_handle, 13);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get(), "error: client disconnected");
}

TEST_F(ConnectionWake, AConnectionIdConnectedAgainGetsAFreshReaderAndTheOldOneEnds) {
    auto old_reader = open(14);
    ASSERT_TRUE(old_reader);
    auto new_reader = open(14);
    ASSERT_TRUE(new_reader);
    EXPECT_EQ(spawn(read_text(old_reader)).get(), "error: client disconnected");
    host_sends(14, R"("fresh")");
    EXPECT_EQ(spawn(read_text(new_reader)).get(), R"("fresh")");
}

TEST_F(ConnectionWake, DroppingTheLastClientSenderDisconnectsOnce) {
    auto client = zuka::ffi::create_browser_client("boot");
    ASSERT_TRUE(client);
    auto receiver = std::make_shared<zuka::ipc::ClientConnectionReceiver>(client->events);
    auto pending = spawn(receive_text(receiver));
    std::size_t before;
    {
        std::lock_guard lock(host.m);
        before = host.disconnects.size();
    }
    auto first = std::make_unique<zuka::ipc::ClientConnectionSender>(client->outgoing, client->shutdown);
    auto second = std::make_unique<zuka::ipc::ClientConnectionSender>(client->outgoing, client->shutdown);
    client->outgoing.reset();
    first.reset();
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);  // one sender is left
    second.reset();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get(), "error: disconnected");
    EXPECT_EQ(spawn(receive_text(receiver)).get(), "error: recv error: receiving on a closed channel");
    std::lock_guard lock(host.m);
    EXPECT_EQ(host.disconnects.size(), before + 1);
}

// A message is answered on the host's thread only while nothing the reader has not handed on waits
// before it; what comes after such a message is read behind it, and a removed answer takes nothing.
TEST_F(ConnectionWake, TheHostsThreadAnswersOnlyWhatNothingUnreadWaitsBefore) {
    library_server().on_connected(server_handle, 15);
    auto accepted = spawn(server_->accept()).get();
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(accepted->answers);
    auto reader = std::make_shared<zuka::ipc::ServerConnectionReader>(
        zuka::ipc::DisconnectSignal::Sender{}, accepted->identity, accepted->incoming, accepted->answers);
    std::vector<std::string> answered;
    accepted->answers->install([&answered](zuka::ipc::IncomingMessage& m) {
        if (m.bytes != R"("here")") return false;
        answered.push_back(std::move(m.bytes));
        return true;
    });
    host_sends(15, R"("here")");
    EXPECT_EQ(answered.size(), 1u);
    host_sends(15, "[1]");
    host_sends(15, R"("here")");
    EXPECT_EQ(answered.size(), 1u);
    EXPECT_EQ(spawn(read_text(reader)).get(), "[1]");
    EXPECT_EQ(spawn(read_text(reader)).get(), R"("here")");

    accepted->answers->remove();
    std::this_thread::sleep_for(1ms);
    host_sends(15, R"("here")");
    EXPECT_EQ(spawn(read_text(reader)).get(), R"("here")");
    EXPECT_EQ(answered.size(), 1u);
}

// What is queued is read without waiting, in order, a message that is no JSON skipped; nothing when
// the queue is empty, and the connection's end is left to the awaiting read. A message counts as
// handed on once the next read starts, so the host's thread answers again once every queued one is.
TEST_F(ConnectionWake, QueuedMessagesAreReadWithoutWaitingAndHandedOnLikeAwaitedOnes) {
    library_server().on_connected(server_handle, 16);
    auto accepted = spawn(server_->accept()).get();
    ASSERT_TRUE(accepted);
    auto reader = std::make_shared<zuka::ipc::ServerConnectionReader>(
        zuka::ipc::DisconnectSignal::Sender{}, accepted->identity, accepted->incoming, accepted->answers);
    std::size_t answered = 0;
    accepted->answers->install([&answered](zuka::ipc::IncomingMessage& m) {
        if (m.bytes != R"("here")") return false;
        ++answered;
        return true;
    });
    auto text_of = [](const std::optional<zuka::ipc::ReadMessage>& m) {
        return m ? corvo::json::to_text(m->value) : std::string("nothing");
    };
    EXPECT_EQ(text_of(reader->try_read_message()), "nothing");
    host_sends(16, "[1]");
    host_sends(16, "not json");
    host_sends(16, R"("here")");  // behind unread messages: queued
    EXPECT_EQ(answered, 0u);
    EXPECT_EQ(text_of(reader->try_read_message()), "[1]");
    EXPECT_EQ(text_of(reader->try_read_message()), R"("here")");
    EXPECT_EQ(text_of(reader->try_read_message()), "nothing");
    std::this_thread::sleep_for(1ms);
    host_sends(16, R"("here")");
    EXPECT_EQ(answered, 1u);

    host_sends(16, "[2]");
    library_server().on_disconnected(server_handle, 16);
    EXPECT_EQ(text_of(reader->try_read_message()), "[2]");
    EXPECT_EQ(text_of(reader->try_read_message()), "nothing");
    EXPECT_EQ(spawn(read_text(reader)).get(), "error: client disconnected");
    accepted->answers->remove();
}
