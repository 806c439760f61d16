/*
 * Serves a boot record over one named channel and keeps it in step with a file on disk. connect()
 * opens a numbered client; write() parses one message from it and passes the reply to deliver(),
 * which queues it on the executor. A watcher thread sleeps in poll() until inotify reports
 * something, then check_file() compares the text with the last one seen, replaces record_ and
 * pushes it to the open clients. mutex_ guards record_, open_ and next_handle_, and is released
 * before a message is delivered. stop() joins the watcher before closing the descriptors it polls.
 */
#include "boot_service.hpp"

#include "json_file.hpp"
#include "notes.hpp"

#include <boost/json/serialize.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace corvo::host {
namespace json = boost::json;

namespace {

// Boost.JSON turns a braced list into an object when each element is a pair starting with a
// string. An unknown method sent with id 7 thus gives
// {"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}}.
std::string error_reply(const json::value& id, int code, std::string_view message) {
    json::object reply{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    return json::serialize(reply);
}

}  // namespace

BootService::BootService(std::string channel, json::object record, std::optional<std::string> file,
                         const BP_IpcClientTable* library, SerialExecutor& executor)
    : channel_(std::move(channel)), file_(std::move(file)), library_(library), executor_(executor),
      record_(std::move(record)) {
    // Keeps the text so that the watcher's first check pushes nothing for an unchanged file. If
    // this read fails, last_seen_ stays unset and the first readable content counts as a change.
    if (file_) {
        if (auto content = read_file(*file_)) last_seen_ = std::move(*content);
    }
}

// The watcher thread uses this object, and destroying a joinable std::thread ends the program, so
// the thread is joined first.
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
        // Handles count up from 1 and are not given out again after disconnect(), so a late write
        // on a closed handle cannot be taken for a newer client's.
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
        // Text that cannot be parsed yields no id to echo, so the reply carries a null one.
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
        // The record is copied under the lock because the watcher may be replacing it; serialising
        // then works on the copy with the lock released.
        std::lock_guard lock(mutex_);
        reply["result"] = record_;
    }
    deliver(handle, json::serialize(reply));
}

void BootService::deliver(int64_t handle, std::string message) {
    if (!library_ || !library_->on_message) {
        // exchange() returns the old value, so the note appears once even if a client's write and
        // the watcher get here together.
        if (!reported_no_table_.exchange(true)) note("the library offers no BP_IPC_CLIENT;1.0 table; boot channel replies are dropped");
        return;
    }
    // The task owns the message text and its own copy of the table pointer, so the bytes stay
    // valid throughout on_message and the task does not touch this object.
    executor_.post([library = library_, handle, message = std::move(message)] {
        library->on_message(handle, reinterpret_cast<const uint8_t*>(message.data()), message.size());
    });
}

