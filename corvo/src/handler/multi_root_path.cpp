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

inline void corvo_validate_fields(const ValidBatchAddArgs& args, FieldErrors& errors) {
    check_length_min(errors, "root_paths", args.root_paths, 1);
}

}  // namespace corvo::handler::detail_mrp

namespace corvo::json {

template <>
struct Codec<handler::detail_mrp::ValidBatchAddArgs> {
    static Result<handler::detail_mrp::ValidBatchAddArgs> decode(const bj::value& v, DecodeContext& ctx) {
        static constexpr std::string_view keys[] = {"root_paths"};
        handler::detail_mrp::ValidBatchAddArgs out;
        if (v.is_array()) {
            const auto& a = v.get_array();
            if (a.empty()) return std::unexpected(ctx.error("invalid length 0, expected struct ValidBatchAddArgs with 1 element"));
            ctx.push(std::size_t{0});
            auto paths = Codec<std::vector<std::string>>::decode(a[0], ctx);
            if (!paths) return std::unexpected(std::move(paths.error()));
            ctx.pop();
            if (a.size() > 1)
                return std::unexpected(
                    ctx.error("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array"));
            out.root_paths = std::move(*paths);
            return out;
        }
        if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "struct ValidBatchAddArgs"));
        if (const std::string* dup = ctx.duplicate_here(keys))
            return std::unexpected(ctx.error("duplicate field `" + *dup + "`"));
        bool seen = false;
        for (const auto& kv : v.get_object()) {
            if (kv.key() != "root_paths")
                return std::unexpected(ctx.error("unknown field `" + std::string(kv.key()) + "`, expected `root_paths`"));
            ctx.push(kv.key());
            auto paths = Codec<std::vector<std::string>>::decode(kv.value(), ctx);
            if (!paths) return std::unexpected(std::move(paths.error()));
            ctx.pop();
            out.root_paths = std::move(*paths);
            seen = true;
        }
        if (!seen) return std::unexpected(ctx.error("missing field `root_paths`"));
        return out;
    }
};

}  // namespace corvo::json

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
