#pragma once
// The "ide" service: "sync_builtin_skills" installs the builtin skills and answers success once the
// sync has ended, whatever it did.

#include "handler/service_handler.hpp"

namespace corvo::handler {

class IDEHandlerImpl final : public IDEHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler
