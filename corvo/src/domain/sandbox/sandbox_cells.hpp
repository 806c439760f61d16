#pragma once
// The process-wide sandbox back end and the folder where sandbox configurations are stored; both
// are set once at start-up.

#include "corvo/sandbox/sandbox.hpp"

#include <optional>
#include <string>

namespace corvo::sandbox_cells {

// Creates the back end for `storage_path` and records the folder; later calls keep the first.
void set_sandbox_storage(const std::string& storage_path);
sandbox::SandboxHandle sandbox_instance();
std::optional<std::string> sandbox_config_storage_path();

}  // namespace corvo::sandbox_cells
