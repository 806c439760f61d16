#pragma once
// The frame of a probe plug-in for corvo-host: the library's own IPC road and request routes, with
// one service of the plug-in's own, whose requests a function of the plug-in answers.

#include "handler/router.hpp"
#include "infrastructure/protocol/dispatcher.hpp"
#include "infrastructure/towel/ipc.hpp"

#include "corvo/base/runtime.hpp"
#include "zuka/ipc/ffi.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::e2e_probe {

// The texts of the list `key` of a request's data; none when it has no such list.
inline std::vector<std::string> texts(const boost::json::object& data, std::string_view key) {
    std::vector<std::string> out;
    if (const auto* list = data.if_contains(key))
        for (const auto& v : list->as_array()) out.emplace_back(v.as_string());
    return out;
}

// The data of the success reply to a request of the probe's service.
using ProbeAnswer = std::function<boost::asio::awaitable<boost::json::value>(corvo::protocol::Request)>;

class ProbeDispatcher final : public corvo::protocol::RequestDispatcher {
public:
    ProbeDispatcher(std::string service, ProbeAnswer answer,
                    std::shared_ptr<const corvo::protocol::RequestDispatcher> library)
        : service_(std::move(service)), answer_(std::move(answer)), library_(std::move(library)) {}

    boost::asio::awaitable<void> dispatch(corvo::protocol::Request request,
                                          std::unique_ptr<corvo::protocol::ReplySender> sender,
                                          base::CancellationToken disconnect) const override {
        if (request.service != service_) {
            co_await library_->dispatch(std::move(request), std::move(sender), std::move(disconnect));
            co_return;
        }
        auto data = co_await answer_(std::move(request));
        boost::json::object reply{{"code", 0}, {"message", "success"}, {"data", std::move(data)}};
        (void)co_await sender->send(std::move(reply));
    }

private:
    std::string service_;
    ProbeAnswer answer_;
    std::shared_ptr<const corvo::protocol::RequestDispatcher> library_;
};

// What the plug-in's BP_Initialize does: serves the host's IPC connections through the probe.
inline int32_t start_probe_plugin(int32_t module, BB_GetInterfaceFn getter, std::string service, ProbeAnswer answer) {
    zuka::ffi::set_host_getter(getter);
    zuka::ffi::init_frame(module);
    auto server = zuka::ffi::create_browser_server("corvo");
    if (!server) return 1;
    auto library = handler::make_dispatcher(std::make_shared<handler::HandlerContext>());
    auto probe = std::make_shared<ProbeDispatcher>(std::move(service), std::move(answer), std::move(library));
    boost::asio::co_spawn(base::task_runtime().io(), towel::serve_ipc_connections(*server, std::move(probe)),
                          boost::asio::detached);
    return 0;
}

}  // namespace corvo::e2e_probe
