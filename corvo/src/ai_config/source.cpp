#include "ai_config/source.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "zuka/ipc/host_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <shared_mutex>

namespace corvo::ai_config {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

struct Cell {
    std::shared_mutex m;
    std::optional<BootConfig> value;
    std::uint64_t generation = 0;
};

Cell& boot_config_cell() {
    static Cell* c = new Cell();
    return *c;
}

// The source slot: created by the first caller that succeeds; others wait for it.
struct SourceSlot {
    std::mutex m;
    std::shared_ptr<ZukaIPCSource> source;
};

SourceSlot& source_slot() {
    static SourceSlot* s = new SourceSlot();
    return *s;
}

std::string list_debug(const std::vector<BootConfig>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += boot_config_debug(list[i]);
    }
    return out + "]";
}

asio::awaitable<void> start_boot_config_stream(std::shared_ptr<ZukaIPCSource> source) {
    CORVO_LOG_INFO("[ZukaIPCSource] start_boot_config_stream");
    auto ex = co_await asio::this_coro::executor;
    auto queue = base::AsyncQueue<bj::value>::make(ex);
    auto sender = std::make_shared<base::AsyncQueue<bj::value>::Sender>(std::move(queue.first));
    source->client()->subscribe_to_method("event:BootService.onDidBootConfigChanged",
                                          [sender](bj::value params) { sender->try_send(std::move(params)); });
    sender.reset();
    for (;;) {
        auto item = co_await queue.second.recv();
        if (!item) break;  // the connection closed
        if (base::logger().should_log(spdlog::level::debug))
            CORVO_LOG_DEBUG("[ZukaIPCSource] onDidBootConfigChanged: {}", base::redact_secrets(json::to_text(*item)));
        auto list = json::from_value<std::vector<BootConfig>>(*item);
        if (!list) {
            CORVO_LOG_ERROR("[ZukaIPCSource] onDidBootConfigChanged deserialize failed: {}", list.error().message);
            continue;
        }
        if (base::logger().should_log(spdlog::level::debug))
            CORVO_LOG_DEBUG("[ZukaIPCSource] onDidBootConfigChanged parsed: {}", list_debug(*list));
        if (list->empty()) {
            CORVO_LOG_ERROR("[ZukaIPCSource] onDidBootConfigChanged empty boot config");
            continue;
        }
        BootConfig first = std::move(list->front());
        BootConfig copy = first;
        update_boot_config(std::move(first));
        if (auto cb = source->callback()) {
            auto outcome = co_await cb(std::move(copy));
            if (!outcome) CORVO_LOG_ERROR("boot config callback failed: {}", outcome.error());
        }
    }
}

}  // namespace

std::string boot_config_debug(const BootConfig& config) { return json::debug_form(config); }

asio::awaitable<std::expected<BootConfig, std::string>> ZukaIPCSource::fetch_boot_config() {
    auto reply = co_await client_->request("BootService.getBootConfig", bj::value(bj::array()));
    if (!reply) co_return std::unexpected("get_boot_config failed: " + reply.error().debug());
    auto config = json::from_value<BootConfig>(*reply);
    if (!config) co_return std::unexpected("deserialize BootConfig failed: " + config.error().message);
    co_return std::move(*config);
}

void ZukaIPCSource::set_callback(BootConfigCallback cb) {
    std::lock_guard lock(m_);
    if (!callback_) callback_ = std::move(cb);
}

BootConfigCallback ZukaIPCSource::callback() const {
    std::lock_guard lock(m_);
    return callback_;
}

asio::awaitable<std::expected<std::shared_ptr<ZukaIPCSource>, std::string>> connect_boot_config_source() {
    auto ex = co_await asio::this_coro::executor;
    auto& slot = source_slot();
    // Opening the connection is quick and never waits on the host, so the slot's lock is held
    // while it happens (no suspension below): concurrent first callers get the one source.
    std::lock_guard lock(slot.m);
    if (slot.source) co_return slot.source;
    std::string channel = base::env_or(base::env::config_channel, "vemo-config-channel");
    auto client = zuka::ipc::open_host_rpc_client(channel, ex);
    if (!client) co_return std::unexpected("connect failed: " + client.error());
    CORVO_LOG_INFO("[ZukaIPCSource] connect to zuka ipc server");
    auto source = std::make_shared<ZukaIPCSource>(std::move(*client));
    boot_config_tasks().spawn(start_boot_config_stream(source), base::own_strand(ex));
    slot.source = source;
    co_return source;
}

base::TaskSet& boot_config_tasks() {
    static auto* set = new base::TaskSet("[ZukaIPCSource]");
    return *set;
}

asio::awaitable<std::expected<void, std::string>> register_boot_config_callback(BootConfigCallback cb) {
    auto source = co_await connect_boot_config_source();
    if (!source) co_return std::unexpected(std::move(source.error()));
    (*source)->set_callback(std::move(cb));
    co_return std::expected<void, std::string>{};
}

bool install_boot_config(BootConfig config) {
    auto& c = boot_config_cell();
    std::unique_lock lock(c.m);
    if (c.value) return false;
    c.value = std::move(config);
    ++c.generation;
    return true;
}

bool boot_config_installed() {
    auto& c = boot_config_cell();
    std::shared_lock lock(c.m);
    return c.value.has_value();
}

BootConfig get_boot_config() {
    auto& c = boot_config_cell();
    std::shared_lock lock(c.m);
    // Before the first record the empty record is handed out, but not stored: storing it would
    // make start-up skip the fetch of the real one.
    return c.value ? *c.value : BootConfig{};
}

Drelm get_boot_drelm_config() {
    auto& c = boot_config_cell();
    std::shared_lock lock(c.m);
    return c.value ? c.value->drelm : Drelm{};
}

void update_boot_config(BootConfig config) {
    CORVO_LOG_INFO("[ZukaIPCSource] update_boot_config: {}", boot_config_debug(config));
    auto& c = boot_config_cell();
    std::unique_lock lock(c.m);
    CORVO_LOG_INFO("[BootConfig] update boot config: {}", boot_config_debug(config));
    // A change that arrives before the first fetch is kept, not lost.
    c.value = std::move(config);
    ++c.generation;
}

std::uint64_t boot_config_generation() {
    auto& c = boot_config_cell();
    std::shared_lock lock(c.m);
    return c.generation;
}

base::Notifier& boot_config_changed() {
    static base::Notifier* n = new base::Notifier();
    return *n;
}

}  // namespace corvo::ai_config
