#include "handler/docset/docset_handler.hpp"

#include "domain/docset/docset_service.hpp"
#include "handler/reply_records.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <utility>

namespace corvo::handler {

namespace {

namespace asio = boost::asio;

constexpr std::int32_t invalid_data_code = 990;
constexpr std::int32_t failed_state = 2;

// Replies whose code and message may be unset: written as null then.
struct LatestOfficialDocsetReply {
    std::string version;
    std::vector<docset::DocsetItemDTO> document_set_list;
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(LatestOfficialDocsetReply, (), (version, document_set_list, code, message))
constexpr json::RecordOptions corvo_json_options(const LatestOfficialDocsetReply*) { return null_for_absent_options; }

struct OnlineDocsetDetailsReply {
    std::vector<docset::DocSetStatusListItem> detailed_status_list;
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(OnlineDocsetDetailsReply, (), (detailed_status_list, code, message))
constexpr json::RecordOptions corvo_json_options(const OnlineDocsetDetailsReply*) { return null_for_absent_options; }

// What one method works with; the document-set service is resolved only by the methods that call it.
struct Call {
    const Request& request;
    BaseHandler& base;
    const chat::AgentContext& context;
    const adapter::GatewayCalls& gateway;

    std::shared_ptr<docset::DocsetService> docsets() const { return base.service<docset::DocsetService>(); }
};

// `Some(ErrorResponse { .. })`: how a decoding failure is shown inside a message or a log line.
std::string decode_failure_text(const ErrorResponse& error) { return "Some(" + error_debug(error) + ")"; }

ResponseBase success() { return ResponseBase{0, std::string("success")}; }

asio::awaitable<void> refuse(Call c, std::string message) {
    (void)co_await c.base.send_error(new_status(invalid_data_code, std::move(message)));
}

// Logs a failed document-set operation under its prefix and answers its status.
asio::awaitable<void> service_failed(Call c, std::string prefix, ServiceError error) {
    CORVO_LOG_ERROR("{}{}", prefix, error.debug_text());
    (void)co_await c.base.send_error(service_error_to_status(std::move(error)));
}

// ---- official and online sets ----

asio::awaitable<void> should_official_docset_update(Call c) {
    auto params = validate_dto<docset::DocsetVersionInfo>(c.request.data);
    if (!params) {
        CheckShouldUpdateOfficialDocSetResponse refused{false, invalid_data_code, std::string("request data is invalid")};
        (void)co_await c.base.send(std::move(refused));
        co_return;
    }
    auto answer = co_await c.docsets()->should_official_docset_update(c.context, std::move(params->version));
    if (!answer) co_return co_await service_failed(c, "should_docset_update error: ", std::move(answer.error()));
    CheckShouldUpdateOfficialDocSetResponse reply{*answer, 0, std::string("success")};
    (void)co_await c.base.send(std::move(reply));
}

asio::awaitable<void> pull_latest_official_docset(Call c) {
    auto latest = co_await c.docsets()->pull_latest_official_docset(c.context);
    if (!latest) co_return co_await service_failed(c, "pull_latest_official_docset error: ", std::move(latest.error()));
    LatestOfficialDocsetReply reply{std::move(latest->version), std::move(latest->document_set_list), 0,
                                    std::string("success")};
    (void)co_await c.base.send(std::move(reply));
}

asio::awaitable<void> fetch_online_docset_details(Call c) {
    auto params = validate_dto<docset::FetchOnlineDocsetDetailParams>(c.request.data);
    if (!params)
        co_return co_await refuse(c, "[fetch_online_docset_details] Invalid request data. Error: " +
                                         decode_failure_text(params.error()));
    auto details = co_await c.docsets()->fetch_online_docset_details(c.context, std::move(params->document_set_list),
                                                                    params->force_refresh.value_or(false));
    if (!details) co_return co_await service_failed(c, "fetch_online_docset_details error: ", std::move(details.error()));
    OnlineDocsetDetailsReply reply{std::move(details->detailed_status_list), details->code, std::move(details->message)};
    (void)co_await c.base.send(std::move(reply));
}

// ---- retrieval ----

asio::awaitable<void> retrieve_remote_docset_rag(Call c) {
    auto params = validate_dto<docset::RetrieveDocsetRagParam>(c.request.data);
    if (!params) co_return co_await refuse(c, "[retrieve_docset_rag] Invalid request data");
    auto sets = params->document_set_list ? std::move(*params->document_set_list) : std::vector<docset::DocsetItemDTO>{};
    auto found = co_await c.docsets()->retrieve_remote_docset_rag(c.context, std::move(sets),
                                                                 params->user_prompt.value_or(""), std::nullopt);
    if (!found) co_return co_await service_failed(c, "retrieve_docset_rag error: ", std::move(found.error()));
    (void)co_await c.base.send(std::move(*found));
}

asio::awaitable<void> retrieve_ckg_docset_rag(Call c) {
    auto params = validate_dto<docset::RetrieveDocsetRagParam>(c.request.data);
    if (!params)
        co_return co_await refuse(c, "[docset_handler][retrieve_ckg_docset_rag] Invalid request data, error: " +
                                         decode_failure_text(params.error()));
    std::vector<docset::DocsetProjectIdentifier> projects;
    if (params->document_set_list)
        for (auto& set : *params->document_set_list)
            if (set.project_id)
                projects.push_back({std::move(*set.project_id), std::move(set.entry_point),
                                    std::move(set.relative_globs_to_load)});
    auto found = co_await c.docsets()->retrieve_ckg_docset_rag(c.context, std::move(projects),
                                                              params->user_prompt.value_or(""), std::nullopt);
    if (!found)
        co_return co_await service_failed(c, "[docset_handler][retrieve_ckg_docset_rag] error: ",
                                          std::move(found.error()));
    (void)co_await c.base.send(std::move(*found));
}

// ---- virtual projects of the code knowledge graph ----

asio::awaitable<void> init_ckg_docset_project(Call c) {
    auto params = validate_dto<docset::DocsetVirtualProjectInitRequestParams>(c.request.data);
    if (!params)
        co_return co_await refuse(c, "[docset_handler][init_ckg_custom_url_docset_project] Invalid request data: " +
                                         decode_failure_text(params.error()));
    auto done = co_await c.docsets()->init_ckg_docset_project(c.context, std::move(*params));
    if (!done)
        co_return co_await service_failed(c, "init_ckg_custom_url_docset_project error: ", std::move(done.error()));
    (void)co_await c.base.send(success());
}

asio::awaitable<void> init_ckg_localfile_docset_project(Call c) {
    auto params = validate_dto<docset::DocsetLocalFilesCreateRequestParams>(c.request.data);
    if (!params) co_return co_await refuse(c, "[docset_handler][init_ckg_localfile_docset_project] Invalid request data");
    auto created = co_await c.docsets()->init_ckg_local_docset_index(c.context, std::move(*params));
    if (!created)
        co_return co_await service_failed(c, "init_ckg_localfile_docset_project error: ", std::move(created.error()));
    (void)co_await c.base.send(std::move(*created));
}

asio::awaitable<void> get_ckg_docset_index_status(Call c) {
    auto params = validate_dto<docset::DocsetGetIndexStatusRequestParams>(c.request.data);
    if (!params)
        co_return co_await refuse(c, "[docset_handler][get_ckg_docset_index_status] Invalid request data: " +
                                         decode_failure_text(params.error()));
    auto status = co_await c.docsets()->get_ckg_docset_index_status(c.context, std::move(*params));
    if (!status)
        co_return co_await service_failed(c, "[docset_handler][get_ckg_docset_index_status] error: ",
                                          std::move(status.error()));
    if (!*status) {
        bj::value none(nullptr);
        (void)co_await c.base.send_value(std::move(none));
        co_return;
    }
    (void)co_await c.base.send(normalize_index_status(std::move(**status)));
}

asio::awaitable<void> add_ckg_docset_index(Call c) {
    auto params = validate_dto<docset::DocsetUrlCreateRequestParams>(c.request.data);
    if (!params) co_return co_await refuse(c, "[docset_handler][add_ckg_docset_index] Invalid request data");
    auto added = co_await c.docsets()->add_ckg_docset_index(c.context, std::move(*params));
    if (!added) co_return co_await service_failed(c, "add_ckg_docset_index error: ", std::move(added.error()));
    (void)co_await c.base.send(success());
}

asio::awaitable<void> cancel_ckg_docset_index_build(Call c) {
    auto params = validate_dto<docset::DocsetCancelIndexRequestParams>(c.request.data);
    if (!params) co_return co_await refuse(c, "[docset_handler][cancel_ckg_index] Invalid request data");
    auto cancelled = co_await c.docsets()->cancel_ckg_docset_index_build(c.context, std::move(params->project_id));
    if (!cancelled) co_return co_await service_failed(c, "cancel_ckg_index error: ", std::move(cancelled.error()));
    (void)co_await c.base.send(success());
}

// Whatever the graph's reply says is answered as it came: only a failed call is an error.
asio::awaitable<void> delete_ckg_docset_index(Call c) {
    auto params = validate_dto<docset::DocsetDeleteRequestParams>(c.request.data);
    if (!params) co_return co_await refuse(c, "[docset_handler][delete_ckg_docset_index] Invalid request data");
    auto deleted = co_await c.docsets()->delete_ckg_docset_index(c.context, std::move(params->project_id));
    if (!deleted) co_return co_await service_failed(c, "delete_ckg_docset_index error: ", std::move(deleted.error()));
    ResponseBase reply{deleted->code, std::nullopt};
    if (deleted->error) reply.message = std::move(deleted->error->message);
    (void)co_await c.base.send(std::move(reply));
}

// ---- the team's built-in document sets ----

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// One team-document call: its record decoded, then the gateway's reply relayed as `reply_of` makes it.
// `prefix` names the methods that log their failures.
template <class Record, auto call>
asio::awaitable<void> team_documents(Call c, std::string prefix, auto reply_of) {
    auto params = validate_dto<Record>(c.request.data);
    if (!params) {
        if (!prefix.empty()) CORVO_LOG_WARN("{} dto validate failed: {}", prefix, decode_failure_text(params.error()));
        co_return co_await refuse(c, "request data is invalid");
    }
    const auto started = std::chrono::steady_clock::now();
    auto reply = co_await (c.gateway.*call)(c.context, std::move(*params));
    if (!reply) {
        if (!prefix.empty())
            CORVO_LOG_ERROR("{} adapter error: {}, elapsed_ms: {}", prefix, http::debug_text(reply.error()),
                            elapsed_ms(started));
        (void)co_await c.base.send_error(request_error_to_status(std::move(reply.error())));
        co_return;
    }
    (void)co_await c.base.send(reply_of(std::move(*reply)));
}

constexpr auto as_returned = [](auto reply) { return reply; };

asio::awaitable<void> enterprise_get_document_set_lists(Call c) {
    co_await team_documents<adapter::DocumentSetListRequest, &adapter::GatewayCalls::get_document_set_lists>(
        c, "", as_returned);
}

asio::awaitable<void> enterprise_get_document_set_info(Call c) {
    co_await team_documents<adapter::DocumentSetInfoRequest, &adapter::GatewayCalls::get_document_set_info>(
        c, "[enterprise_get_document_set_info]", as_returned);
}

asio::awaitable<void> enterprise_get_document_info(Call c) {
    co_await team_documents<adapter::DocumentInfoRequest, &adapter::GatewayCalls::get_document_info>(
        c, "[enterprise_get_document_info]", as_returned);
}

asio::awaitable<void> enterprise_get_document_set_diff(Call c) {
    co_await team_documents<adapter::DocumentSetDiffRequest, &adapter::GatewayCalls::get_document_set_diff>(
        c, "", [](adapter::DocumentSetDiffResponse diff) { return std::move(diff.data); });
}

struct Method {
    std::string_view name;
    asio::awaitable<void> (*run)(Call);
};

constexpr Method methods[] = {
    {"should_official_docset_update", &should_official_docset_update},
    {"pull_latest_official_docset", &pull_latest_official_docset},
    {"fetch_online_docset_details", &fetch_online_docset_details},
    {"retrieve_remote_docset_rag", &retrieve_remote_docset_rag},
    {"init_ckg_docset_project", &init_ckg_docset_project},
    {"init_ckg_localfile_docset_project", &init_ckg_localfile_docset_project},
    {"get_ckg_docset_index_status", &get_ckg_docset_index_status},
    {"add_ckg_docset_index", &add_ckg_docset_index},
    {"cancel_ckg_docset_index_build", &cancel_ckg_docset_index_build},
    {"delete_ckg_docset_index", &delete_ckg_docset_index},
    {"retrieve_ckg_docset_rag", &retrieve_ckg_docset_rag},
    {"enterprise_get_document_set_lists", &enterprise_get_document_set_lists},
    {"enterprise_get_document_set_info", &enterprise_get_document_set_info},
    {"enterprise_get_document_info", &enterprise_get_document_info},
    {"enterprise_get_document_set_diff", &enterprise_get_document_set_diff},
};

// ---- the display name of a failed document ----

bool visible_ascii(std::string_view text) {
    for (unsigned char ch : text)
        if (ch <= 0x20 || ch >= 0x7f) return false;
    return true;
}

bool scheme_text(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (unsigned char ch : s)
        if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
    return true;
}

// The path of `target` read as an HTTP request target (origin, absolute, authority form or "*").
std::optional<std::string_view> target_path(std::string_view target) {
    if (target.empty() || !visible_ascii(target)) return std::nullopt;
    if (target == "*") return target;
    const auto path_of = [](std::string_view rest) {
        return rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
    };
    if (target.front() == '/') return path_of(target);
    const auto separator = target.find("://");
    if (separator == std::string_view::npos) {
        // The authority form: nothing but a host and port.
        if (target.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
        return std::string_view();
    }
    if (!scheme_text(target.substr(0, separator))) return std::nullopt;
    auto rest = target.substr(separator + 3);
    const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    if (authority_end == 0) return std::nullopt;
    auto path = path_of(rest.substr(authority_end));
    if (path.empty()) return std::string_view("/");
    return path;
}

}  // namespace

std::string failed_document_name(std::string_view uri) {
    std::string target;
    target.reserve(uri.size());
    for (std::size_t at = 0; at < uri.size();) {
        if (uri.substr(at).starts_with("file:///")) {
            target += "file://";
            at += 8;
        } else {
            target += uri[at++];
        }
    }
    const auto path = target_path(target).value_or("/");
    const auto last = path.rfind('/');
    return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

docset::NormalizedProjectDocumentsIndexStatus normalize_index_status(docset::ProjectDocumentsIndexStatus status) {
    docset::NormalizedProjectDocumentsIndexStatus out;
    out.status = status.status;
    out.documents_status.reserve(status.documents_status.size());
    for (auto& document : status.documents_status) {
        docset::NormalizedDocumentIndexStatus item{document.status, std::move(document.uri), std::move(document.name),
                                                   std::nullopt};
        if (item.status == failed_state) {
            item.error_type = std::move(item.name);
            item.name = failed_document_name(item.uri);
        }
        out.documents_status.push_back(std::move(item));
    }
    return out;
}

DocsetHandlerImpl::DocsetHandlerImpl(adapter::GatewayCalls gateway) : gateway_(std::move(gateway)) {}

asio::awaitable<void> DocsetHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                std::shared_ptr<const chat::AgentContext> context,
                                                base::CancellationToken) {
    for (const auto& method : methods) {
        if (method.name != request.method) continue;
        Call call{request, *base, *context, gateway_};
        co_await method.run(call);
        co_return;
    }
    CORVO_LOG_ERROR("[DocsetHandler] unknown method: {}", request.method);
    (void)co_await base->send_error(new_status(1010003, "unknown method " + request.method));
}

}  // namespace corvo::handler
