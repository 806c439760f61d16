#include "handler/ckg.hpp"

#include "domain/ckg/ckg_service.hpp"
#include "handler/validate.hpp"

#include <cstdint>

namespace corvo::handler {

namespace {

struct CKGUpdatePortRequest {
    std::uint32_t port = 0;
};
CORVO_JSON_RECORD(CKGUpdatePortRequest, (), (port))

}  // namespace

boost::asio::awaitable<void> CKGHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                    std::shared_ptr<const chat::AgentContext>,
                                                    base::CancellationToken) {
    if (request.method != "update_port") {
        (void)co_await base->send_unknown_method("corvo::handler::ckg::CKGHandler", std::move(request.method));
        co_return;
    }
    auto args = validate_dto<CKGUpdatePortRequest>(request.data);
    if (!args) {
        (void)co_await base->send_error(std::move(args.error()));
        co_return;
    }
    auto service = base->service<ckg::CKGService>();
    co_await service->update_port(args->port);
    (void)co_await base->send_empty_success();
}

}  // namespace corvo::handler
