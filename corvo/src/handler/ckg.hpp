#pragma once
// The "ckg" service: "init", "refresh_token", "setup" and "update_port" reach the knowledge graph
// service; the index methods are not built yet and answer as unknown.

#include "handler/service_handler.hpp"

namespace corvo::handler {

class CKGHandlerImpl final : public CKGHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler
