#include "domain/model/custom_model_proxy.hpp"
#include "domain/model/model_sync_control.hpp"

namespace corvo::model {

ModelSyncControl& model_sync_control() {
    static ModelSyncControl* c = new ModelSyncControl();
    return *c;
}

boost::asio::awaitable<std::expected<void, base::Status>> close_custom_model_proxy_client() {
    // No chat request has created the manager yet.
    co_return std::expected<void, base::Status>{};
}

}  // namespace corvo::model
