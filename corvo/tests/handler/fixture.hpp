/*
 * Collects what handlers send and runs their coroutines to completion from ordinary test code. A
 * request built by make_request goes through route_texts, which routes it with a fresh
 * CapturingSender, blocks until the coroutine is finished and returns the texts in sending order.
 * The senders share one Captured with the test, so the replies outlive the sender that took them.
 * context_with swaps a single service for a fake and leaves the default module beneath it.
 */
#pragma once
// A capturing reply sender and helpers to run coroutines of the router in tests.

#include "handler/router.hpp"
#include "handler/status.hpp"
#include "infrastructure/protocol/text_reply_sender.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace corvo::handler::testing {

// Replies may be written on a runtime thread while the test thread reads, so access goes through
// the mutex and texts returns a copy.
struct Captured {
    std::mutex m;
    std::vector<std::string> replies;
    // When set, a send returns an error and records nothing.
    bool fail = false;

    std::vector<std::string> texts() {
        std::lock_guard lock(m);
        return replies;
    }
};

// Takes replies written as text as they stand, as the transports do.
class CapturingSender final : public ReplySender, public protocol::TextReplySender {
public:
    explicit CapturingSender(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
    boost::asio::awaitable<std::expected<std::size_t, std::string>> send(bj::value reply) override {
        co_return keep(json::to_text(reply));
    }
    boost::asio::awaitable<std::expected<std::size_t, std::string>> send_text(std::string reply) override {
        co_return keep(std::move(reply));
    }
    // The clone writes to the same Captured, so replies sent through either end up in one list.
    std::unique_ptr<ReplySender> clone_box() const override { return std::make_unique<CapturingSender>(c_); }

private:
    std::expected<std::size_t, std::string> keep(std::string text) {
        std::lock_guard lock(c_->m);
        if (c_->fail) return std::unexpected(std::string("connection closed"));
        c_->replies.push_back(text);
        // The text was copied into the list, not moved, so its size in bytes is still right here.
        return text.size();
    }

    std::shared_ptr<Captured> c_;
};

template <class T>
T run(boost::asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine is finished and rethrows its exception.
    // Anything the coroutine refers to on the caller's stack therefore stays alive while it runs.
    return boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(a), boost::asio::use_future).get();
}

inline Request make_request(std::string service, std::string method, bj::value data = nullptr,
                            std::string user_id = "", std::string scope = "default") {
    Request r;
    r.service = std::move(service);
    r.method = std::move(method);
    r.data = std::move(data);
    r.user_info.name = "dev";
    r.user_info.token = "secret-token";
    r.user_info.user_id = std::move(user_id);
    r.user_info.scope = std::move(scope);
    r.client_info.connect_session_id = "conn-1";
    return r;
}

// The reply texts of one request routed with `context`.
inline std::vector<std::string> route_texts(Request request, std::shared_ptr<const HandlerContext> context) {
    auto captured = std::make_shared<Captured>();
    run(route(std::move(request), std::make_unique<CapturingSender>(captured), {}, std::move(context)));
    return captured->texts();
}

// A handler context whose services are the default ones with `service` registered as `Service`.
template <class Service, class Impl>
std::shared_ptr<const HandlerContext> context_with(std::shared_ptr<Impl> service) {
    auto m = framework::TypeRegistry::child_of(default_service_module());
    // Service has to be named by the caller, since it is the type the fake is registered under;
    // Impl is deduced from the argument.
    m->set_global<std::shared_ptr<Service>>(std::move(service));
    return std::make_shared<HandlerContext>(HandlerContext{m});
}


}  // namespace corvo::handler::testing