void BootService::start_watching() {
    if (!file_ || watcher_.joinable()) return;
    auto folder = std::filesystem::path(*file_).parent_path();
    // A bare name such as "boot.json" has an empty parent path, which inotify could not watch.
    if (folder.empty()) folder = ".";
    // Closes whichever descriptors were opened and sets them back to -1, so a later stop() has
    // nothing to signal or close.
    auto give_up = [&](const std::string& what, int error) {
        note("--boot-config {}: {}: {}; changes to the file are not pushed", *file_, what, std::strerror(error));
        for (int* fd : {&changes_fd_, &stop_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    };
    changes_fd_ = ::inotify_init1(IN_CLOEXEC);
    if (changes_fd_ < 0) return give_up("cannot watch the file", errno);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) return give_up("cannot watch the file", errno);
    // Editors replace the file (a rename onto its name) or write it in place: both show as an
    // event for its name in the folder.
    folder_watch_ = ::inotify_add_watch(changes_fd_, folder.c_str(),
                                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
    if (folder_watch_ < 0) {
        // Building the message below may change errno, so it is saved first.
        int error = errno;
        return give_up("cannot watch its folder " + folder.string(), error);
    }
    // The result is not checked: while the file does not exist there is no file watch, and the
    // folder watch reports when its name appears.
    refresh_file_watch();
    watcher_ = std::thread([this] { watch(); });
    ::pthread_setname_np(watcher_.native_handle(), "boot-watch");
}

// Calling this again is harmless: the descriptors are then -1 and the thread is no longer
// joinable. The eventfd takes writes of exactly eight bytes, hence the uint64_t.
void BootService::stop() {
    if (stop_fd_ >= 0) {
        uint64_t one = 1;
        while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    if (watcher_.joinable()) watcher_.join();
    for (int* fd : {&changes_fd_, &stop_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void BootService::refresh_file_watch() {
    // The same file keeps its watch; a new one (or the target of a changed link) gets a new one.
    file_watch_ = ::inotify_add_watch(changes_fd_, file_->c_str(), IN_CLOSE_WRITE);
}

void BootService::watch() {
    // a change between the first reading of the file and the start of the watches
    check_file();
    // Folder events carry only the bare name, so "/etc/x/boot.json" is matched as "boot.json".
    const auto name = std::filesystem::path(*file_).filename().string();
    // Has room for at least 16 events with the longest names, since a read fails if the next event
    // does not fit. The alignment lets events be read in place.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        pollfd waits[2] = {{changes_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            note("--boot-config {}: waiting for changes failed: {}; changes are no longer pushed", *file_,
                 std::strerror(errno));
            return;
        }
        // Tested before the changes, so a stop request wins over events still waiting.
        if (waits[1].revents != 0) return;
        ssize_t got = ::read(changes_fd_, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            note("--boot-config {}: reading changes failed: {}; changes are no longer pushed", *file_,
                 std::strerror(errno));
            return;
        }
        bool ours = false;
        bool folder_gone = false;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // len counts the padded name, not its letters: "boot.json" is padded to 16 bytes, so
            // with the 16-byte header the next event starts 32 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // The kernel dropped events, possibly one for this file, so the file is checked as if
            // it had changed.
            if (event->mask & IN_Q_OVERFLOW) {
                ours = true;
            } else if (event->wd == folder_watch_) {
                // IN_IGNORED means the kernel has removed the watch, as it does when the folder is
                // deleted.
                if (event->mask & IN_IGNORED) folder_gone = true;
                else if (event->len > 0 && name == event->name) ours = true;
            } else if (event->wd == file_watch_ && !(event->mask & IN_IGNORED)) {
                ours = true;
            }
        }
        // A batch of events leads to one check. The watch is renewed before reading, so a write to
        // a newly linked target after the read still raises an event.
        if (ours) {
            refresh_file_watch();
            check_file();
        }
        if (folder_gone) {
            note("--boot-config {}: its folder is gone; changes are no longer pushed", *file_);
            return;
        }
    }
}

void BootService::check_file() {
    auto content = read_file(*file_);
    if (!content) {
        // Noted once per unreadable spell. last_seen_ is kept, so a file that vanishes and returns
        // with the same text pushes nothing.
        if (!reported_unreadable_)
            note("--boot-config {}: cannot read the file: {}; keeping the current record", *file_, content.error());
        reported_unreadable_ = true;
        return;
    }
    reported_unreadable_ = false;
    if (last_seen_ == *content) return;
    // Stored before parsing, so invalid text is noted once and not on each later event. Going back
    // to the earlier valid text then counts as a change and is pushed again.
    last_seen_ = *content;
    auto value = parse_json(*content);
    if (!value || !value->is_object()) {
        note("--boot-config {} changed but is {}; keeping the current record", *file_,
             value ? std::string("not a JSON object") : "not valid JSON: " + value.error());
        return;
    }
    std::vector<int64_t> targets;
    json::object notification{{"jsonrpc", "2.0"}, {"method", boot_config_changed_method}};
    {
        // The record and the list of clients are taken under one lock: a client that connects
        // later is not notified, but its request already gets the new record.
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
