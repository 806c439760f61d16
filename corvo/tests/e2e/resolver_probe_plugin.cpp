// A plug-in for corvo-host made of the library's own IPC road, IDE command bridge and context
// resolvers, with one request of its own: service "context_probe" runs the "code_user_message"
// resolver for the files and symbols in its data, for the request's session, and answers with the
// result. No route of the library reaches the resolvers yet; this stands in for one.

#include "probe_plugin_frame.hpp"

#include "domain/context_resolver/resolvers.hpp"

#include "corvo/base/json_codec.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace corvo;

asio::awaitable<bj::value> resolve_probe(corvo::protocol::Request request) {
    const auto& data = request.data.as_object();
    context::ContextResolverContext c;
    c.request_context.connect_session_id = request.client_info.connect_session_id;
    c.request_context.chat_session_id = "chat-1";
    context::WorkspaceContext w;
    w.workspace_folders = e2e_probe::texts(data, "workspace_folders");
    c.workspace_context = w;
    auto& mentions = c.mention_context.emplace();
    std::vector<chat::MentionHashFile> files;
    for (auto& path : e2e_probe::texts(data, "files")) files.push_back({std::move(path), std::nullopt});
    mentions.hash_files = std::move(files);
    std::vector<chat::MentionHashSymbol> symbols;
    for (auto& path : e2e_probe::texts(data, "symbols")) symbols.push_back({std::move(path), "f", chat::MentionSymbolKind::Function, 1, 2, std::nullopt});
    mentions.hash_symbols = std::move(symbols);

    context_resolver::CodeUserMessageResolver resolver;
    auto result = co_await resolver.resolve(std::move(c));
    co_return json::encode(result);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t BP_Initialize(int32_t module, BB_GetInterfaceFn getter) {
    return e2e_probe::start_probe_plugin(module, getter, "context_probe", &resolve_probe);
}
