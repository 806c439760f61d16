#include "bootstrap/bootstrap.hpp"

#include "handler/router.hpp"
#include "infrastructure/towel/ipc.hpp"
#include "infrastructure/transport/websocket.hpp"

#include "corvo/base/log.hpp"

namespace corvo::bootstrap {

boost::asio::awaitable<void> bootstrap(std::shared_ptr<zuka::ipc::IpcServer> server) {
    auto context = std::make_shared<const handler::HandlerContext>();
    if (server) {
        CORVO_LOG_INFO("[Corvo Server] start ipc server");
        co_await towel::serve_ipc_connections(std::move(server), context);
        co_return;
    }
    CORVO_LOG_INFO("[Corvo Server] start websocket server");
    auto r = co_await transport::start_websocket_server(context);
    if (!r) CORVO_LOG_ERROR("[Corvo Server] failed to start server: {}", r.error().debug());
}

}  // namespace corvo::bootstrap
