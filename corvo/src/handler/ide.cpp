#include "handler/ide.hpp"

#include "domain/skill/builtin_skill_sync.hpp"

#include "corvo/base/log.hpp"

namespace corvo::handler {

boost::asio::awaitable<void> IDEHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                    std::shared_ptr<const chat::AgentContext> context,
                                                    base::CancellationToken) {
    if (request.method != "sync_builtin_skills") {
        (void)co_await base->send_unknown_method("corvo::handler::ide::IDEHandler", std::move(request.method));
        co_return;
    }
    const auto* sync = base->services().try_get_global<std::shared_ptr<skill::BuiltinSkillSync>>();
    if (sync && *sync) {
        chat::AgentContext copy = *context;
        co_await (*sync)->sync_builtin_skills(std::move(copy));
    } else {
        CORVO_LOG_WARN("[IDEHandler] the builtin skill sync is not available");
    }
    (void)co_await base->send_empty_success();
}

}  // namespace corvo::handler
