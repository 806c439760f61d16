// A server the library starts through the host's table: connections the host reports while its
// start_server call runs belong to it.

#include "zuka/ipc/endpoints.hpp"
#include "zuka/ipc/ffi.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const BP_IpcServerTable& library_server() {
    return *static_cast<const BP_IpcServerTable*>(BP_GetInterface("BP_IPC_SERVER;1.0"));
}

void host_sends(std::int64_t server, std::int64_t connection, std::string_view text) {
    library_server().on_message(server, connection, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// What the host does within start_server before it returns the handle.
struct HostSide {
    std::mutex m;
    std::int64_t next_handle = 40;
    std::function<void(std::int64_t handle)> while_starting;
    std::vector<std::int64_t> shut_down;
};
HostSide& host = *new HostSide();  // library threads may still call in while the process exits

std::int64_t start_server(const std::uint8_t*, std::size_t) {
    std::function<void(std::int64_t)> script;
    std::int64_t handle;
    {
        std::lock_guard lock(host.m);
        handle = host.next_handle++;
        script = host.while_starting;
    }
    if (script) script(handle);
    return handle;
}
void server_write(std::int64_t, const std::uint8_t*, std::size_t) {}
void server_shutdown(std::int64_t server) {
    std::lock_guard lock(host.m);
    host.shut_down.push_back(server);
}
const BB_IpcServerTable server_table{start_server, server_write, server_shutdown};

const void* getter(const char* name) {
    if (std::string_view(name) == BB_IPC_SERVER_NAME) return &server_table;
    return nullptr;
}

template <class T>
T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(corvo::base::task_runtime().io(), std::move(a), asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no answer within 10 s");
    return f.get();
}

asio::awaitable<std::string> read_text(std::shared_ptr<zuka::ipc::ServerConnectionReader> reader) {
    auto r = co_await reader->read();
    co_return r ? *r : "error: " + r.error().message;
}

class ServerStart : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        zuka::ffi::set_host_getter(getter);
        zuka::ffi::init_frame(0);
    }
    void TearDown() override {
        std::lock_guard lock(host.m);
        host.while_starting = nullptr;
    }

    static std::shared_ptr<zuka::ipc::ServerConnectionReader> reader_of(const zuka::ipc::AcceptedConnection& c) {
        return std::make_shared<zuka::ipc::ServerConnectionReader>(zuka::ipc::DisconnectSignal::Sender{}, c.identity,
                                                                   c.incoming);
    }
};

}  // namespace

// The host may report a waiting peer on its own thread before start_server returns, or call back
// from inside it: either way the connection, and what it sent meanwhile, reach the server.
TEST_F(ServerStart, ConnectionsReportedWhileStartServerRunsAreAcceptedWithTheirMessages) {
    for (bool other_thread : {false, true}) {
        SCOPED_TRACE(other_thread ? "from another thread" : "from within start_server");
        {
            std::lock_guard lock(host.m);
            host.while_starting = [other_thread](std::int64_t handle) {
                auto report = [handle] {
                    library_server().on_connected(handle, 7);
                    host_sends(handle, 7, "[1]");
                };
                if (other_thread) std::thread(report).join();
                else report();
            };
        }
        auto created = zuka::ffi::create_browser_server("corvo");
        ASSERT_TRUE(created);
        auto server = *created;
        auto accepted = run(server->accept());
        ASSERT_TRUE(accepted);
        EXPECT_EQ(zuka::ipc::conn_id_of(accepted->identity), 7u);
        auto reader = reader_of(*accepted);
        EXPECT_EQ(run(read_text(reader)), "[1]");
        const std::int64_t handle = [] {
            std::lock_guard lock(host.m);
            return host.next_handle - 1;
        }();
        host_sends(handle, 7, "[2]");
        EXPECT_EQ(run(read_text(reader)), "[2]");
        // a connection reported later still comes next
        library_server().on_connected(handle, 8);
        auto later = run(server->accept());
        ASSERT_TRUE(later);
        EXPECT_EQ(zuka::ipc::conn_id_of(later->identity), 8u);
    }
}

// Shutting down stops the servers the library started, and no server the host only mentioned in
// a stray on_connected; the registry is empty afterwards.
TEST_F(ServerStart, ShutdownStopsOnlyTheServersTheLibraryStarted) {
    auto created = zuka::ffi::create_browser_server("corvo");
    ASSERT_TRUE(created);
    std::vector<std::int64_t> started;
    {
        std::lock_guard lock(host.m);
        for (std::int64_t h = 40; h < host.next_handle; ++h) started.push_back(h);
        host.shut_down.clear();
    }
    library_server().on_connected(99, 1);  // a server nobody started
    host_sends(99, 1, "[1]");
    zuka::ffi::shutdown_servers();
    {
        std::lock_guard lock(host.m);
        EXPECT_EQ(host.shut_down, started);
        host.shut_down.clear();
    }
    zuka::ffi::shutdown_servers();
    std::lock_guard lock(host.m);
    EXPECT_TRUE(host.shut_down.empty());
}
