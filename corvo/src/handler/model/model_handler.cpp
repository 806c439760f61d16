#include "handler/model/model_handler.hpp"

#include "domain/model/auto_mode.hpp"
#include "handler/validate.hpp"

namespace corvo::handler {

namespace {

// Starts the prefetch of the key unless one is registered, and answers "ok" without waiting for
// the back end.
boost::asio::awaitable<void> prefetch_for_auto(const Request& request, BaseHandler& base,
                                               const chat::AgentContext& context) {
    auto args = validate_dto<model::PrefetchForAutoModelRequest>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    auto prefetch = base.service<model::AutoModePrefetch>();
    prefetch->prefetch_custom_model_for_auto_mode(context, std::move(args->session_id), args->agent_type,
                                                  args->require_multimodal);
    (void)co_await base.send_success(std::string("ok"));
}

}  // namespace

boost::asio::awaitable<void> ModelRequestHandler::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                         std::shared_ptr<const chat::AgentContext> context,
                                                         base::CancellationToken) {
    if (request.method == "prefetch_for_auto") {
        co_await prefetch_for_auto(request, *base, *context);
        co_return;
    }
    (void)co_await base->send_unknown_method(std::string(model_handler_type_name), std::move(request.method));
}

}  // namespace corvo::handler
