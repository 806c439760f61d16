#include "handler/fast_apply.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "domain/apply/apply_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

namespace corvo::handler {

namespace {

using telemetry::TimingKind;

boost::asio::awaitable<void> fast_apply(Request request, BaseHandler& base, chat::AgentContext context,
                                        std::string trace_id) {
    telemetry::start_timing_events(trace_id, TimingKind::fast_apply);
    telemetry::record_timing_event(trace_id, TimingKind::fast_apply, "rs_01_chat_begin");
    auto args = validate_dto<apply::ChatFastApplyRequest>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        (void)telemetry::remove_timing_events(trace_id, TimingKind::fast_apply);
        co_return;
    }
    auto service = base.service<apply::ApplyService>();
    auto result = co_await service->chat_request_fast_apply(context, std::move(*args));
    if (result) {
        StreamEvent done{std::nullopt, json::encode(*result)};
        (void)co_await base.send_stream_event(std::move(done));
    } else {
        auto status = fast_apply_error_to_status(std::move(result.error()));
        (void)co_await base.send_error(std::move(status));
    }
    (void)telemetry::remove_timing_events(trace_id, TimingKind::fast_apply);
}

boost::asio::awaitable<void> fix_search_replace_blocks(Request request, BaseHandler& base,
                                                       chat::AgentContext context) {
    auto args = validate_dto<apply::FixSearchReplaceApiRequest>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    RawChatFunction function =
        args->custom_model.raw_chat_function.value_or(apply::raw_chat_function_builder);
    auto service = base.service<apply::ApplyService>();
    auto result = co_await service->fix_search_replace_blocks_api(context, std::move(*args), function);
    if (!result) {
        auto status = fast_apply_error_to_status(std::move(result.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    StreamEvent done{std::nullopt, json::encode(*result)};
    (void)co_await base.send_stream_event(std::move(done));
}

}  // namespace

boost::asio::awaitable<void> fast_apply_router(Request request, std::shared_ptr<BaseHandler> base,
                                               std::shared_ptr<const chat::AgentContext> context) {
    std::string trace_id = base->trace_id();
    if (trace_id.empty()) {
        // Called outside a route: the caller's span, taken before the first wait.
        auto trace = base::current_span_trace_id();
        if (trace) trace_id = *trace;
    }
    CORVO_LOG_DEBUG("[FastApplyHandler] start fast apply handler {}", json::debug_form(request));
    if (request.method == "fast_apply") {
        co_await fast_apply(request, *base, *context, trace_id);
        co_return;
    }
    if (request.method == "fix_search_replace_blocks") {
        co_await fix_search_replace_blocks(request, *base, *context);
        co_return;
    }
    CORVO_LOG_ERROR("[FastApplyHandler] unknown method: {}", request.method);
    auto error = new_status(1010003, "unknown method " + request.method);
    (void)co_await base->send_error(std::move(error));
}

}  // namespace corvo::handler
