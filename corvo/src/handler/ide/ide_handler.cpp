#include "handler/ide/ide_handler.hpp"

#include "domain/adapter/gateway_calls.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/privacy_mode/privacy_policy_manager.hpp"
#include "domain/skill/builtin_skill_sync.hpp"
#include "handler/ide/network_status.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/http/proxy_settings.hpp"
#include "infrastructure/parser/tree_sitter.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <string_view>

namespace corvo::handler {

namespace {
namespace ide_methods {

namespace asio = boost::asio;

ide_model::VSTextDocument document_of(const GetFunctionRangesRequest& r) {
    return ide_model::VSTextDocument::from_text_document({r.uri, r.language_id, r.text, 0, r.scheme, false});
}

ide_model::Range range_of(ide_model::Position start, ide_model::Position end) {
    return {start, end, start == end, start.line == end.line};
}

struct Call {
    const Request& request;
    BaseHandler& base;
    const chat::AgentContext& context;
};

asio::awaitable<void> get_network_data(Call c) {
    NetworkProbeDeps deps;
    deps.ping = [&context = c.context]() -> asio::awaitable<std::expected<void, std::string>> {
        auto client = adapter::gateway_client(context);
        auto answered = co_await http::network_probe(std::move(client));
        if (!answered) co_return std::unexpected(std::move(answered.error().text));
        co_return std::expected<void, std::string>();
    };
    deps.proxy = &http::proxy_from_env;
    auto measured = co_await measure_network(std::move(deps));
    (void)co_await c.base.send_success(std::move(measured));
}

template <auto ranges>
asio::awaitable<void> list_ranges(Call c) {
    auto args = validate_dto<GetFunctionRangesRequest>(c.request.data);
    if (!args || args->uri.empty()) {
        (void)co_await c.base.send_success(false);
        co_return;
    }
    (void)co_await c.base.send_success(ranges(*args));
}

asio::awaitable<void> set_app_privacy_policy(Call c) {
    auto args = validate_dto<SetAppPrivacyPolicyRequest>(c.request.data);
    if (!args) {
        (void)co_await c.base.send_success(false);
        co_return;
    }
    privacy_mode::privacy_policy_manager().update_privacy_mode(args->mode);
    // A graph that cannot take the mode now changes nothing in the answer: the mode is stored.
    (void)co_await c.base.service<ckg::CKGService>()->set_privacy_mode(args->mode == ide_command::AppPrivacyMode::on);
    (void)co_await c.base.send_success(true);
}

asio::awaitable<void> sync_builtin_skills(Call c) {
    const auto* sync = c.base.services().try_get_global<std::shared_ptr<skill::BuiltinSkillSync>>();
    if (sync && *sync) {
        chat::AgentContext copy = c.context;
        co_await (*sync)->sync_builtin_skills(std::move(copy));
    } else {
        CORVO_LOG_WARN("[IDEHandler] the builtin skill sync is not available");
    }
    (void)co_await c.base.send_success(true);
}

struct Method {
    std::string_view name;
    asio::awaitable<void> (*run)(Call);
};

constexpr Method methods[] = {
    {"get_network_data", &get_network_data},
    {"get_function_ranges", &list_ranges<&function_ranges>},
    {"get_class_ranges", &list_ranges<&class_ranges>},
    {"set_app_privacy_policy", &set_app_privacy_policy},
    {"sync_builtin_skills", &sync_builtin_skills},
};

}  // namespace ide_methods
}  // namespace

std::vector<prompt::IFunctionsRange> outermost_functions(std::vector<prompt::IFunctionsRange> functions) {
    std::stable_sort(functions.begin(), functions.end(),
                     [](const auto& a, const auto& b) { return a.start_index < b.start_index; });
    std::size_t at = 0;
    while (at + 1 < functions.size()) {
        if (functions[at].end_index < functions[at + 1].start_index) {
            ++at;
            continue;
        }
        functions.erase(functions.begin() + static_cast<std::ptrdiff_t>(at + 1));
    }
    return functions;
}

std::vector<prompt::IFunctionsRange> function_ranges(const GetFunctionRangesRequest& request) {
    const auto document = ide_methods::document_of(request);
    const auto positions = parser::parse_source_query(request.language_id, request.text);
    CORVO_LOG_INFO("function_positions length: {}", positions.size());
    const auto& picked = request.selection;
    const auto selection = ide_methods::range_of({picked.start.line, picked.start.character},
                                                 {picked.end.line, picked.end.character});
    auto expanded = prompt::expand_range_to_functions(document, positions, selection);
    CORVO_LOG_INFO("expand_range_to_functions length: {}", expanded.select_functions.size());
    auto kept = outermost_functions(std::move(expanded.select_functions));
    CORVO_LOG_INFO("selectFunctions length: {}", kept.size());
    for (auto& function : kept) function.text.clear();
    CORVO_LOG_DEBUG("expand_range_to_functions res: ({}, {})", json::debug_form(kept), json::debug_form(expanded.range));
    return kept;
}

std::vector<IClassesRange> class_ranges(const GetClassRangesRequest& request) {
    const auto document = ide_methods::document_of(request);
    const auto declarations = parser::class_declarations(request.language_id, request.text);
    std::vector<IClassesRange> out;
    if (!declarations) return out;
    CORVO_LOG_INFO("Found syntax_node_infos {} class declarations", declarations->size());
    for (const auto& d : *declarations) {
        IClassesRange r;
        r.range = ide_methods::range_of(document.position_at(d.start_index), document.position_at(d.end_index));
        r.uri = document.uri;
        r.version = document.version;
        r.identifier = d.identifier;
        r.node_type = d.node_type;
        r.start_index = d.start_index;
        r.end_index = d.end_index;
        out.push_back(std::move(r));
    }
    return out;
}

boost::asio::awaitable<void> IDEHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                    std::shared_ptr<const chat::AgentContext> context,
                                                    base::CancellationToken) {
    CORVO_LOG_DEBUG("[IDEHandler] {}", json::debug_form(request));
    for (const auto& method : ide_methods::methods) {
        if (method.name != request.method) continue;
        co_await method.run({request, *base, *context});
        co_return;
    }
    CORVO_LOG_ERROR("[IDEHandler] unknown method: {}", request.method);
    (void)co_await base->send_error(new_status(1010003, "unknown method " + request.method));
}

}  // namespace corvo::handler
