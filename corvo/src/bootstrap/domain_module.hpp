#pragma once
// The module of the domain services: one instance per interface, each made once with the
// interfaces it uses and shared by every handler, loop and background task. An area that has not
// landed yet is held by its stand-in. Nothing else makes a domain service.

#include "bootstrap/component_container.hpp"
#include "bootstrap/process_handles.hpp"
#include "handler/base_handler.hpp"
#include "infrastructure/dal/db.hpp"

#include <functional>
#include <memory>

namespace corvo::bootstrap {

// Provides the domain components to `container` in the order the module builds them; the
// repositories work on `db`, the model sync on what start-up made before (fresh handles and no
// configuration repository when none are given).
void wire_domain_services(ComponentContainer& container, const dal::AgentDbConnection& db,
                          const ModuleInputs& inputs = {});

// Replacements of provided components, applied after the wiring: a test build of the library
// installs them (before start-up) to run scripted stand-ins; the product installs none.
using ComponentOverrides = std::function<void(ComponentContainer&)>;
void install_component_overrides(ComponentOverrides overrides);

// The domain services over `db`, on top of the handler's own module.
std::shared_ptr<const handler::ServiceModule> build_domain_module(const dal::AgentDbConnection& db,
                                                                  const ModuleInputs& inputs = {});

// The process-wide module, built over `db` by the first call. Callers that arrive during that
// build wait for it; every call returns that same module for the rest of the process.
std::shared_ptr<const handler::ServiceModule> global_module(const dal::AgentDbConnection& db,
                                                            const ModuleInputs& inputs = {});

}  // namespace corvo::bootstrap
