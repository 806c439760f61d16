#include "boot_service.hpp"

#include "json_file.hpp"
#include "notes.hpp"

#include <boost/json/serialize.hpp>

#include <vector>

namespace corvo::host {
namespace json = boost::json;

namespace {

std::string error_reply(const json::value& id, int code, std::string_view message) {
    json::object reply{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    return json::serialize(reply);
}

}  // namespace

BootService::BootService(std::string channel, json::object record, std::optional<std::string> file,
                         const BP_IpcClientTable* library, SerialExecutor& executor)
    : channel_(std::move(channel)), file_(std::move(file)), library_(library), executor_(executor),
      record_(std::move(record)) {
    if (file_) last_seen_ = read_file(*file_);
}

BootService::~BootService() { stop(); }

json::object BootService::builtin_record() {
    return json::object{
        {"agent",
         {{"domain", "http://127.0.0.1"},
          {"appId", "corvo-host"},
          {"misc", {{"ideCn", ""}, {"ideUs", ""}, {"wendrix", ""}, {"iac", ""}}}}},
        {"ckg", {{"domain", "http://127.0.0.1"}}},
        {"quenby",
         {{"appId", 0},
          {"appKey", ""},
          {"channelDomain", ""},
          {"vantorDomain", ""},
          {"supportChangeAppId", false},
          {"engine", ""}}},
        {"drelm",
         {{"domain", ""},
          {"bid", ""},
          {"aid", 0},
          {"token", ""},
          {"supportChangeInstance", false},
          {"engine", ""}}},
        {"ws", {{"domain", "ws://127.0.0.1"}}},
        {"userInfo",
         {{"token", "corvo-host-user-token"},
          {"refreshToken", ""},
          {"expiredAt", "2099-12-31T23:59:59Z"},
          {"userId", "10001"},
          {"tokenReleaseAt", ""}}},
    };
}

int64_t BootService::connect(std::string_view server_name) {
    if (server_name != channel_) {
        note("connect(\"{}\"): no such server, returning -1", server_name);
        return -1;
    }
    int64_t handle;
    {
        std::lock_guard lock(mutex_);
        handle = next_handle_++;
        open_.insert(handle);
    }
    note("connect(\"{}\") -> client {}", server_name, handle);
    return handle;
}

void BootService::disconnect(int64_t handle) {
    std::lock_guard lock(mutex_);
    open_.erase(handle);
}

void BootService::write(int64_t handle, std::span<const uint8_t> data) {
    {
        std::lock_guard lock(mutex_);
        if (!open_.contains(handle)) {
            note("write on client {}, which is not open; dropped", handle);
            return;
        }
    }
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    auto message = parse_json(text);
    if (!message) {
        deliver(handle, error_reply(nullptr, -32700, "Parse error"));
        return;
    }
    const auto* object = message->if_object();
    const auto* method = object ? object->if_contains("method") : nullptr;
    const auto* id = object ? object->if_contains("id") : nullptr;
    if (!method || !id) return;  // notifications and responses need no answer
    if (!method->is_string()) {
        deliver(handle, error_reply(*id, -32600, "Invalid Request"));
        return;
    }
    if (method->as_string() != get_boot_config_method) {
        deliver(handle, error_reply(*id, -32601, "Method not found"));
        return;
    }
    json::object reply{{"jsonrpc", "2.0"}, {"id", *id}};
    {
        std::lock_guard lock(mutex_);
        reply["result"] = record_;
    }
    deliver(handle, json::serialize(reply));
}

void BootService::deliver(int64_t handle, std::string message) {
    if (!library_ || !library_->on_message) {
        if (!reported_no_table_.exchange(true)) note("the library offers no BP_IPC_CLIENT;1.0 table; boot channel replies are dropped");
        return;
    }
    executor_.post([library = library_, handle, message = std::move(message)] {
        library->on_message(handle, reinterpret_cast<const uint8_t*>(message.data()), message.size());
    });
}

void BootService::start_watching() {
    if (!file_ || watcher_.joinable()) return;
    watcher_ = std::thread([this] { watch(); });
}

void BootService::stop() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

void BootService::watch() {
    std::unique_lock lock(stop_mutex_);
    while (!stop_wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; })) {
        lock.unlock();
        check_file();
        lock.lock();
    }
}

void BootService::check_file() {
    auto content = read_file(*file_);
    if (!content) {
        if (!reported_unreadable_) note("--boot-config {}: cannot read the file; keeping the current record", *file_);
        reported_unreadable_ = true;
        return;
    }
    reported_unreadable_ = false;
    if (content == last_seen_) return;
    last_seen_ = content;
    auto value = parse_json(*content);
    if (!value || !value->is_object()) {
        note("--boot-config {} changed but is {}; keeping the current record", *file_,
             value ? std::string("not a JSON object") : "not valid JSON: " + value.error());
        return;
    }
    std::vector<int64_t> targets;
    json::object notification{{"jsonrpc", "2.0"}, {"method", boot_config_changed_method}};
    {
        std::lock_guard lock(mutex_);
        record_ = value->as_object();
        notification["params"] = json::array{record_};
        targets.assign(open_.begin(), open_.end());
    }
    note("--boot-config {} changed; notifying {} client(s)", *file_, targets.size());
    auto text = json::serialize(notification);
    for (auto handle : targets) deliver(handle, text);
}

}  // namespace corvo::host
