/*
 * Allocates the objects that start-up, the watcher and the domain module share. The executor goes
 * only to the custom-model proxy, along with the builder it gets its tunnels from; the other
 * handles start default-constructed.
 */
#include "bootstrap/process_handles.hpp"
#include "bootstrap/relay_tunnel_builder.hpp"

namespace corvo::bootstrap {

std::shared_ptr<ProcessHandles> make_process_handles(boost::asio::any_io_executor executor) {
    auto handles = std::make_shared<ProcessHandles>();
    handles->model_sync_control = std::make_shared<model::ModelSyncControl>();
    handles->custom_model_proxy = std::make_shared<model::CustomModelProxy>(std::move(executor), relay_tunnel_builder());
    handles->model_config_cache = std::make_shared<model::ModelConfigDbCacheCell>();
    handles->model_manager = std::make_shared<model::SharedModelManager>();
    return handles;
}

}  // namespace corvo::bootstrap
