#include "handler/system_diagnosis.hpp"

#include "corvo/base/log.hpp"
#include "domain/system_diagnosis/system_diagnosis_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

namespace corvo::handler {

namespace {

namespace sd = system_diagnosis;

StreamEvent diagnosis(bj::object payload) { return StreamEvent{"diagnosis", std::move(payload)}; }

}  // namespace

void corvo_validate_fields(const system_diagnosis::SystemDiagnosisReq& request, FieldErrors& errors) {
    check_length_min(errors, "os_info", request.os_info, 1);
    check_length_min(errors, "language", request.language, 1);
}

boost::asio::awaitable<void> system_diagnosis_router(Request request, std::shared_ptr<BaseHandler> base,
                                                     std::shared_ptr<const chat::AgentContext> context) {
    if (request.method != "generate_system_diagnosis") {
        (void)co_await base->send_unknown_method("corvo::handler::system_diagnosis::SystemDiagnosisHandler",
                                                 std::move(request.method));
        co_return;
    }
    auto args = validate_dto<sd::SystemDiagnosisReq>(request.data);
    if (!args) {
        (void)co_await base->send_error(std::move(args.error()));
        co_return;
    }
    auto service = base->service<sd::SystemDiagnosisService>();
    auto started = co_await service->generate_system_diagnosis(*context, std::move(*args));
    if (!started) {
        CORVO_LOG_ERROR("[SystemDiagnosis error] {}", started.error().display());
        auto status = system_diagnosis_error_to_status(std::move(started.error()));
        (void)co_await base->send_error(std::move(status));
        co_return;
    }
    auto receiver = std::move(*started);
    std::string accumulated;
    for (;;) {
        auto item = co_await receiver.recv();
        if (!item) break;
        if (auto* text = std::get_if<sd::TextDelta>(&*item)) {
            accumulated += text->text;
            auto event = diagnosis({{"type", "text_delta"}, {"content", text->text}, {"accumulated", accumulated}});
            (void)co_await base->send_stream_event(std::move(event));
        } else if (auto* reasoning = std::get_if<sd::ReasoningDelta>(&*item)) {
            auto event = diagnosis({{"type", "reasoning_delta"}, {"content", reasoning->text}});
            (void)co_await base->send_stream_event(std::move(event));
        } else if (auto* calls = std::get_if<sd::ToolCalls>(&*item)) {
            auto event = diagnosis({{"type", "tool_calls"}, {"tool_calls", json::encode(calls->calls)}});
            (void)co_await base->send_stream_event(std::move(event));
        } else if (auto* trace = std::get_if<sd::TraceId>(&*item)) {
            auto event = diagnosis({{"type", "traceid"}, {"traceid", trace->id}});
            (void)co_await base->send_stream_event(std::move(event));
        } else if (std::holds_alternative<sd::Done>(*item)) {
            StreamEvent done{"done", bj::object{{"type", "done"}, {"content", accumulated}}};
            (void)co_await base->send_stream_event(std::move(done));
            co_return;
        } else if (auto* error = std::get_if<sd::StreamError>(&*item)) {
            auto status = new_status(error->code, std::move(error->message));
            (void)co_await base->send_error(std::move(status));
            co_return;
        }
    }
    // The producer ended without a final event: the request still gets one final reply.
    CORVO_LOG_ERROR("[SystemDiagnosis error] diagnosis stream ended before it was done");
    auto status = new_status(2000000, "system diagnosis stream ended before it was done");
    (void)co_await base->send_error(std::move(status));
}

}  // namespace corvo::handler
