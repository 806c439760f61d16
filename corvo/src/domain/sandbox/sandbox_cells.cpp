#include "domain/sandbox/sandbox_cells.hpp"

#include "corvo/sandbox/macos_sandbox.hpp"

#include <mutex>

namespace corvo::sandbox_cells {

namespace {
struct Cells {
    std::mutex m;
    sandbox::SandboxHandle instance;
    std::optional<std::string> path;
};
Cells& cells() {
    static Cells* c = new Cells();
    return *c;
}
}  // namespace

void set_sandbox_storage(const std::string& storage_path) {
    auto& c = cells();
    std::lock_guard lock(c.m);
    if (!c.instance) c.instance = sandbox::new_mac_os_sandbox(storage_path);
    if (!c.path) c.path = storage_path;
}

sandbox::SandboxHandle sandbox_instance() {
    auto& c = cells();
    std::lock_guard lock(c.m);
    return c.instance;
}

std::optional<std::string> sandbox_config_storage_path() {
    auto& c = cells();
    std::lock_guard lock(c.m);
    return c.path;
}

}  // namespace corvo::sandbox_cells
