// The "ckg" service: one method table; each method decodes its record, calls one operation of the
// knowledge graph service and answers its reply record, or null.
#include "handler/ckg.hpp"

#include "domain/ckg/ckg_requests.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

#include "corvo/base/log.hpp"

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace corvo::handler {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Decoded and then dropped: any object, or an empty array.
struct CKGRefreshTokenRequest {};
CORVO_JSON_RECORD(CKGRefreshTokenRequest, (), ())

// What a method answers: its data (null: none), or the status of its failure.
using Answer = std::expected<bj::value, ErrorResponse>;

struct Call {
    const Request& request;
    const chat::AgentContext& context;
    ckg::CKGService& service;
};

template <class T>
Answer answer_of(std::expected<T, ServiceError> r) {
    if (!r) return std::unexpected(service_error_to_status(std::move(r.error())));
    if constexpr (std::is_void_v<T>) {
        return bj::value(nullptr);
    } else {
        return json::encode(*r);
    }
}

// A method that decodes its record, hands it to one operation of the service and answers the
// operation's reply record, or null.
template <class Record, auto operation>
asio::awaitable<Answer> forward(Call c) {
    auto a = validate_dto<Record>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    co_return answer_of(co_await (c.service.*operation)(c.context, std::move(*a)));
}

asio::awaitable<Answer> refresh_token(Call c) {
    auto a = validate_dto<CKGRefreshTokenRequest>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    co_return answer_of(co_await c.service.refresh_token(c.context));
}

asio::awaitable<Answer> setup(Call c) {
    auto a = validate_dto<ckg::CKGSetupRequest>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    std::optional<std::int32_t> status;
    if (a->login_status) status = static_cast<std::int32_t>(a->login_status->value);
    co_return answer_of(co_await c.service.setup(c.context, status));
}

// Answered with the empty object, where the other methods without a reply answer null.
asio::awaitable<Answer> cursor_move(Call c) {
    auto a = validate_dto<ckg::CKGCursorMoveRequest>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto moved = co_await c.service.cursor_move(c.context, std::move(*a));
    if (!moved) co_return std::unexpected(service_error_to_status(std::move(moved.error())));
    co_return bj::value(bj::object{});
}

asio::awaitable<Answer> update_port(Call c) {
    auto a = validate_dto<ckg::CKGUpdatePortRequest>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    co_await c.service.update_port(a->port);
    co_return bj::value(nullptr);
}

struct Method {
    std::string_view name;
    asio::awaitable<Answer> (*run)(Call);
};

constexpr Method methods[] = {
    {"init", &forward<ckg::CKGInitRequest, &ckg::CKGService::init>},
    {"refresh_token", &refresh_token},
    {"get_build_status", &forward<ckg::CKGGetBuildStatusRequest, &ckg::CKGService::get_build_status>},
    {"document_action", &forward<ckg::CKGDocumentActionRequest, &ckg::CKGService::document_action>},
    {"cancel_index", &forward<ckg::CKGCancelIndexRequest, &ckg::CKGService::cancel_index>},
    {"delete_index", &forward<ckg::CKGDeleteIndexRequest, &ckg::CKGService::delete_index>},
    {"setup", &setup},
    {"is_ckg_enabled_for_non_workspace_scenario",
     &forward<ckg::CKGIsCKGEnabledForNonWorkspaceScenarioRequest, &ckg::CKGService::is_user_interaction_enabled>},
    {"cursor_move", &cursor_move},
    {"update_port", &update_port},
};

}  // namespace

asio::awaitable<void> CKGHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                             std::shared_ptr<const chat::AgentContext> context,
                                             base::CancellationToken) {
    const Method* method = find_method(methods, request.method);
    if (!method) {
        CORVO_LOG_ERROR("[CKGHandler] unknown method: {}", request.method);
        (void)co_await base->send_error(new_status(1010003, "unknown method " + request.method));
        co_return;
    }
    auto service = base->service<ckg::CKGService>();
    Call call{request, *context, *service};
    auto answer = co_await method->run(call);
    if (!answer) {
        (void)co_await base->send_error(std::move(answer.error()));
        co_return;
    }
    if (answer->is_null()) {
        (void)co_await base->send_empty_success();
        co_return;
    }
    (void)co_await base->send_success(std::move(*answer));
}

}  // namespace corvo::handler
