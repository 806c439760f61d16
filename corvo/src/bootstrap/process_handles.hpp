#pragma once
// What the composition root makes when the library is initialised, before start-up, and hands to
// the parts that share it: the boot configuration watcher, start-up and the domain module.

#include "domain/model/custom_model_proxy.hpp"
#include "domain/model/local_config_source.hpp"
#include "domain/model/model_config_cache.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/model_sync_control.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>

namespace corvo::bootstrap {

struct ProcessHandles {
    // The background model sync listens on it; the watcher pauses the sync through it.
    std::shared_ptr<model::ModelSyncControl> model_sync_control;
    // The relay tunnel of user-configured models; the watcher closes its client on every change.
    std::shared_ptr<model::CustomModelProxy> custom_model_proxy;
    // The model configuration cache, made by start-up once the agent database is open.
    std::shared_ptr<model::ModelConfigDbCacheCell> model_config_cache;
    // The model catalogue the sync merges into and the chat, prompt, plan and history services read.
    std::shared_ptr<model::SharedModelManager> model_manager;
};

// Every handle empty of work: no sync listens, no proxy manager exists, no cache is made, the model
// catalogue is empty. Tasks
// the handles start later run on `executor`.
std::shared_ptr<ProcessHandles> make_process_handles(boost::asio::any_io_executor executor);

// What start-up made before the domain module, for the components built on it.
struct ModuleInputs {
    std::shared_ptr<ProcessHandles> handles;
    // The configuration repository LOCAL_IAC_DIR names, when it names one.
    std::optional<model::ConfigRepository> config_repository;
};

}  // namespace corvo::bootstrap
