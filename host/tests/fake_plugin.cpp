// A stand-in plug-in for testing corvo-host: exports the three entry points, offers the server and
// client callback tables, and answers a few methods on the IDE connection by exercising the host's
// tables.
//
//   "ping_test"   answers with params.packet
//   "echo"        answers with params, from inside the host's on_message call
//   "boot_config" calls params.method (default "BootService.getBootConfig") on the boot channel and
//                 answers with its result, or passes its error on
//   "connect"     answers {"handle": connect(params.name)} of the host's client table
//   "command"     sends "execute_command" for params.command_id / params.args to the host over the
//                 same connection and answers with the host's result
//   "stream"      answers {"streamId": params.stream}, then sends params.chunks data notifications
//                 and the end marker, params.delay_ms apart
//   "slow"        answers {"slow": true} after params.delay_ms
//   "never"       never answers
//   "exit"        ends the process with status 1 at once, as the library does when its start fails
// Boot configuration change events are passed on to the IDE as "fake.boot_changed" notifications;
// on_connected sends "fake.connected". Without a host server table (WebSocket mode) it records the
// CORVO_WS_TOKEN it sees in the file fake-seen-token of the data folder. Messages are read the way
// the library reads them (a broken surrogate escape is repaired).
#include <zuka/ipc/plugin_abi.h>
#include <zuka/ipc/text_repair.hpp>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace json = boost::json;

namespace {

const BB_IpcServerTable* host_server = nullptr;
const BB_IpcClientTable* host_client = nullptr;
int64_t boot_handle = -1;

std::mutex mutex;
std::condition_variable wake;
std::deque<std::function<void()>> tasks;
bool stopping = false;
std::thread worker;
std::vector<std::thread> helpers;
std::map<std::string, std::function<void(const json::object&)>> pending;  // our calls to the host
int next_call = 1;

void post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    wake.notify_all();
}

