#pragma once
// The handlers of services that other areas own. Each is an interface registered in the service
// module under its own type.

#include "domain/records/chat/agent_context.hpp"
#include "handler/base_handler.hpp"
#include "handler/request_records.hpp"

#include "corvo/base/cancellation.hpp"

#include <memory>
#include <string>

namespace corvo::handler {

class ServiceHandler {
public:
    virtual ~ServiceHandler() = default;
    // `disconnect` fires when the connection that carried the request closes.
    virtual boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                                std::shared_ptr<const chat::AgentContext> context,
                                                base::CancellationToken disconnect) = 0;
};

class ChatHandler : public ServiceHandler {};
class TodoListHandler : public ServiceHandler {};
class ModelHandler : public ServiceHandler {};
class AgentHandler : public ServiceHandler {};
class CoreMemoryHandler : public ServiceHandler {};
class DSLAgentHandler : public ServiceHandler {};
class SkillImportHandler : public ServiceHandler {};
class CKGHandler : public ServiceHandler {};
class DocsetHandler : public ServiceHandler {};
class RevaveduHandler : public ServiceHandler {};
class MultimodalHandler : public ServiceHandler {};
class SnapshotHandler : public ServiceHandler {};
class IDEHandler : public ServiceHandler {};
class SandboxHandler : public ServiceHandler {};

}  // namespace corvo::handler
