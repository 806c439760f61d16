#include "domain/ckg/ckg_frame.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <google/protobuf/message.h>

namespace corvo::ckg {

namespace asio = boost::asio;

asio::awaitable<std::expected<HeldClient, common::ServiceError>> take_client(LockForm form) {
    // Free at once (no writer holds it, nobody is queued): there is no wait to bound.
    if (auto held = shared_ckg_client().try_read()) co_return std::move(*held);
    if (form == LockForm::wait) co_return co_await shared_ckg_client().read();
    auto got = co_await base::within(client_lock_limit, shared_ckg_client().read());
    if (!got) {
        CORVO_LOG_ERROR("[CKG] Failed to acquire read lock within {}s", client_lock_limit.count());
        co_return std::unexpected(
            frame_error("CKG client lock acquisition timed out after " + std::to_string(client_lock_limit.count()) +
                        "s"));
    }
    co_return std::move(*got);
}

common::ServiceError frame_error(std::string message) {
    common::ServiceError error;
    error.kind = common::ServiceError::Kind::system;
    error.message = std::move(message);
    error.code = 5000;
    return error;
}

std::string error_debug_form(const common::ServiceError& error) {
    if (error.kind != common::ServiceError::Kind::system) return error.text();
    return "System { message: " + json::debug_quoted(error.message) + ", code: " + std::to_string(error.code) + " }";
}

namespace detail {

void log_request(const FrameLines& lines, const google::protobuf::Message& request) {
    if (lines.request == LineLevel::info) CORVO_LOG_INFO("[CKG] {} req: {}", lines.name, request.ShortDebugString());
    if (lines.request == LineLevel::debug)
        CORVO_LOG_DEBUG("[CKG] {} req: {}", lines.name, request.ShortDebugString());
    if (lines.start) CORVO_LOG_INFO("[CKG] {} start", lines.name);
}

void log_cost(const FrameLines& lines, std::chrono::steady_clock::time_point started) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    CORVO_LOG_INFO("[CKG] {} cost: {}", lines.name, compact_duration(elapsed));
}

void log_reply(const FrameLines& lines, const google::protobuf::Message& reply) {
    if (lines.reply) CORVO_LOG_INFO("[CKG] {} {}", lines.name, reply.ShortDebugString());
}

common::ServiceError failed(const FrameLines& lines, const GrpcStatus& status) {
    std::string text = status_text(status.code, status.message);
    if (lines.error) CORVO_LOG_ERROR("[CKG] {} request error {}", lines.name, text);
    return frame_error(std::move(text));
}

}  // namespace detail

}  // namespace corvo::ckg
