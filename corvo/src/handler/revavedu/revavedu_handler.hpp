#pragma once
// The "revavedu" service, the IDE's entry to the repository wiki: its status with the local copy
// brought up to date, its clearing, the progress of its generation (also pausing and cancelling)
// and the diff cache for wiki updates.

#include "handler/service_handler.hpp"

namespace corvo::handler {

class RevaveduHandlerImpl final : public RevaveduHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler
