// The library loaded, started and unloaded in this process while its database backup loop, a
// telemetry send, an HTTP request and a model sync are busy: BP_Shutdown ends every task of the
// library's sets and joins the driver of its transfers, its runtime's workers and its blocking
// threads, and the unload leaves nothing running that could touch freed memory (the sanitizer
// build checks).

#include "boot_service.hpp"
#include "host_tables.hpp"
#include "serial_executor.hpp"

#include "zuka/ipc/plugin_abi.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A peer that takes every connection and every request and never answers.
class StallingServer {
public:
    StallingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~StallingServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::size_t accepted() const { return accepted_.load(); }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            held_.push_back(std::make_unique<asio::ip::tcp::socket>(std::move(socket)));
            accepted_.fetch_add(1);
            accept();
        });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held_;
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

// The library's start-up runs on its own threads; the test looks at its state every few
// milliseconds, for at most `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// This process's threads: id and name.
std::map<std::string, std::string> threads() {
    std::map<std::string, std::string> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.emplace(task.path().filename().string(), name);
    }
    return out;
}

std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& [id, its_name] : threads()) n += its_name == name ? 1 : 0;
    return n;
}

// One test's run of the library: a data folder and settings of its own, the library loaded apart
// with its entry points, and the boot channel a host serves it. Torn down in that order's reverse:
// the boot channel stopped, the library unloaded, the folder removed.
class Unload : public ::testing::Test {
protected:
    // The folder and settings under `name`, and the library loaded; a test goes on only when
    // `loaded()`.
    void load(const std::string& name) {
        data = fs::temp_directory_path() / ("corvo-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(data);
        fs::create_directories(data);
        ::setenv("KESTO_MODULAR_DATA_DIR", data.c_str(), 1);
        ::setenv("DB_PATH", (data / "corvo" / "snapshot.db").c_str(), 1);
        ::setenv("FILE_BASE_DIR", (data / "corvo" / "file_store").c_str(), 1);
        ::setenv("CORVO_WS_TOKEN", (name + "-test-token").c_str(), 1);
        ::setenv("HOST0", "127.0.0.1", 1);
        ::setenv("PORT0", "0", 1);
        lib = ::dlopen(CORVO_UNLOAD_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << ::dlerror();
        initialize = reinterpret_cast<decltype(&BP_Initialize)>(::dlsym(lib, "BP_Initialize"));
        get_interface = reinterpret_cast<decltype(&BP_GetInterface)>(::dlsym(lib, "BP_GetInterface"));
        shutdown = reinterpret_cast<decltype(&BP_Shutdown)>(::dlsym(lib, "BP_Shutdown"));
        in_flight = reinterpret_cast<std::size_t (*)(int)>(::dlsym(lib, "corvo_probe_in_flight"));
        ASSERT_TRUE(initialize && get_interface && shutdown && in_flight);
    }
    bool loaded() const { return in_flight != nullptr; }

    // The boot channel served as corvo-host serves it, and the host's tables installed.
    void serve_boot() {
        const auto* client_callbacks = static_cast<const BP_IpcClientTable*>(get_interface("BP_IPC_CLIENT;1.0"));
        ASSERT_NE(client_callbacks, nullptr);
        boot_calls_ = std::make_unique<corvo::host::SerialExecutor>("boot channel");
        boot_ = std::make_unique<corvo::host::BootService>(std::string(corvo::host::default_boot_channel),
                                                           corvo::host::BootService::builtin_record(), std::nullopt,
                                                           client_callbacks, *boot_calls_);
        corvo::host::install_host_tables(nullptr, boot_.get());
    }
    // The boot channel answers nothing until `until` is ready.
    void hold_boot_replies(std::shared_future<void> until) {
        boot_calls_->post([until] { until.wait(); });
    }
    void stop_boot() {
        if (boot_) boot_->stop();
        if (boot_calls_) boot_calls_->stop();
        boot_.reset();
        boot_calls_.reset();
    }

    void TearDown() override {
        stop_boot();
        if (lib) {
            EXPECT_EQ(::dlclose(lib), 0) << ::dlerror();
        }
        if (!data.empty()) fs::remove_all(data);
    }

    fs::path data;
    void* lib = nullptr;
    decltype(&BP_Initialize) initialize = nullptr;
    decltype(&BP_GetInterface) get_interface = nullptr;
    decltype(&BP_Shutdown) shutdown = nullptr;
    std::size_t (*in_flight)(int) = nullptr;

private:
    std::unique_ptr<corvo::host::SerialExecutor> boot_calls_;
    std::unique_ptr<corvo::host::BootService> boot_;
};

TEST_F(Unload, ShutdownEndsTheBusyBackgroundWorkAndTheLibraryUnloads) {
    ::setenv("KESTO_ENABLE_DATABASE_BACKUP", "true", 1);
    ::setenv("KESTO_DATABASE_BACKUP_INTERVAL", "1000", 1);
    StallingServer peer;
    load("unload");
    if (!loaded()) return;
    auto stall = reinterpret_cast<void (*)(std::uint16_t)>(::dlsym(lib, "corvo_probe_stall"));
    ASSERT_TRUE(stall);

    // This process's own runtime threads, if any, beside the library's.
    const std::size_t workers_before = threads_named("corvo-worker");
    const std::size_t blocking_before = threads_named("corvo-blocking");
    {
        serve_boot();
        ASSERT_EQ(initialize(0, corvo::host::host_interface_getter()), 0);

        // the backup loop starts once the database is open; then the two stalled exchanges
        ASSERT_TRUE(eventually([&] { return in_flight(1) == 2; }));  // backup and size report
        stall(peer.port());
        ASSERT_TRUE(eventually([&] { return peer.accepted() == 3; }));
        EXPECT_EQ(threads_named("corvo-curl"), 1u);
        EXPECT_GE(in_flight(2), 1u);
        EXPECT_EQ(in_flight(3), 1u);
        EXPECT_EQ(in_flight(4), 1u);  // start-up went on to serve
        EXPECT_GT(threads_named("corvo-worker"), workers_before);
        EXPECT_GT(threads_named("corvo-blocking"), blocking_before);  // the database's work

        const auto begun = std::chrono::steady_clock::now();
        shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
        EXPECT_EQ(in_flight(0), 0u);  // nothing left: the backup, the sends, the sync, the service
        EXPECT_EQ(threads_named("corvo-curl"), 0u);  // the driver of the transfers is joined
        // no worker or blocking thread of the library is left to run code that the unload takes away
        EXPECT_EQ(threads_named("corvo-worker"), workers_before);
        EXPECT_EQ(threads_named("corvo-blocking"), blocking_before);
        stop_boot();
    }
    EXPECT_EQ(::dlclose(std::exchange(lib, nullptr)), 0) << ::dlerror();
    // The loader keeps a library whose threads registered thread-local destructors mapped; say
    // which case this run saw.
    void* still = ::dlopen(CORVO_UNLOAD_PROBE_PATH, RTLD_NOW | RTLD_NOLOAD);
    std::fprintf(stderr, "unloaded: %s\n", still ? "no" : "yes");
    if (still) ::dlclose(still);
}

// A host that shuts the library down and initializes it again in the same process (dlclose keeps
// a library mapped whose threads registered thread-local destructors) is told it did not start:
// the first start's process-wide services ended for good at shutdown.
TEST_F(Unload, InitializeAfterShutdownFailsAndStartsNothing) {
    load("reinit");
    if (!loaded()) return;
    serve_boot();
    ASSERT_EQ(initialize(0, corvo::host::host_interface_getter()), 0);
    EXPECT_EQ(initialize(0, corvo::host::host_interface_getter()), 0);  // while running: already started
    // start-up has gone on to the database
    ASSERT_TRUE(eventually([&] { return in_flight(4) == 1 && fs::exists(data / "corvo" / "database.db"); }));
    shutdown();
    EXPECT_EQ(in_flight(0), 0u);

    EXPECT_NE(initialize(0, corvo::host::host_interface_getter()), 0);
    EXPECT_NE(initialize(0, corvo::host::host_interface_getter()), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(in_flight(4), 0u);
    EXPECT_NE(get_interface("BP_IPC_SERVER;1.0"), nullptr);
    shutdown();
}

// A host that shuts the library down as soon as BP_Initialize has returned, while start-up has
// barely begun: start-up is ended with everything else, and nothing of it runs later, when a
// further call into the library starts its threads again. The boot channel answers only once the
// library is shut down, so that start-up is still waiting for it however busy the machine is.
TEST_F(Unload, ShutdownRightAfterInitializeEndsStartUp) {
    load("quick");
    if (!loaded()) return;
    serve_boot();
    std::promise<void> answer;
    hold_boot_replies(answer.get_future().share());
    ASSERT_EQ(initialize(0, corvo::host::host_interface_getter()), 0);
    shutdown();
    answer.set_value();
    EXPECT_EQ(in_flight(4), 0u);
    shutdown();  // starts the runtime's threads again for its steps
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(in_flight(4), 0u);
    EXPECT_FALSE(fs::exists(data / "corvo" / "database.db"));  // start-up never went on to it
}

// The host's getter, with a pause the first time the library asks it for the boot channel's
// table: BP_Initialize is then under way, waiting for that connection.
struct PausedGetter {
    static inline BB_GetInterfaceFn host = nullptr;
    static inline std::atomic<bool> asked{false};
    static const void* get(const char* name) {
        if (std::string_view(name) == BB_IPC_CLIENT_NAME && !asked.exchange(true)) {
            asked.notify_all();
            std::this_thread::sleep_for(100ms);
        }
        return host(name);
    }
};

// A host that shuts the library down from another thread while BP_Initialize still runs: the
// shutdown waits for the start to be complete and then ends it, instead of stopping the runtime
// under it (BP_Initialize's wait for the boot channel then timed out and ended the process, or
// start-up was left pending, to go on after the shutdown).
TEST_F(Unload, ShutdownDuringInitializeEndsTheStart) {
    load("overlap");
    if (!loaded()) return;
    serve_boot();
    PausedGetter::host = corvo::host::host_interface_getter();
    std::atomic<std::int32_t> status{-1};
    std::thread starting([&] { status = initialize(0, PausedGetter::get); });
    PausedGetter::asked.wait(false);
    shutdown();
    starting.join();
    EXPECT_EQ(status.load(), 0);
    EXPECT_EQ(in_flight(0), 0u);
    shutdown();  // starts the runtime's threads again for its steps
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(in_flight(4), 0u);
    EXPECT_FALSE(fs::exists(data / "corvo" / "database.db"));  // start-up never went on to it
}

}  // namespace
