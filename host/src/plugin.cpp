/*
 * Loads the library and looks up its three entry points by name, returning a Plugin only when all
 * are found, so its calls need no null checks.
 */
#include "plugin.hpp"

#include <fmt/core.h>

#include <dlfcn.h>

namespace corvo::host {

std::expected<Plugin, std::string> Plugin::load(const std::string& path) {
    // RTLD_NOW resolves the library's function references here, so an unresolved one fails the
    // load instead of a later call; RTLD_LOCAL keeps its symbols from libraries loaded afterwards.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(fmt::format("cannot load {}: {}", path, ::dlerror()));
    Plugin plugin;
    auto find = [&](const char* name) -> void* {
        void* symbol = ::dlsym(handle, name);
        return symbol;
    };
    plugin.initialize_ = reinterpret_cast<decltype(plugin.initialize_)>(find("BP_Initialize"));
    plugin.get_interface_ = reinterpret_cast<decltype(plugin.get_interface_)>(find("BP_GetInterface"));
    plugin.shutdown_ = reinterpret_cast<decltype(plugin.shutdown_)>(find("BP_Shutdown"));
    for (auto [name, found] : {std::pair{"BP_Initialize", plugin.initialize_ != nullptr},
                               std::pair{"BP_GetInterface", plugin.get_interface_ != nullptr},
                               std::pair{"BP_Shutdown", plugin.shutdown_ != nullptr}}) {
        if (!found) return std::unexpected(fmt::format("{} does not export {}", path, name));
    }
    return plugin;
}

}  // namespace corvo::host
