/*
 * Decides step by step whether the chat memory features are on, asking one source after another
 * and stopping as soon as an answer settles the matter. The questions build on each other: virtual
 * paths fall back to the history question, which first requires chat memory itself. The free
 * functions take the process-wide gates, or a fallback when none are installed, and forward to the
 * method of the same name. The user-settings and experiment sources may be empty functions and are
 * tested before use, whereas the constructor guarantees a dynamic-configuration source. The
 * context service at the end is independent of the gates.
 */
#include "domain/memory/chat_memory/chat_memory_gates.hpp"

#include "domain/dynamic_config/dynamic_config_cache.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>

namespace corvo::memory {

namespace asio = boost::asio;

namespace {

// The default source: it turns the cache's error into display text, the error type that
// ChatMemorySources expects.
asio::awaitable<std::expected<dynamic_config::DynamicConfigData, std::string>> cached_dynamic_config(
    chat::AgentContext context) {
    auto r = co_await dynamic_config::get_dynamic_config_with_fetch(std::move(context), 100);
    if (!r) co_return std::unexpected(r.error().display());
    co_return std::move(*r);
}

std::string_view text_of(bool b) { return b ? "true" : "false"; }

// A function-local static exists from its first use, whatever the start-up order of other units.
// Reads and writes go through the atomic shared_ptr functions, since one shared_ptr object must
// not be read and replaced at once without them.
std::shared_ptr<const ChatMemoryGates>& installed() {
    static std::shared_ptr<const ChatMemoryGates> gates;
    return gates;
}

// Returns a share by value, never null. The fallback has neither user settings nor an experiment
// source, but its constructor still gives it the cached dynamic configuration. It is not stored in
// installed(), so a later installation takes effect.
std::shared_ptr<const ChatMemoryGates> current() {
    auto gates = std::atomic_load(&installed());
    if (!gates) {
        static const auto fallback = std::make_shared<const ChatMemoryGates>(ChatMemorySources{});
        return fallback;
    }
    return gates;
}

}  // namespace

ChatMemoryGates::ChatMemoryGates(ChatMemorySources sources) : sources_(std::move(sources)) {
    if (!sources_.dynamic_config) sources_.dynamic_config = &cached_dynamic_config;
}

// Asks without a model configuration and with the upgrade disallowed, so a user's "off" is final
// here.
asio::awaitable<bool> ChatMemoryGates::is_chat_memory_enabled(chat::AgentContext context) const {
    std::optional<model::ApplicationConfig> no_config;
    auto enabled = co_await is_chat_memory_enabled(std::move(no_config), std::move(context), false);
    co_return enabled.value_or(true);
}

asio::awaitable<std::optional<bool>> ChatMemoryGates::is_chat_memory_enabled(
    std::optional<model::ApplicationConfig> application_config, chat::AgentContext context,
    bool chat_memory_upgrade_allowed) const {
    std::optional<bool> user;
    // Three outcomes: empty when there is no source or no settings, otherwise true or false.
    // Unavailable outweighs enabled, so enabled=true with available=false counts as off.
    if (sources_.user_settings)
        if (auto settings = co_await sources_.user_settings(context))
            user = settings->available ? settings->enabled : false;
    const bool upgrade = application_config && application_config->upgrade_core_memory_by_chat_memory.value_or(false) &&
                         chat_memory_upgrade_allowed;
    // Only an explicit false stops here; unknown settings go on. With an upgrade the user's "off"
    // is passed over, yet the dynamic configuration can still answer false.
    if (user == std::optional<bool>(false) && !upgrade) {
        CORVO_LOG_INFO("[is_chat_memory_enabled] user config disabled, caller=chat_memory::service");
        co_return false;
    }
    // Stays true when the read fails or the section is missing.
    bool result = true;
    auto dynamic = co_await sources_.dynamic_config(std::move(context));
    if (!dynamic)
        CORVO_LOG_WARN("[is_chat_memory_enabled] get_ide_dynamic_config failed: {}", dynamic.error());
    else if (dynamic->kesto_app.chat_memory_config)
        result = dynamic->kesto_app.chat_memory_config->enabled;
    CORVO_LOG_INFO("[is_chat_memory_enabled] caller=chat_memory::service, result={}", text_of(result));
    co_return result;
}

asio::awaitable<bool> ChatMemoryGates::is_chat_memory_with_history_enabled(chat::AgentContext context) const {
    if (!co_await is_chat_memory_enabled(context)) {
        CORVO_LOG_INFO("[is_chat_memory_with_history_enabled] caller=chat_memory::service, chat_memory_enabled=false, "
                       "result=false");
        co_return false;
    }
    if (sources_.server_experiment) {
        auto on = co_await sources_.server_experiment(context);
        // Only a true decides, and then neither the dynamic switch nor the user's history setting
        // is consulted. False or no answer is not a refusal; the checks below go on.
        if (on.value_or(false)) {
            CORVO_LOG_INFO(
                "[is_chat_memory_with_history_enabled] caller=chat_memory::service, server_experiment=true, result=true");
            co_return true;
        }
    }
    auto dynamic = co_await sources_.dynamic_config(context);
    // Unlike in is_chat_memory_enabled, a failed read or a missing section means off.
    if (!dynamic || !dynamic->kesto_app.chat_memory_with_history || !dynamic->kesto_app.chat_memory_with_history->enable) {
        CORVO_LOG_INFO(
            "[is_chat_memory_with_history_enabled] caller=chat_memory::service, dynamic_enabled=false, result=false");
        co_return false;
    }
    std::optional<ChatMemorySettings> user;
    if (sources_.user_settings) user = co_await sources_.user_settings(std::move(context));
    // Without user settings the answer is false, although a default ChatMemorySettings has
    // with_history_enabled set to true.
    const bool with_history = user ? user->with_history_enabled : false;
    CORVO_LOG_INFO("[is_chat_memory_with_history_enabled] caller=chat_memory::service, dynamic_enabled=true, "
                   "with_history_enabled={}, result={}",
                   text_of(with_history), text_of(with_history));
    co_return with_history;
}

asio::awaitable<bool> ChatMemoryGates::is_virtual_path_enabled(chat::AgentContext context) const {
    auto dynamic = co_await sources_.dynamic_config(context);
    // This switch suffices by itself, even for a user who turned chat memory off. Otherwise the
    // history question decides, and the dynamic configuration may be read up to three times in one
    // call.
    if (dynamic && dynamic->kesto_app.virtual_path && dynamic->kesto_app.virtual_path->enable) {
        CORVO_LOG_INFO("[is_virtual_path_enabled] caller=cfs_resolver, dynamic_virtual_path_enable=true, result=true");
        co_return true;
    }
    const bool with_history = co_await is_chat_memory_with_history_enabled(std::move(context));
    CORVO_LOG_INFO("[is_virtual_path_enabled] caller=cfs_resolver, dynamic_virtual_path_enable=false, "
                   "chat_memory_with_history={}, result={}",
                   text_of(with_history), text_of(with_history));
    co_return with_history;
}

void install_chat_memory_gates(std::shared_ptr<const ChatMemoryGates> gates) {
    std::atomic_store(&installed(), std::move(gates));
}

asio::awaitable<bool> is_chat_memory_enabled(chat::AgentContext context) {
    // The local share lives in the coroutine frame and keeps the gates alive while the method is
    // suspended, even if others are installed meanwhile. The same holds for the forwarders below.
    auto gates = current();
    co_return co_await gates->is_chat_memory_enabled(std::move(context));
}

asio::awaitable<std::optional<bool>> is_chat_memory_enabled(std::optional<model::ApplicationConfig> application_config,
                                                            chat::AgentContext context,
                                                            bool chat_memory_upgrade_allowed) {
    auto gates = current();
    co_return co_await gates->is_chat_memory_enabled(std::move(application_config), std::move(context),
                                                     chat_memory_upgrade_allowed);
}

asio::awaitable<bool> is_chat_memory_with_history_enabled(chat::AgentContext context) {
    auto gates = current();
    co_return co_await gates->is_chat_memory_with_history_enabled(std::move(context));
}

asio::awaitable<bool> is_virtual_path_enabled(chat::AgentContext context) {
    auto gates = current();
    co_return co_await gates->is_virtual_path_enabled(std::move(context));
}

asio::awaitable<std::expected<boost::json::value, common::HandlerError>> ChatMemoryServiceImpl::obtain(boost::json::value) {
    // the list and the map, as one pair
    boost::json::array empty;
    // Position carries the meaning: the list comes first, the map second.
    empty.emplace_back(boost::json::array());
    empty.emplace_back(boost::json::object());
    co_return boost::json::value(std::move(empty));
}

}  // namespace corvo::memory