void run_worker() {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void send(int64_t connection, const json::value& message) {
    auto text = json::serialize(message);
    host_server->write(connection, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void reply(int64_t connection, const json::value& id, json::value result) {
    send(connection, json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void reply_error(int64_t connection, const json::value& id, int code, std::string_view message) {
    send(connection, json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

std::string new_call_id(std::string_view prefix, std::function<void(const json::object&)> on_reply) {
    std::lock_guard lock(mutex);
    auto id = std::string(prefix) + std::to_string(next_call++);
    pending[id] = std::move(on_reply);
    return id;
}

bool take_reply(const json::object& message) {
    const auto* id = message.if_contains("id");
    if (!id || !id->is_string() || message.contains("method")) return false;
    std::function<void(const json::object&)> on_reply;
    {
        std::lock_guard lock(mutex);
        auto it = pending.find(std::string(id->as_string()));
        if (it == pending.end()) return false;
        on_reply = std::move(it->second);
        pending.erase(it);
    }
    on_reply(message);
    return true;
}

// Answers the original request with the result or error of a reply from the host.
std::function<void(const json::object&)> relay(int64_t connection, json::value id) {
    return [connection, id](const json::object& answer) {
        json::object message{{"jsonrpc", "2.0"}, {"id", id}};
        if (const auto* error = answer.if_contains("error")) message["error"] = *error;
        else message["result"] = answer.contains("result") ? answer.at("result") : json::value(nullptr);
        send(connection, message);
    };
}

int64_t number(const json::object& params, std::string_view key, int64_t fallback) {
    const auto* value = params.if_contains(key);
    return value && value->is_int64() ? value->as_int64() : fallback;
}

// false when BP_Shutdown came first
bool sleep_ms(int64_t ms) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return stopping; });
}

void handle(int64_t connection, const json::object& message) {
    if (take_reply(message)) return;
    const auto* method_value = message.if_contains("method");
    if (!method_value || !method_value->is_string()) return;
    std::string method(method_value->as_string());
    json::value id = message.contains("id") ? message.at("id") : json::value(nullptr);
    json::value params_value = message.contains("params") ? message.at("params") : json::value(nullptr);
    json::object params = params_value.is_object() ? params_value.as_object() : json::object{};

    if (method == "ping_test") {
        reply(connection, id, params.contains("packet") ? params.at("packet") : json::value(nullptr));
    } else if (method == "boot_config") {
        std::string boot_method = params.contains("method") ? std::string(params.at("method").as_string())
                                                            : "BootService.getBootConfig";
        auto call_id = new_call_id("boot-", relay(connection, id));
        auto text = json::serialize(
            json::object{{"jsonrpc", "2.0"}, {"id", call_id}, {"method", boot_method}, {"params", json::array{}}});
        host_client->write(boot_handle, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    } else if (method == "connect") {
        std::string name(params.at("name").as_string());
        reply(connection, id, {{"handle", host_client->connect(reinterpret_cast<const uint8_t*>(name.data()), name.size())}});
    } else if (method == "command") {
        json::value args = nullptr;
        if (params.contains("args")) args = json::array{json::serialize(params.at("args"))};
        json::object request{{"session_id", "session-1"},
                             {"command_id", params.at("command_id")},
                             {"args", args},
                             {"timeout_ms", 10000},
                             {"extra", nullptr}};
        json::object packet{{"packet_type", "request"},
                            {"channel_id", "5f0c6a4e-8d2b-4c1e-9a7f-3b2d1e0c9a8b"},
                            {"session_id", "session-1"},
                            {"params", request}};
        auto call_id = new_call_id("cmd-", relay(connection, id));
        send(connection, json::object{{"jsonrpc", "2.0"}, {"id", call_id}, {"method", "execute_command"},
                                      {"params", json::array{packet}}});
    } else if (method == "stream") {
        std::string stream(params.at("stream").as_string());
        reply(connection, id, {{"streamId", stream}});
        auto chunks = number(params, "chunks", 1);
        auto delay = number(params, "delay_ms", 0);
        std::lock_guard lock(mutex);
        helpers.emplace_back([connection, stream, chunks, delay] {
            int64_t index = 0;
            for (; index < chunks; ++index) {
                if (!sleep_ms(delay)) return;
                send(connection, json::object{{"jsonrpc", "2.0"},
                                              {"method", "rpc.stream." + stream},
                                              {"params", {{"data", index}}},
                                              {"meta", {{"stream", true}, {"streamId", stream}, {"chunkIndex", index}}}});
            }
            if (!sleep_ms(delay)) return;
            send(connection,
                 json::object{{"jsonrpc", "2.0"},
                              {"method", "rpc.stream." + stream},
                              {"params", {{"data", nullptr}}},
                              {"meta", {{"stream", true}, {"streamId", stream}, {"chunkIndex", index}, {"done", true}}}});
        });
    } else if (method == "slow") {
        auto delay = number(params, "delay_ms", 0);
        std::lock_guard lock(mutex);
        helpers.emplace_back([connection, id, delay] {
            if (sleep_ms(delay)) reply(connection, id, {{"slow", true}});
        });
    } else if (method == "never") {
    } else if (method == "exit") {
        std::fflush(nullptr);
        std::_Exit(1);
    } else if (message.contains("id")) {
        reply_error(connection, id, -32601, "Method not found");
    }
}

void on_connected(int64_t server, int64_t connection) {
    post([server, connection] {
        send(connection, json::object{{"jsonrpc", "2.0"},
                                      {"method", "fake.connected"},
                                      {"params", {{"server", server}, {"connection", connection}}}});
    });
}

void on_message(int64_t, int64_t connection, const uint8_t* data, size_t len) {
    // read as the library reads: a broken surrogate escape is repaired
    auto value = zuka::ipc::parse_json_with_repair_bytes(std::string_view(reinterpret_cast<const char*>(data), len));
    if (!value || !value->is_object()) {
        post([connection] { reply_error(connection, nullptr, -32700, "Parse error"); });
        return;
    }
    auto& message = value->as_object();
    const auto* method = message.if_contains("method");
    if (method && method->is_string() && method->as_string() == "echo") {
        // answered on the host's own thread, inside its call
        reply(connection, message.at("id"), message.contains("params") ? message.at("params") : json::value(nullptr));
        return;
    }
    post([connection, message = std::move(message)] { handle(connection, message); });
}

void on_disconnected(int64_t server, int64_t connection) {
    std::fprintf(stderr, "fake: on_disconnected server=%lld connection=%lld\n", static_cast<long long>(server),
                 static_cast<long long>(connection));
}

void on_client_message(int64_t, const uint8_t* data, size_t len) {
    std::string text(reinterpret_cast<const char*>(data), len);
    post([text] {
        boost::system::error_code ec;
        auto value = json::parse(text, ec);
        if (ec || !value.is_object()) return;
        auto& message = value.as_object();
        if (take_reply(message)) return;
        const auto* method = message.if_contains("method");
        if (method && method->is_string() && host_server) {
            send(1, json::object{{"jsonrpc", "2.0"},
                                 {"method", "fake.boot_changed"},
                                 {"params", message.contains("params") ? message.at("params") : json::value(nullptr)}});
        }
    });
}

const BP_IpcServerTable server_table{on_connected, on_message, on_disconnected};
const BP_IpcClientTable client_table{on_client_message};

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t BP_Initialize(int32_t, BB_GetInterfaceFn getter) {
    std::printf("BP_Initialize called\n");
    std::fflush(stdout);
    host_server = static_cast<const BB_IpcServerTable*>(getter(BB_IPC_SERVER_NAME));
    host_client = static_cast<const BB_IpcClientTable*>(getter(BB_IPC_CLIENT_NAME));
    worker = std::thread(run_worker);
    if (host_client) {
        auto channel = env_or("VEMO_CONFIG_CHANNEL", "vemo-config-channel");
        boot_handle = host_client->connect(reinterpret_cast<const uint8_t*>(channel.data()), channel.size());
        std::fprintf(stderr, "fake: boot channel handle=%lld\n", static_cast<long long>(boot_handle));
    }
    if (!host_server) {
        std::fprintf(stderr, "fake: no host server table\n");
        std::ofstream(env_or("KESTO_MODULAR_DATA_DIR", ".") + "/fake-seen-token") << env_or("CORVO_WS_TOKEN", "");
        return 0;
    }
    auto name = env_or("ZUKA_IPC_SERVICE_NAME", "corvo");
    host_server->start_server(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    return 0;
}

__attribute__((visibility("default"))) const void* BP_GetInterface(const char* name) {
    std::string_view wanted = name;
    if (wanted == "BP_IPC_SERVER;1.0") return &server_table;
    if (wanted == "BP_IPC_CLIENT;1.0") return &client_table;
    return nullptr;
}

__attribute__((visibility("default"))) void BP_Shutdown(void) {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        running.swap(helpers);
    }
    wake.notify_all();
    for (auto& thread : running) thread.join();
    if (worker.joinable()) worker.join();
    std::fprintf(stderr, "fake: BP_Shutdown\n");
}

}  // extern "C"
