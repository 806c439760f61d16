// The "snapshot" service: one method table; each method decodes its record, calls one operation of
// the agent snapshot service and answers once.
#include "handler/snapshot.hpp"

#include "domain/snapshot/agent_snapshot_service.hpp"
#include "handler/snapshot_records.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <optional>
#include <string_view>

namespace corvo::handler {

namespace asio = boost::asio;

namespace snapshot_args {

namespace {

void non_empty(FieldErrors& e, std::string field, const std::string& value) { check_length_min(e, std::move(field), value, 1); }

}  // namespace

void corvo_validate_fields(const ValidateCreateNewVersionArgs& a, FieldErrors& e) {
    non_empty(e, "chat_session_id", a.chat_session_id);
    non_empty(e, "project_id", a.project_id);
    non_empty(e, "message_id", a.message_id);
}
void corvo_validate_fields(const UpdateSnapshotArgs& a, FieldErrors& e) {
    non_empty(e, "project_id", a.project_id);
    non_empty(e, "chat_session_id", a.chat_session_id);
    non_empty(e, "message_id", a.message_id);
}
void corvo_validate_fields(const CleanUpSnapshotArgs& a, FieldErrors& e) {
    non_empty(e, "project_id", a.project_id);
    non_empty(e, "active_chat_session_id", a.active_chat_session_id);
}
void corvo_validate_fields(const SnapshotRevertArgs& a, FieldErrors& e) {
    non_empty(e, "project_id", a.project_id);
    non_empty(e, "chat_session_id", a.chat_session_id);
    non_empty(e, "target_message_id", a.target_message_id);
}
void corvo_validate_fields(const SnapshotFileReviewArgs& a, FieldErrors& e) {
    non_empty(e, "project_id", a.project_id);
    non_empty(e, "chat_session_id", a.chat_session_id);
}
void corvo_validate_fields(const GetSnapshotIdByMessageIdsArgs& a, FieldErrors& e) {
    non_empty(e, "project_id", a.project_id);
    non_empty(e, "chat_session_id", a.chat_session_id);
}
void corvo_validate_fields(const GetFileListArgs& a, FieldErrors& e) {
    non_empty(e, "project_id", a.project_id);
    non_empty(e, "chat_session_id", a.chat_session_id);
}

}  // namespace snapshot_args

namespace {

using namespace snapshot_args;
using snapshot::AgentSnapshotError;
using snapshot::AgentSnapshotService;

constexpr std::string_view handler_type = "corvo::handler::snapshot::SnapshotHandler";

ErrorResponse snapshot_error_to_status(const AgentSnapshotError& e) {
    if (e.kind == AgentSnapshotError::Kind::NotFound) return new_status(6000001, "snapshot not found");
    return new_status(6000000, e.message);
}

// The named decoding steps wrap a failure: "Invalid request data: Error 1010001: ...".
template <class T>
std::expected<T, ErrorResponse> named_step(const char* step, std::expected<T, ErrorResponse> decoded) {
    (void)step;
    if (decoded) return decoded;
    return std::unexpected(new_status(1010001, "Invalid request data: Error " + std::to_string(decoded.error().code) +
                                                   ": " + decoded.error().message));
}

template <class T>
std::expected<T, ErrorResponse> decode_step(const char* step, const bj::value& data) {
    base::Span span(step);
    return named_step(step, validate_dto<T>(data));
}

// What a method answers: its data, or the status of its failure.
using Answer = std::expected<bj::value, ErrorResponse>;
bj::value empty_text() { return bj::string(); }

struct Call {
    const Request& request;
    const chat::AgentContext& context;
    AgentSnapshotService& service;
};

template <class T>
Answer data_or_status(std::expected<T, AgentSnapshotError> r) {
    if (!r) return std::unexpected(snapshot_error_to_status(r.error()));
    return json::encode(*r);
}

Answer done_or_status(const std::expected<void, AgentSnapshotError>& r) {
    if (!r) return std::unexpected(snapshot_error_to_status(r.error()));
    return empty_text();
}

template <class R>
Answer done_or_status(const std::expected<R, AgentSnapshotError>& r) {
    if (!r) return std::unexpected(snapshot_error_to_status(r.error()));
    return empty_text();
}

asio::awaitable<Answer> create_new_version(Call c) {
    auto a = decode_step<ValidateCreateNewVersionArgs>("validate_create_new_version", c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    co_return data_or_status(co_await c.service.create_new_version(c.context, std::move(a->chat_session_id),
                                                                   std::move(a->project_id), std::move(a->message_id)));
}

asio::awaitable<Answer> update_snapshot(Call c) {
    auto a = decode_step<UpdateSnapshotArgs>("validate_update_snapshot", c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    if (!a->action_type) co_return std::unexpected(new_status(1010001, "action_type is required"));
    if (!a->snapshot_diff_data) co_return std::unexpected(new_status(1010001, "snapshot_diff_data is required"));
    snapshot::UpdateSnapshotRequest r;
    r.project_id = std::move(a->project_id);
    r.chat_session_id = std::move(a->chat_session_id);
    r.message_id = std::move(a->message_id);
    r.action_type = *a->action_type;
    r.snapshot_diff_data = std::move(*a->snapshot_diff_data);
    co_return done_or_status(co_await c.service.update_snapshot(c.context, std::move(r)));
}

asio::awaitable<Answer> clean_up_snapshot(Call c) {
    auto a = decode_step<CleanUpSnapshotArgs>("validate_clean_up_snapshot", c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    snapshot::CleanUpSnapshot request{std::move(a->project_id), std::move(a->active_chat_session_id)};
    co_return done_or_status(co_await c.service.clean_up_snapshot(std::move(request)));
}

snapshot::SnapshotRevertInfo revert_info(SnapshotRevertArgs a) {
    return {std::move(a.project_id), std::move(a.chat_session_id), std::move(a.target_message_id)};
}

asio::awaitable<Answer> revert_check(Call c) {
    auto a = decode_step<SnapshotRevertArgs>("validate_revert_check", c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto info = revert_info(std::move(*a));
    co_return data_or_status(co_await c.service.revert_check(c.context, std::move(info)));
}

asio::awaitable<Answer> revert(Call c) {
    auto a = decode_step<SnapshotRevertArgs>("validate_revert_check", c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto info = revert_info(std::move(*a));
    co_return done_or_status(co_await c.service.revert(c.context, std::move(info)));
}

asio::awaitable<Answer> review(Call c) {
    auto a = decode_step<SnapshotFileReviewArgs>("validate_review", c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    snapshot::SnapshotFileReview request{std::move(a->project_id), std::move(a->chat_session_id), std::move(a->file_path)};
    co_return data_or_status(co_await c.service.review(std::move(request)));
}

asio::awaitable<Answer> get_snapshot_id_by_message_ids(Call c) {
    auto a = decode_step<GetSnapshotIdByMessageIdsArgs>("validate_get_snapshot_id_by_message_ids", c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto found = co_await c.service.get_snapshot_id_by_message_ids(std::move(a->message_ids), std::move(a->project_id),
                                                                   std::move(a->chat_session_id));
    if (!found) co_return std::unexpected(snapshot_error_to_status(found.error()));
    bj::object o;
    for (auto& [message, snapshot_id] : *found) o[message] = snapshot_id;
    co_return bj::value(std::move(o));
}

asio::awaitable<Answer> get_file_list(Call c) {
    auto a = decode_step<GetFileListArgs>("validate_get_file_list", c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    snapshot::SnapshotFileListInfo request{std::move(a->project_id), std::move(a->chat_session_id)};
    auto listed = co_await c.service.get_file_list(c.context, std::move(request));
    if (!listed) co_return std::unexpected(snapshot_error_to_status(listed.error()));
    co_return bj::value(bj::object{{"diff_file_infos", json::encode(*listed)}});
}

asio::awaitable<Answer> delete_snapshots(Call c) {
    auto a = validate_dto<DeleteSnapshotArgs>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    co_return done_or_status(co_await c.service.delete_snapshot_by_msg_ids(
        std::move(a->chat_session_id), std::move(a->chat_message_ids), std::move(a->project_id)));
}

asio::awaitable<Answer> get_message_ai_edit_file_diff_list(Call c) {
    auto a = validate_dto<MessageAiEditFileDiffListArgs>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto diffs = co_await c.service.get_message_ai_edit_file_diff_list(
        std::move(a->project_id), std::move(a->session_id), std::move(a->message_id), std::move(a->toolcall_ids));
    if (!diffs) co_return std::unexpected(snapshot_error_to_status(diffs.error()));
    co_return bj::value(bj::object{{"file_diffs", json::encode(*diffs)}});
}

asio::awaitable<Answer> get_session_ai_touched_files(Call c) {
    auto a = validate_dto<SessionAiTouchedFilesArgs>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto files = co_await c.service.get_session_ai_touched_files(std::move(a->project_id), std::move(a->session_id),
                                                                 std::move(a->current_message_id), a->max_turns,
                                                                 a->max_files);
    if (!files) co_return std::unexpected(snapshot_error_to_status(files.error()));
    co_return bj::value(bj::object{{"files", json::encode(*files)}});
}

struct Method {
    std::string_view name;
    asio::awaitable<Answer> (*run)(Call);
    bool in_span;  // methods with a span of their own name
};

constexpr Method methods[] = {
    {"create_new_version", &create_new_version, true},
    {"update_snapshot", &update_snapshot, true},
    {"clean_up_snapshot", &clean_up_snapshot, true},
    {"revert_check", &revert_check, true},
    {"revert", &revert, false},
    {"review", &review, true},
    {"get_snapshot_id_by_message_ids", &get_snapshot_id_by_message_ids, true},
    {"get_file_list", &get_file_list, true},
    {"delete_snapshots", &delete_snapshots, false},
    {"get_message_ai_edit_file_diff_list", &get_message_ai_edit_file_diff_list, false},
    {"get_session_ai_touched_files", &get_session_ai_touched_files, false},
};

}  // namespace

asio::awaitable<void> SnapshotHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                  std::shared_ptr<const chat::AgentContext> context,
                                                  base::CancellationToken) {
    CORVO_LOG_DEBUG("[SnapshotHandler] start snapshot handler service={}, method={}, data={}", request.service,
                    request.method, json::masked_text(request.data));
    const Method* method = find_method(methods, request.method);
    if (!method) {
        CORVO_LOG_ERROR("[SnapshotHandler] unknown method: {}", request.method);
        (void)co_await base->send_error(new_status(1010003, "unknown method " + request.method));
        co_return;
    }
    auto service = base->service<AgentSnapshotService>();
    std::optional<base::Span> span;
    if (method->in_span) span.emplace(method->name);
    Call call{request, *context, *service};
    auto answer = co_await method->run(call);
    if (!answer) {
        (void)co_await base->send_error(std::move(answer.error()));
        co_return;
    }
    (void)co_await base->send_success(std::move(*answer));
}

}  // namespace corvo::handler
