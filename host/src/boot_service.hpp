#pragma once

#include "serial_executor.hpp"

#include <zuka/ipc/plugin_abi.h>

#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace corvo::host {

inline constexpr std::string_view default_boot_channel = "vemo-config-channel";
inline constexpr std::string_view get_boot_config_method = "BootService.getBootConfig";
inline constexpr std::string_view boot_config_changed_method = "event:BootService.onDidBootConfigChanged";

// The host's IPC servers that the library reaches as a client: only the boot configuration
// channel. Answers its JSON-RPC requests and pushes a change notification when the boot
// configuration file changes on disk. Replies go to the library through its client table, always
// from the given executor.
class BootService {
public:
    BootService(std::string channel, boost::json::object record, std::optional<std::string> file,
                const BP_IpcClientTable* library, SerialExecutor& executor);
    ~BootService();
    BootService(const BootService&) = delete;
    BootService& operator=(const BootService&) = delete;

    // A minimal record: every required section, and a signed-in user.
    static boost::json::object builtin_record();

    const std::string& channel() const { return channel_; }

    // The slots of the host's client table.
    int64_t connect(std::string_view server_name);
    void write(int64_t handle, std::span<const uint8_t> data);
    void disconnect(int64_t handle);

    // Watches the file (when there is one) until stop(): the thread wakes only when the file or
    // its folder changes. A change to its content is pushed to every open client.
    void start_watching();
    void stop();

private:
    void deliver(int64_t handle, std::string message);
    void watch();
    void refresh_file_watch();
    void check_file();

    const std::string channel_;
    const std::optional<std::string> file_;
    const BP_IpcClientTable* const library_;
    SerialExecutor& executor_;

    std::mutex mutex_;
    boost::json::object record_;
    std::set<int64_t> open_;
    int64_t next_handle_ = 1;

    // watcher state, touched only by the watcher thread after start
    std::optional<std::string> last_seen_;
    bool reported_unreadable_ = false;

    // inotify descriptor with a watch on the file's folder (for the file's name) and one on the
    // file itself (following a symbolic link); the file watch is renewed by the watcher thread
    int changes_fd_ = -1;
    int folder_watch_ = -1;
    int file_watch_ = -1;
    int stop_fd_ = -1;  // an eventfd that stop() makes readable
    std::thread watcher_;
    std::atomic<bool> reported_no_table_ = false;
};

}  // namespace corvo::host
