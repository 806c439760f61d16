#pragma once
// The "snapshot" service: the IDE's calls on the agent's file snapshots (versions, updates, revert
// and its check, review, lists, diffs, touched files, deletions and clean-up).

#include "handler/service_handler.hpp"

namespace corvo::handler {

class SnapshotHandlerImpl final : public SnapshotHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler
