/*
 * Ties the shared handler context to route(), so that a caller holding only the dispatcher
 * interface can pass on a request.
 */
#include "handler/router.hpp"

namespace corvo::handler {

namespace {

class Router final : public protocol::RequestDispatcher {
public:
    explicit Router(std::shared_ptr<const HandlerContext> context) : context_(std::move(context)) {}

    boost::asio::awaitable<void> dispatch(Request request, std::unique_ptr<ReplySender> sender,
                                          base::CancellationToken disconnect) const override {
        // Not a coroutine itself: route() receives its own copy of the context pointer, so the
        // returned awaitable doesn't refer back to this object.
        return route(std::move(request), std::move(sender), std::move(disconnect), context_);
    }

private:
    std::shared_ptr<const HandlerContext> context_;
};

}  // namespace

std::shared_ptr<const protocol::RequestDispatcher> make_dispatcher(std::shared_ptr<const HandlerContext> context) {
    return std::make_shared<const Router>(std::move(context));
}

}  // namespace corvo::handler
