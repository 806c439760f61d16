#pragma once

#include <zuka/ipc/plugin_abi.h>

#include <expected>
#include <string>

namespace corvo::host {

// A loaded plug-in library and its three entry points. The library is never unloaded: its
// threads may run until the process ends.
class Plugin {
public:
    static std::expected<Plugin, std::string> load(const std::string& path);

    int32_t initialize(int32_t module, BB_GetInterfaceFn getter) const { return initialize_(module, getter); }
    const void* get_interface(const char* name) const { return get_interface_(name); }
    void shutdown() const { shutdown_(); }

private:
    decltype(&BP_Initialize) initialize_ = nullptr;
    decltype(&BP_GetInterface) get_interface_ = nullptr;
    decltype(&BP_Shutdown) shutdown_ = nullptr;
};

}  // namespace corvo::host
