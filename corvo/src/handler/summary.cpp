#include "handler/summary.hpp"

#include "corvo/base/log.hpp"
#include "domain/summary/summary_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"
#include "infrastructure/common/rate_limiter.hpp"

namespace corvo::handler {

namespace {

struct GetRecentSummaryReq {
    std::string project_id;
    std::uint64_t limit = 0;
};
CORVO_JSON_RECORD(GetRecentSummaryReq, (), (project_id, limit))

}  // namespace

boost::asio::awaitable<void> summary_router(Request request, std::shared_ptr<BaseHandler> base) {
    CORVO_LOG_DEBUG("[SummaryHandler] message incomming {}", json::debug_form(request));
    if (request.method != "get_recent_summary") {
        CORVO_LOG_ERROR("[SummaryHandler] unknown method: {}", request.method);
        auto status = new_status(1010003, "unknown method " + request.method);
        (void)co_await base->send_error(std::move(status));
        co_return;
    }
    auto args = validate_dto<GetRecentSummaryReq>(request.data);
    if (!args) {
        CORVO_LOG_ERROR("[SummaryHandler] validate request error: {}", error_debug(args.error()));
        (void)co_await base->send_error(std::move(args.error()));
        co_return;
    }
    auto limiter = base->service<common::RateLimiter>();
    if (!limiter->check(args->project_id)) {
        CORVO_LOG_WARN("[SummaryHandler] request too frequent for project_id: {}", args->project_id);
        auto status = new_status(1010004, "Request too frequent, please try again after " +
                                              std::to_string(limiter->interval().count()) + " seconds");
        (void)co_await base->send_error(std::move(status));
        co_return;
    }
    CORVO_LOG_INFO("[SummaryHandler] get_recent_summary for project_id: {}, limit: {}", args->project_id, args->limit);
    auto service = base->service<summary::SummaryService>();
    auto result = co_await service->get_recent_summary(args->project_id, args->limit);
    if (!result) {
        CORVO_LOG_ERROR("[SummaryHandler] get_recent_summary error: {}", result.error().debug_text());
        auto status = new_status(1000000, "Failed to get summary: " + result.error().text());
        (void)co_await base->send_error(std::move(status));
        co_return;
    }
    bj::object data;
    data["summaries"] = json::encode(*result);
    data["project_id"] = args->project_id;
    auto reply = success_status(std::move(data));
    (void)co_await base->send(reply);
}

}  // namespace corvo::handler
