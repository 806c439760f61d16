#pragma once
// The "sandbox" service: whether commands can run in the sandbox now (and how to recover it), a
// configuration's check, the dependencies' install, a configuration written, and one command run
// inside the sandbox, each over the process's sandbox back end in process.

#include "handler/service_handler.hpp"

namespace corvo::handler {

class SandboxHandlerImpl final : public SandboxHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler
