#pragma once
// The "ckg" service: "update_port" records the knowledge graph service's new port and connects
// there, answering success whatever the connection found. Its other methods are not built yet and
// answer as unknown.

#include "handler/service_handler.hpp"

namespace corvo::handler {

class CKGHandlerImpl final : public CKGHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler
