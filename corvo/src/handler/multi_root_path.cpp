#include "handler/inline_handlers.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "domain/multi_root_path/multi_root_path_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

namespace corvo::handler::detail_mrp {

// Accepts no key besides `root_paths`.
struct ValidBatchAddArgs {
    std::vector<std::string> root_paths;
};
CORVO_JSON_RECORD(ValidBatchAddArgs, (), (root_paths))
constexpr json::RecordOptions corvo_json_options(const ValidBatchAddArgs*) { return {.refuse_unknown = true}; }

inline void corvo_validate_fields(const ValidBatchAddArgs& args, FieldErrors& errors) {
    check_length_min(errors, "root_paths", args.root_paths, 1);
}

}  // namespace corvo::handler::detail_mrp

namespace corvo::handler {

namespace {

using multi_root_path::MultiRootPathEntity;

using detail_mrp::ValidBatchAddArgs;

boost::asio::awaitable<std::expected<std::vector<MultiRootPathEntity>, ErrorResponse>> batch_add(
    const BaseHandler& base, bj::value data) {
    std::expected<ValidBatchAddArgs, ErrorResponse> args;
    {
        base::Span span("valid_batch_add_args");
        args = validate_dto<ValidBatchAddArgs>(data);
    }
    if (!args) {
        std::string failure = "Error " + std::to_string(args.error().code) + ": " + args.error().message;
        CORVO_LOG_WARN("[MultiRootPathHandler] valid_batch_add_args failed: {}", failure);
        co_return std::unexpected(new_status(1010001, "Invalid request data: " + failure));
    }
    CORVO_LOG_INFO("[MultiRootPathHandler] batch_add start: count={}, paths={}", args->root_paths.size(),
                   json::debug_form(args->root_paths));
    auto service = base.service<multi_root_path::MultiRootPathService>();
    auto result = co_await service->batch_insert(std::move(args->root_paths));
    if (!result) {
        CORVO_LOG_ERROR("[MultiRootPathHandler] service.batch_insert failed: {}", result.error().text());
        co_return std::unexpected(service_error_to_status(std::move(result.error())));
    }
    co_return std::move(*result);
}

}  // namespace

boost::asio::awaitable<void> multi_root_path_router(Request request, std::shared_ptr<BaseHandler> base,
                                                    AgentContextRef) {
    CORVO_LOG_DEBUG("[MultiRootPathHandler] method={}", request.method);
    if (request.method == "batch_add") {
        base::Span span("batch_add");
        auto result = co_await batch_add(*base, request.data);
        if (!result) {
            CORVO_LOG_ERROR("[MultiRootPathHandler] batch_add failed: {}", error_debug(result.error()));
            (void)co_await base->send_error(std::move(result.error()));
            co_return;
        }
        CORVO_LOG_INFO("[MultiRootPathHandler] batch_add success, result_count={}", result->size());
        (void)co_await base->send_success(*result);
        co_return;
    }
    (void)co_await base->send_unknown_method("corvo::handler::multi_root_path::MultiRootPathHandler",
                                             std::move(request.method));
}

}  // namespace corvo::handler
