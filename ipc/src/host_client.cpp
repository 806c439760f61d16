#include "zuka/ipc/host_client.hpp"

#include "zuka/ipc/endpoints.hpp"
#include "zuka/ipc/ffi.hpp"

namespace zuka::ipc {

namespace {

class HostClientTransport final : public rpc::ClientTransport {
public:
    HostClientTransport(ClientConnectionSender sender, ClientConnectionReceiver receiver)
        : sender_(std::move(sender)), receiver_(std::move(receiver)) {}

    boost::asio::awaitable<std::expected<void, IoError>> send(std::string text) override {
        co_return sender_.send(std::move(text));
    }
    boost::asio::awaitable<std::expected<std::string, IoError>> receive() override {
        co_return co_await receiver_.receive();
    }

private:
    ClientConnectionSender sender_;
    ClientConnectionReceiver receiver_;
};

}  // namespace

std::expected<std::shared_ptr<rpc::RpcClient>, std::string> open_host_rpc_client(std::string_view server_name,
                                                                                 boost::asio::any_io_executor ex) {
    auto handle = ffi::create_browser_client(server_name);
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto transport = std::make_shared<HostClientTransport>(ClientConnectionSender(handle->outgoing, handle->shutdown),
                                                           ClientConnectionReceiver(handle->events));
    return rpc::RpcClient::start(std::move(ex), std::move(transport));
}

}  // namespace zuka::ipc
