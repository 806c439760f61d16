#include "host_tables.hpp"

#include "boot_service.hpp"
#include "ckg_server.hpp"
#include "ide_connection.hpp"
#include "notes.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace corvo::host {
namespace {

std::atomic<IdeConnection*> ide_connection = nullptr;
std::atomic<BootService*> boot_service = nullptr;
std::atomic<CkgServer*> ckg_relay = nullptr;
std::atomic<const BB_ZukaNetServerTable*> network_table = nullptr;

std::string_view name_of(const uint8_t* name, size_t len) {
    return name ? std::string_view(reinterpret_cast<const char*>(name), len) : std::string_view();
}

std::span<const uint8_t> bytes_of(const uint8_t* data, size_t len) {
    return data ? std::span<const uint8_t>(data, len) : std::span<const uint8_t>();
}

// No exception may cross back into the library.
template <typename F>
auto guarded(const char* slot, F&& body, decltype(body()) fallback) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        try {
            note("{} failed: {}", slot, e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return fallback;
}

template <typename F>
void guarded(const char* slot, F&& body) noexcept {
    guarded(slot, [&] { body(); return 0; }, 0);
}

int64_t server_start(const uint8_t* name, size_t len) {
    return guarded("start_server", [&] { return ide_connection.load()->start_server(name_of(name, len)); },
                   int64_t{-1});
}

void server_write(int64_t connection, const uint8_t* data, size_t len) {
    guarded("write", [&] { ide_connection.load()->write(connection, bytes_of(data, len)); });
}

void server_shutdown(int64_t server) {
    guarded("shutdown", [&] { ide_connection.load()->shutdown(server); });
}

int64_t client_connect(const uint8_t* name, size_t len) {
    return guarded(
        "connect",
        [&] {
            auto* relay = ckg_relay.load();
            if (relay && name_of(name, len) == CkgServer::server_name) return relay->connect();
            return boot_service.load()->connect(name_of(name, len));
        },
        int64_t{-1});
}

void client_write(int64_t handle, const uint8_t* data, size_t len) {
    guarded("client write", [&] {
        auto* relay = ckg_relay.load();
        if (relay && relay->owns(handle)) relay->write(handle, bytes_of(data, len));
        else boot_service.load()->write(handle, bytes_of(data, len));
    });
}

void client_disconnect(int64_t handle) {
    guarded("disconnect", [&] {
        auto* relay = ckg_relay.load();
        if (relay && relay->owns(handle)) relay->disconnect(handle);
        else boot_service.load()->disconnect(handle);
    });
}

const BB_IpcServerTable server_table{server_start, server_write, server_shutdown};
const BB_IpcClientTable client_table{client_connect, client_write, client_disconnect};

const void* get_interface(const char* name) {
    return guarded(
        "get_interface",
        [&]() -> const void* {
            std::string_view wanted = name ? name : "";
            if (wanted == BB_IPC_SERVER_NAME && ide_connection.load()) return &server_table;
            if (wanted == BB_IPC_CLIENT_NAME && boot_service.load()) return &client_table;
            if (wanted == BB_ZUKANET_SERVER_NAME && network_table.load()) return network_table.load();
            static std::mutex mutex;
            static std::set<std::string, std::less<>> reported;
            std::lock_guard lock(mutex);
            if (reported.emplace(wanted).second) note("the library asked for \"{}\": not offered", wanted);
            return nullptr;
        },
        nullptr);
}

}  // namespace

void install_host_tables(IdeConnection* ide, BootService* boot, const BB_ZukaNetServerTable* network, CkgServer* ckg) {
    ide_connection = ide;
    boot_service = boot;
    ckg_relay = ckg;
    network_table = network;
}

BB_GetInterfaceFn host_interface_getter() { return get_interface; }

}  // namespace corvo::host
