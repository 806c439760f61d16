#pragma once
// The boot configuration source: one JSON-RPC connection to the host's boot channel that fetches
// the configuration, follows its change events, keeps the current record and hands each change to
// one registered callback.

#include "ai_config/boot_config.hpp"

#include "corvo/base/notifier.hpp"
#include "corvo/base/task_set.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace corvo::ai_config {

using BootConfigCallback = std::function<boost::asio::awaitable<std::expected<void, std::string>>(BootConfig)>;

class ZukaIPCSource {
public:
    explicit ZukaIPCSource(std::shared_ptr<zuka::rpc::RpcClient> client) : client_(std::move(client)) {}

    boost::asio::awaitable<std::expected<BootConfig, std::string>> fetch_boot_config();
    // Keeps the first callback; a later one is dropped.
    void set_callback(BootConfigCallback cb);
    BootConfigCallback callback() const;
    const std::shared_ptr<zuka::rpc::RpcClient>& client() const { return client_; }

private:
    std::shared_ptr<zuka::rpc::RpcClient> client_;
    mutable std::mutex m_;
    BootConfigCallback callback_;
};

boost::asio::awaitable<std::expected<std::shared_ptr<ZukaIPCSource>, std::string>> connect_boot_config_source();
boost::asio::awaitable<std::expected<void, std::string>> register_boot_config_callback(BootConfigCallback cb);
// The set the source's stream of configuration changes belongs to; BP_Shutdown cancels and awaits it.
base::TaskSet& boot_config_tasks();

// Stores the first record; returns false (leaving the stored one) when one is already there.
bool install_boot_config(BootConfig config);
bool boot_config_installed();
// A copy of the current record, or the empty record before one has arrived.
BootConfig get_boot_config();
// Counts the records stored: what is derived from the record is made again when it moves.
std::uint64_t boot_config_generation();
// Its monitoring part alone, copied without the rest.
Drelm get_boot_drelm_config();

// Applies one change (stores it, or installs it when nothing was stored yet).
void update_boot_config(BootConfig config);

// Woken after every applied boot configuration change; requests held back until the boot
// configuration matches them wait on it.
base::Notifier& boot_config_changed();

// The masked one-line form used in logs.
std::string boot_config_debug(const BootConfig& config);

}  // namespace corvo::ai_config
