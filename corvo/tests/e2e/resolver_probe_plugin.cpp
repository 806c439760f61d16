// A plug-in for corvo-host made of the library's own IPC road, IDE command bridge and context
// resolvers, with one request of its own: service "context_probe" runs the "code_user_message"
// resolver for the files and symbols in its data, for the request's session, and answers with the
// result. No route of the library reaches the resolvers yet; this stands in for one.

#include "domain/context_resolver/resolvers.hpp"
#include "handler/router.hpp"
#include "infrastructure/protocol/dispatcher.hpp"
#include "infrastructure/towel/ipc.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/runtime.hpp"
#include "zuka/ipc/ffi.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace corvo;

std::vector<std::string> texts(const bj::value& data, std::string_view key) {
    std::vector<std::string> out;
    if (const auto* list = data.as_object().if_contains(key))
        for (const auto& v : list->as_array()) out.emplace_back(v.as_string());
    return out;
}

class ProbeDispatcher final : public corvo::protocol::RequestDispatcher {
public:
    explicit ProbeDispatcher(std::shared_ptr<const corvo::protocol::RequestDispatcher> library)
        : library_(std::move(library)) {}

    asio::awaitable<void> dispatch(corvo::protocol::Request request, std::unique_ptr<corvo::protocol::ReplySender> sender,
                                   base::CancellationToken disconnect) const override {
        if (request.service != "context_probe") {
            co_await library_->dispatch(std::move(request), std::move(sender), std::move(disconnect));
            co_return;
        }
        context::ContextResolverContext c;
        c.request_context.connect_session_id = request.client_info.connect_session_id;
        c.request_context.chat_session_id = "chat-1";
        context::WorkspaceContext w;
        w.workspace_folders = texts(request.data, "workspace_folders");
        c.workspace_context = w;
        auto& mentions = c.mention_context.emplace();
        std::vector<chat::MentionHashFile> files;
        for (auto& path : texts(request.data, "files")) files.push_back({std::move(path), std::nullopt});
        mentions.hash_files = std::move(files);
        std::vector<chat::MentionHashSymbol> symbols;
        for (auto& path : texts(request.data, "symbols")) symbols.push_back({std::move(path), "f", chat::MentionSymbolKind::Function, 1, 2, std::nullopt});
        mentions.hash_symbols = std::move(symbols);

        context_resolver::CodeUserMessageResolver resolver;
        auto result = co_await resolver.resolve(std::move(c));
        bj::object reply{{"code", 0}, {"message", "success"}, {"data", json::encode(result)}};
        (void)co_await sender->send(std::move(reply));
    }

private:
    std::shared_ptr<const corvo::protocol::RequestDispatcher> library_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t BP_Initialize(int32_t module, BB_GetInterfaceFn getter) {
    zuka::ffi::set_host_getter(getter);
    zuka::ffi::init_frame(module);
    auto server = zuka::ffi::create_browser_server("corvo");
    if (!server) return 1;
    auto library = handler::make_dispatcher(std::make_shared<handler::HandlerContext>());
    asio::co_spawn(base::task_runtime().io(),
                   towel::serve_ipc_connections(*server, std::make_shared<ProbeDispatcher>(std::move(library))),
                   asio::detached);
    return 0;
}
