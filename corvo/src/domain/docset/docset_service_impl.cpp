/*
 * Answers the document-set operations by sending them either to the back end over HTTP or to the
 * code knowledge graph, and turns both kinds of failure into one service error. The graph
 * operations depend on a process-wide registry of project ids: an id enters it only after the
 * graph has accepted the project, and status queries and retrievals initialise a project that is
 * absent from it. Sets of local files first pass a content check that decides which paths are sent
 * to the graph. The chat resolver's forms convert their records, call the wire forms of the same
 * name and reshape the result into passages.
 */
#include "domain/docset/docset_service_impl.hpp"

#include "domain/ckg/ckg_calls.hpp"
#include "domain/ckg/ckg_frame.hpp"
#include "domain/ckg/ckg_json_rpc.hpp"
#include "domain/ckg/ckg_reply_records.hpp"
#include "infrastructure/ckg/code_kg_client.hpp"

#include "domain/rules/rule_index.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"
#include "corvo/base/utf8.hpp"

#include "code_kg.pb.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace corvo::docset {

namespace asio = boost::asio;

namespace {

// Given to errors that a graph reply carries and to failed back-end calls, except a failed pull of
// the official sets, which carries 990. An error of a graph call itself is passed on with whatever
// code it already has.
constexpr std::int32_t ckg_failure_code = 5000;
constexpr std::int32_t invalid_param_code = 990;
constexpr std::int32_t docset_entity_type = 4;
constexpr std::int32_t docset_audit_type = 55;

common::ServiceError system_error(std::string message, std::int32_t code) {
    common::ServiceError e;
    e.kind = common::ServiceError::Kind::system;
    e.message = std::move(message);
    e.code = code;
    return e;
}

// A reply that names a code failed, whatever the code; its message, else "Unknown error".
template <class Reply>
std::optional<common::ServiceError> reply_failure(const Reply& reply, std::optional<std::int32_t> code) {
    // The presence of a code decides, not its value, so even a code of 0 makes the reply a
    // failure.
    if (!reply.code) return std::nullopt;
    // The caller's code wins over the reply's own: a reply with code 7 becomes 7 when `code` is
    // absent, and 5000 when the caller passes `ckg_failure_code`.
    return system_error(reply.message.value_or("Unknown error"), code.value_or(*reply.code));
}

// `{"a", "b"}`, as the registry's lines show it.
std::string ids_text(const std::set<std::string>& ids) {
    std::string out = "{";
    for (const auto& id : ids) {
        // The opening brace alone has size 1, so the first id gets no separator. An empty set
        // gives `{}`.
        if (out.size() > 1) out += ", ";
        out += json::debug_form(id);
    }
    return out + "}";
}

// The id is taken by value because the coroutine suspends while it waits for the registry. The
// write guard lives to the end of the body, so the two log lines show the set just before and just
// after this insertion. Adding an id that is already there changes nothing.
asio::awaitable<void> register_project(std::string project_id) {
    auto ids = co_await INITIALIZED_VIRTUAL_PROJECT_IDS().write();
    CORVO_LOG_DEBUG("[docset_service] Adding project id: {} to INITIALIZED_VIRTUAL_PROJECT_IDS: {}", project_id,
                    ids_text(*ids));
    ids->insert(project_id);
    CORVO_LOG_DEBUG("[docset_service] Current initialized_project_ids: {}", ids_text(*ids));
}

bool web_scheme(const boost::urls::url_view& url) {
    const auto id = url.scheme_id();
    return id == boost::urls::scheme::http || id == boost::urls::scheme::https;
}

// Official leaves the switch instead of returning, so it shares the final return with a value
// outside the enumeration.
DocsetType type_of(DocsetKind kind) {
    switch (kind) {
        case DocsetKind::custom: return DocsetType::custom;
        case DocsetKind::local_file: return DocsetType::localfile;
        case DocsetKind::enterprise: return DocsetType::enterprise;
        case DocsetKind::official: break;
    }
    return DocsetType::official;
}

std::string_view status_text(DocsetStatus status) {
    switch (status) {
        case DocsetStatus::Finished: return "Finished";
        case DocsetStatus::Indexing: return "Indexing";
        case DocsetStatus::Failed: return "Failed";
        case DocsetStatus::Unstarted: break;
    }
    return "Unstarted";
}

// Uses up the entry. The type sent comes from `kind`, and the `doc_type` text is not read here, so
// the two must already agree when the entry arrives.
DocsetItemDTO item_of(DocsetEntry entry) {
    DocsetItemDTO item;
    item.tag = std::move(entry.tag);
    item.type = type_of(entry.kind);
    item.entry_point = std::move(entry.entry_point);
    item.prefix = std::move(entry.prefix);
    item.index_time = entry.index_time;
    item.project_id = std::move(entry.project_id);
    // Globs of the other kinds are dropped, which leaves the field unset for them.
    if (entry.kind == DocsetKind::local_file) item.relative_globs_to_load = std::move(entry.relative_globs_to_load);
    return item;
}

// Uses up the item. Without a related set the passage keeps a default `related_doc`. Within a set,
// a missing tag, version or project id becomes empty text, while a missing index time or status
// leaves the field at its default.
context::ExternalDocument passage_of(DocsetExternalDocumentVariablesDTO item) {
    context::ExternalDocument doc;
    doc.title = std::move(item.title);
    doc.url = std::move(item.url);
    doc.content = std::move(item.content);
    if (auto& set = item.related_doc) {
        doc.related_doc.tag = set->tag.value_or("");
        doc.related_doc.type = std::move(set->type);
        doc.related_doc.entry_point = std::move(set->entry_point);
        doc.related_doc.prefix = std::move(set->prefix);
        // The passage record holds the time as text, so 1700000000 becomes "1700000000".
        if (set->index_time) doc.related_doc.index_time = std::to_string(*set->index_time);
        if (set->status) doc.related_doc.status = status_text(*set->status);
        doc.related_doc.version = set->version.value_or("");
        doc.related_doc.project_id = set->project_id.value_or("");
    }
    return doc;
}

// Only the display text of a failure survives. The error's numeric code is not copied, so
// `DocsetError::code` stays 0 even where the service error held 5000.
std::expected<DocsetPassages, DocsetError> passages_of(DocsetOutcome<DocsetItems> items) {
    if (!items) return std::unexpected(DocsetError{items.error().text()});
    DocsetPassages out;
    out.reserve(items->size());
    for (auto& item : *items) out.push_back(passage_of(std::move(item)));
    return out;
}


// The passage of the i-th variable: its text, the i-th reference as the document and, when the
// entity reply had one at i, that entity's project.
DocsetExternalDocumentVariablesDTO ckg_passage(const ::protocol::RetrieveRelationResponse& relations,
                                               const ::protocol::RetrieveEntityResponse& entities, int i) {
    // `i` must be below `variables_size()`, which the caller's loop ensures. The references and
    // the entities may be fewer, and are checked below.
    const auto& variable = relations.variables(i);
    const ::protocol::Reference empty_reference;
    // With two variables and one reference, variable 1 gets the empty reference: its text is still
    // returned, with empty title, URL and tag. Both branches are lvalues of one type, so nothing
    // is copied and `empty_reference` has to outlive the use.
    const auto& reference = i < relations.references_size() ? relations.references(i) : empty_reference;
    DocsetExternalDocumentVariablesDTO item;
    item.title = reference.name();
    item.url = reference.uri();
    if (variable.has_text()) item.content = variable.text().content();
    DocsetExternalDocumentRelatedDocDTO set;
    set.tag = reference.name();
    set.type = "custom";
    set.entry_point = reference.uri();
    set.prefix = reference.uri();
    set.status = DocsetStatus::Finished;
    // The entity is matched by position alone, with no comparison of ids. Beyond the end of the
    // entity list the project id stays unset.
    if (i < entities.entities_by_user_message_size()) set.project_id = entities.entities_by_user_message(i).project_id();
    item.related_doc = std::move(set);
    return item;
}

// All arguments are taken by value, since the task is spawned and may outlive the request that
// caused it. A failed report is only logged, because nobody waits for the result.
asio::awaitable<void> report_docset_audit(adapter::GatewayClientFactory clients, chat::AgentContext context,
                                         std::string message) {
    const adapter::GatewayCalls calls(std::move(clients));
    adapter::ReportAuditLogRequest request;
    request.audit_log_type = docset_audit_type;
    request.content = std::move(message);
    auto sent = co_await calls.report_audit_log(std::move(context), std::move(request));
    if (!sent) CORVO_LOG_WARN("[docset_service] Failed to report audit log: {}", http::display_text(sent.error()));
}

}  // namespace

// The checks run in a fixed order and the first failure is the one returned, so a call with an
// empty tag and a bad URL reports only the tag. All three emptiness checks come before any
// parsing, which gives an empty URL its own message.
DocsetOutcome<void> validate_docset_params(std::string_view tag, std::string_view entry_point,
                                           std::string_view prefix) {
    auto invalid = [](std::string_view what) {
        return std::unexpected(system_error("Invalid parameter: " + std::string(what), invalid_param_code));
    };
    if (tag.empty()) return invalid("tag is empty");
    if (entry_point.empty()) return invalid("entry_point is empty");
    if (prefix.empty()) return invalid("prefix is empty");
    auto entry = boost::urls::parse_absolute_uri(entry_point);
    if (!entry) return invalid("entry_point is not a valid URL");
    if (!web_scheme(*entry)) return invalid("entry_point is not a valid HTTP(S) URL");
    auto parsed_prefix = boost::urls::parse_absolute_uri(prefix);
    if (!parsed_prefix) return invalid("prefix is not a valid URL");
    if (!web_scheme(*parsed_prefix)) return invalid("prefix is not a valid HTTP(S) URL");
    return {};
}

DocsetServiceImpl::DocsetServiceImpl(adapter::GatewayClientFactory clients, DocsetAuditStarter audit)
    : clients_(std::move(clients)), audit_(std::move(audit)) {
    // Tests the member, because the parameter has already been moved from. A caller that passes
    // its own starter replaces the default entirely.
    if (!audit_)
        audit_ = [clients = clients_](const chat::AgentContext& context, std::string message) {
            // The closure holds its own copy of the client factory and the task gets copies too,
            // so neither refers back to this service. `spawn` leaves the report to the task set,
            // and the file check goes on without its outcome.
            docset_audit_tasks().spawn(report_docset_audit(clients, context, std::move(message)));
        };
}

// ---- the back end's official and crawled sets ----

asio::awaitable<DocsetOutcome<bool>> DocsetServiceImpl::should_official_docset_update(
    chat::AgentContext context, std::optional<std::string> version) const {
    // Without a version there is nothing to compare, so the answer is true and the back end is not
    // asked.
    if (!version) co_return true;
    // Named before the call: g++ 12 destroys a braced temporary of a co_await twice.
    CheckShouldUpdateOfficialDocSetRequest body{std::move(*version), standard_client_version()};
    auto reply = co_await should_official_docset_update_endpoint(clients_(context), std::move(body));
    if (!reply) co_return std::unexpected(system_error(http::display_text(reply.error()), ckg_failure_code));
    // With no code given, the reply's own code reaches the caller.
    if (auto failed = reply_failure(*reply, std::nullopt)) co_return std::unexpected(std::move(*failed));
    co_return reply->should_update;
}

asio::awaitable<DocsetOutcome<PullLatestOfficialDocSetResponse>> DocsetServiceImpl::pull_latest_official_docset(
    chat::AgentContext context) const {
    PullLatestOfficialDocSetRequest body{standard_client_version()};
    auto reply = co_await pull_latest_official_docset_endpoint(clients_(context), std::move(body));
    // The failed call carries 990 here, while the other back-end operations use 5000. A caller
    // that tells errors apart by code sees this difference.
    if (!reply) co_return std::unexpected(system_error(http::display_text(reply.error()), invalid_param_code));
    if (auto failed = reply_failure(*reply, std::nullopt)) co_return std::unexpected(std::move(*failed));
    co_return std::move(*reply);
}

asio::awaitable<DocsetOutcome<GetDocSetStatusResponse>> DocsetServiceImpl::fetch_online_docset_details(
    chat::AgentContext context, std::vector<DocsetItemDTO> sets, bool force_refresh) const {
    GetDocSetStatusRequest body{std::move(sets), force_refresh, standard_client_version()};
    auto reply = co_await fetch_online_docset_details_endpoint(clients_(context), std::move(body));
    if (!reply) co_return std::unexpected(system_error(http::display_text(reply.error()), ckg_failure_code));
    // Any code the reply names is replaced by 5000, unlike in the two operations above, which keep
    // it. The reply's message is kept.
    if (auto failed = reply_failure(*reply, ckg_failure_code)) co_return std::unexpected(std::move(*failed));
    co_return std::move(*reply);
}

asio::awaitable<DocsetOutcome<DocsetItems>> DocsetServiceImpl::retrieve_remote_docset_rag(
    chat::AgentContext context, std::vector<DocsetItemDTO> sets, std::string prompt,
    std::optional<DocsetHistory> history) const {
    // An empty selection is a success with no passages, not an error, and costs no request.
    if (sets.empty()) {
        CORVO_LOG_DEBUG("[retrieve_remote_docset_rag] custom_docset_list is empty, skip invoking remote HTTP API");
        co_return DocsetItems{};
    }
    // An absent history is sent as an empty one, so the back end sees the same body for "no
    // history" and "empty history".
    RetrieveDocsetRagRequest body{std::move(sets), std::move(prompt),
                                  QueryContextWrapperDTO{history ? std::move(*history) : DocsetHistory{}},
                                  standard_client_version()};
    auto reply = co_await retrieve_remote_docset_rag_endpoint(clients_(context), std::move(body));
    if (!reply) co_return std::unexpected(system_error(http::display_text(reply.error()), ckg_failure_code));
    if (auto failed = reply_failure(*reply, ckg_failure_code)) co_return std::unexpected(std::move(*failed));
    // A reply without a list counts as a success with no passages.
    co_return reply->item_list ? std::move(*reply->item_list) : DocsetItems{};
}

// ---- virtual projects of the code knowledge graph ----

asio::awaitable<DocsetOutcome<void>> DocsetServiceImpl::init_ckg_docset_project(
    chat::AgentContext context, DocsetVirtualProjectInitRequestParams params) const {
    // The client stays held until the coroutine ends, which includes the registration at the end.
    // A caller therefore must not be holding the registry's guard when it awaits this method.
    auto held = co_await ckg::take_client(ckg::LockForm::wait);
    if (!held) co_return std::unexpected(std::move(held.error()));
    ::protocol::InitVirtualProjectsRequest request;
    auto* project = request.add_projects();
    // Copied, not moved, because the id is needed again for the registry once the graph has
    // answered.
    project->set_project_id(params.project_id);
    project->set_uri(params.uri);
    // The graph is told not to read files itself. The form for local files sets this to true and
    // sends globs along with it.
    request.set_load_files_from_fs(false);
    // Has to be read before the call below, which moves the context away.
    request.set_user_id(context.user_info.user_id);
    CORVO_LOG_INFO("[docset_service] init_ckg_docset_project params: {}", request.ShortDebugString());
    auto reply = co_await ckg::init_virtual_projects(**held, std::move(context), std::move(request));
    // Two layers can fail: the call itself, whose error is passed on unchanged, and a reply that
    // arrived but carries an error, which becomes code 5000. Both return before the registration,
    // so the id stays unknown and a later status query or retrieval tries again.
    if (!reply) {
        CORVO_LOG_ERROR("[docset_service] init_ckg_docset_project got err: {}", ckg::error_debug_form(reply.error()));
        co_return std::unexpected(std::move(reply.error()));
    }
    if (reply->error) {
        CORVO_LOG_ERROR("ckg init_virtual_projects got err: {}", json::debug_form(*reply));
        co_return std::unexpected(system_error(reply->error->message, ckg_failure_code));
    }
    CORVO_LOG_INFO("[docset_service] init_ckg_docset_project result: {}", json::debug_form(*reply));
    // Last on purpose: an id in the registry means that the graph accepted the project, and the
    // later operations skip initialisation on the strength of it.
    co_await register_project(params.project_id);
    co_return DocsetOutcome<void>{};
}

// Sends the documents' contents in one request, and each document names its own project. The
// registry is neither read nor changed here, so this method does not initialise a project that is
// missing.
asio::awaitable<DocsetOutcome<void>> DocsetServiceImpl::add_ckg_docset_index(
    chat::AgentContext context, DocsetUrlCreateRequestParams params) const {
    auto held = co_await ckg::take_client(ckg::LockForm::wait);
    if (!held) co_return std::unexpected(std::move(held.error()));
    ::protocol::DocumentRequest request;
    request.set_user_id(context.user_info.user_id);
    // The parameters belong to this coroutine and are not read again, so their strings are moved
    // into the request. With no documents the request is still sent, holding only the user id.
    for (auto& doc : params.documents) {
        auto* d = request.add_documents();
        d->set_uri(std::move(doc.uri));
        d->set_name(std::move(doc.name));
        d->set_content(std::move(doc.content));
        d->set_project_id(std::move(doc.project_id));
    }
    auto reply = co_await ckg::document_action(**held, std::move(context), "document_create", std::move(request));
    if (!reply) {
        CORVO_LOG_ERROR("[docset_service] add_ckg_docset_index got err: {}", ckg::error_debug_form(reply.error()));
        co_return std::unexpected(std::move(reply.error()));
    }
    // The call succeeded but the graph refused the action. Only its message is kept, under code
    // 5000.
    if (reply->has_error()) {
        CORVO_LOG_ERROR("ckg add_ckg_docset_index got err: {}", reply->ShortDebugString());
        co_return std::unexpected(system_error(reply->error().message(), ckg_failure_code));
    }
    CORVO_LOG_DEBUG("[docset_service] add_ckg_docset_index result: {}", reply->ShortDebugString());
    co_return DocsetOutcome<void>{};
}

asio::awaitable<DocsetOutcome<std::optional<ProjectDocumentsIndexStatus>>>
DocsetServiceImpl::get_ckg_docset_index_status(chat::AgentContext context,
                                               DocsetGetIndexStatusRequestParams params) const {
    ::protocol::GetDocumentsIndexStatusRequest request;
    // Copied, since the id is used again for the registry, for a possible initialisation and for
    // finding the entry in the reply.
    request.add_project_ids(params.project_id);
    bool known = false;
    {
        // The inner block releases the read guard before anything else is awaited. Initialisation
        // takes the write side of the same registry, so keeping this guard would leave the
        // coroutine waiting for itself.
        auto ids = co_await INITIALIZED_VIRTUAL_PROJECT_IDS().read();
        known = ids->contains(params.project_id);
    }
    if (!known) {
        CORVO_LOG_DEBUG("Project id {} has not been initialized yet, should try init in ckg.", params.project_id);
        // The request knows only the project id, so the URI is empty. A success registers the id,
        // and later status queries then skip this step.
        DocsetVirtualProjectInitRequestParams init{params.project_id, ""};
        // The context is copied because the status call further down needs it too.
        auto initialised = co_await init_ckg_docset_project(context, std::move(init));
        // A failed initialisation ends the query, whereas `retrieve_ckg_docset_rag` ignores such a
        // failure and goes on.
        if (!initialised) co_return std::unexpected(std::move(initialised.error()));
    }
    // Taken only now: the initialisation holds the client's read side of its own.
    auto held = co_await ckg::take_client(ckg::LockForm::wait);
    if (!held) co_return std::unexpected(std::move(held.error()));
    const ckg::FrameLines lines{.name = "get_documents_index_status", .error = false};
    auto reply = co_await ckg::frame_call<::protocol::GetDocumentsIndexStatusResponse>(
        **held, context, lines, "GetDocumentsIndexStatus", std::move(request),
        ckg::reply_as<ckg::jsonrpc::JsonGetDocumentsIndexStatusResponse>,
        [](const ckg::CodeKgClient& c, ::protocol::GetDocumentsIndexStatusRequest r, ckg::CallLimit limit) {
            return c.get_documents_index_status(std::move(r), limit);
        });
    if (!reply) {
        CORVO_LOG_ERROR("[docset_service] get_ckg_docset_index_status got err: {}",
                        ckg::error_debug_form(reply.error()));
        co_return std::unexpected(std::move(reply.error()));
    }
    CORVO_LOG_DEBUG("CKG get_documents_index_status {}", reply->ShortDebugString());
    // A reply can arrive and still carry an error, which must be ruled out before the map is read.
    // Otherwise a refused query would look like a project without an entry.
    if (reply->has_error()) {
        CORVO_LOG_ERROR("ckg get_index_status got err: {}", reply->ShortDebugString());
        co_return std::unexpected(system_error(reply->error().message(), ckg_failure_code));
    }
    CORVO_LOG_DEBUG("[docset_service] get_ckg_docset_index_status result: {}", reply->ShortDebugString());
    const auto found = reply->projects_status().find(params.project_id);
    // An absent entry is a success holding an empty optional, so callers have to check both the
    // outcome and the optional before they read a status.
    if (found == reply->projects_status().end()) co_return std::optional<ProjectDocumentsIndexStatus>{};
    ProjectDocumentsIndexStatus status;
    status.status = found->second.status();
    // Copies status, URI and name of each document in the reply's order. The reply itself does not
    // outlive this coroutine.
    for (const auto& d : found->second.documents_status()) status.documents_status.push_back({d.status(), d.uri(), d.name()});
    co_return std::optional<ProjectDocumentsIndexStatus>(std::move(status));
}

// Works in two calls: the first finds the entities that suit the prompt within the given projects,
// and the second turns those entities into variables with text and references. Each variable of
// the second reply becomes one passage.
asio::awaitable<DocsetOutcome<DocsetItems>> DocsetServiceImpl::retrieve_ckg_docset_rag(
    chat::AgentContext context, std::vector<DocsetProjectIdentifier> sets, std::string prompt,
    std::optional<std::int32_t> entity_num) const {
    // Ends before the client is taken, so an empty selection does not wait for it.
    if (sets.empty()) {
        CORVO_LOG_INFO("[docset_service] retrieve_ckg_docset_rag got empty `projects` list, return empty list");
        co_return DocsetItems{};
    }
    // The sets not yet registered are initialised one after another; a failure leaves the set out of
    // the registry and the retrieval goes on.
    std::vector<DocsetProjectIdentifier> missing;
    {
        // The guard is confined to this block, because each initialisation below writes to the
        // same registry. The missing sets are copied out first so that the loop can run without
        // it.
        auto ids = co_await INITIALIZED_VIRTUAL_PROJECT_IDS().read();
        for (const auto& set : sets)
            if (!ids->contains(set.project_id)) missing.push_back(set);
    }
    for (auto& set : missing) {
        CORVO_LOG_INFO("[docset_service][retrieve_ckg_docset_rag] virtual project id: {} has not been initialized by "
                       "ckg yet, invoking init_ckg_docset_project...",
                       json::debug_form(set));
        // The presence of the globs picks the path, not their number: an empty list still means a
        // set of local files and goes through the content check, while an absent one gives a
        // project without files from disk.
        if (set.relative_globs_to_load) {
            // The globs are moved out of the copy in `missing`, so `sets` stays whole for the
            // request below.
            DocsetLocalFilesCreateRequestParams params{set.project_id, set.uri, std::move(*set.relative_globs_to_load)};
            (void)co_await init_ckg_local_docset_index(context, std::move(params));
        } else {
            DocsetVirtualProjectInitRequestParams params{set.project_id, set.uri};
            (void)co_await init_ckg_docset_project(context, std::move(params));
        }
    }

    // Taken after the initialisations, since each of them takes the client for itself. From here
    // on it is held across both calls, so the entities and the relations come from the same
    // client.
    auto held = co_await ckg::take_client(ckg::LockForm::wait);
    if (!held) co_return std::unexpected(std::move(held.error()));
    ::protocol::RetrieveEntityRequest entity_request;
    // All requested sets are named, including one whose initialisation has just failed.
    for (const auto& set : sets) entity_request.add_project_ids(set.project_id);
    entity_request.set_user_message(std::move(prompt));
    entity_request.add_expect_entity_types(docset_entity_type);
    // An absent count is sent as 0. The chat resolver's form gives no count, so its requests carry
    // 0.
    entity_request.set_entity_num(entity_num.value_or(0));
    entity_request.set_user_id(context.user_info.user_id);
    entity_request.set_session_id(context.chat_session_id.value_or(""));
    CORVO_LOG_INFO("[docset_service][retrieve_ckg_docset_rag] retrieve_entity_req: {}", entity_request.ShortDebugString());
    const ckg::FrameLines entity_lines{.name = "retrieve_entity", .error = false};
    // The context is passed as a copy because the relation call needs it again.
    auto entities = co_await ckg::frame_call<::protocol::RetrieveEntityResponse>(
        **held, context, entity_lines, "RetrieveEntity", std::move(entity_request), ckg::reply_as<ckg::jsonrpc::JsonRetrieveEntityResponse>,
        [](const ckg::CodeKgClient& c, ::protocol::RetrieveEntityRequest r, ckg::CallLimit limit) {
            return c.retrieve_entity(std::move(r), limit);
        });
    if (!entities) {
        CORVO_LOG_INFO("[docset_service][retrieve_ckg_docset_rag] retrieve_entity_response: Err({})",
                       ckg::error_debug_form(entities.error()));
        CORVO_LOG_ERROR("[docset_service] retrieve_ckg_docset_rag got err: {}", ckg::error_debug_form(entities.error()));
        co_return std::unexpected(std::move(entities.error()));
    }
    CORVO_LOG_INFO("[docset_service][retrieve_ckg_docset_rag] retrieve_entity_response: Ok({})",
                   entities->ShortDebugString());
    // An error inside the entity reply stops the retrieval here, so no relation request is built
    // from a refused answer.
    if (entities->has_error()) {
        CORVO_LOG_ERROR("ckg retrieve_entity got err: {}", entities->ShortDebugString());
        co_return std::unexpected(system_error(entities->error().message(), ckg_failure_code));
    }
    CORVO_LOG_INFO("[docset_service] retrieve_ckg_docset_rag result: {}", entities->ShortDebugString());

    ::protocol::RetrieveRelationRequest relation_request;
    *relation_request.mutable_entities_by_user_message() = entities->entities_by_user_message();
    // The context must still be intact at this point, which is why the first call did not move it.
    relation_request.set_user_id(context.user_info.user_id);
    const ckg::FrameLines relation_lines{.name = "retrieve_relation", .error = false};
    auto relations = co_await ckg::frame_call<::protocol::RetrieveRelationResponse>(
        **held, context, relation_lines, "RetrieveRelation", std::move(relation_request), ckg::reply_as<ckg::jsonrpc::JsonRetrieveRelationResponse>,
        [](const ckg::CodeKgClient& c, ::protocol::RetrieveRelationRequest r, ckg::CallLimit limit) {
            return c.retrieve_relation(std::move(r), limit);
        });
    if (!relations) {
        CORVO_LOG_DEBUG("[docset_service][retrieve_ckg_docset_rag] retrieve_relation_response: Err({})",
                        ckg::error_debug_form(relations.error()));
        CORVO_LOG_ERROR("[docset_service] ckg retrieve_relation got err: {}", ckg::error_debug_form(relations.error()));
        co_return std::unexpected(std::move(relations.error()));
    }
    CORVO_LOG_DEBUG("[docset_service][retrieve_ckg_docset_rag] retrieve_relation_response: Ok({})",
                    relations->ShortDebugString());
    // The entities already found are dropped when this second step fails: the caller gets either
    // all passages or an error.
    if (relations->has_error()) {
        CORVO_LOG_ERROR("[docset_service] ckg retrieve_relation got err: {}", relations->ShortDebugString());
        co_return std::unexpected(system_error(relations->error().message(), ckg_failure_code));
    }
    // The last variable's passage first.
    DocsetItems out;
    out.reserve(static_cast<std::size_t>(relations->variables_size()));
    // Three variables are visited as 2, 1, 0, and with none the loop starts at -1 and does not
    // run. The index has to be signed for that. `entities` is read here as well, which is why its
    // list was copied, not moved, into the relation request.
    for (int i = relations->variables_size() - 1; i >= 0; --i) out.push_back(ckg_passage(*relations, *entities, i));
    co_return out;
}

// ---- sets of local files ----

namespace {

// The rules of the context that block a knowledge upload, as the filter engine reads them.
std::vector<content_security::ContentSecurityRule> upload_block_rules(
    const std::vector<protocol::ContentSecurityRuleDto>& records) {
    std::vector<content_security::ContentSecurityRule> out;
    for (const auto& dto : records) {
        // Keeps only enabled rules whose scene is 3 and whose action is 1, the pair mapped below
        // to `KnowledgeUpload` and `Block`. A record that lacks either field is left out.
        if (!dto.scene_type || dto.scene_type->value != 3 || !dto.action_type || dto.action_type->value != 1 ||
            !dto.is_enabled)
            continue;
        content_security::ContentSecurityRule rule;
        rule.rule_id = dto.rule_id.value;
        rule.tenant_id = dto.tenant_id;
        rule.rule_name = dto.rule_name;
        rule.is_enabled = dto.is_enabled;
        // Rule type and execution point are fixed here and not read from the record. A kept rule
        // is therefore run as a regular expression at the `Pre` point.
        rule.rule_type = content_security::RuleType::Regex;
        rule.scene_type = content_security::SceneType::KnowledgeUpload;
        rule.execution_points = {content_security::RulePoint::Pre};
        rule.action_type = content_security::ActionType::Block;
        // The details keep the record's order, and `sequence` is carried along without sorting by
        // it.
        for (const auto& d : dto.rule_details)
            rule.rule_details.push_back({d.rule_detail_id.value, d.rule_detail_name, d.regex_pattern, d.replacement,
                                         d.sequence});
        out.push_back(std::move(rule));
    }
    return out;
}

// The leading components of a pattern that hold no wildcard: where its matches are searched.
std::filesystem::path fixed_root(std::string_view pattern) {
    std::filesystem::path root;
    std::size_t at = 0;
    // The bound is inclusive because a pattern that ends in a slash leaves `at` equal to the size.
    // The part is then empty and the loop stops at the check for the last component.
    while (at <= pattern.size()) {
        // `find` gives `npos` when no slash is left, and `min` folds that onto the end of the
        // pattern.
        const auto end = std::min(pattern.find('/', at), pattern.size());
        const auto part = pattern.substr(at, end - at);
        // The backslash counts as well, since a component with an escape is not the literal name
        // of a folder.
        if (part.find_first_of("*?[{\\") != std::string_view::npos) break;
        if (end == pattern.size()) break;  // the last component is the name matched
        // Only an empty first component stands for the file system's root. An empty one further
        // on, from a doubled slash, adds no folder.
        root /= at == 0 && part.empty() ? std::string("/") : std::string(part);
        at = end + 1;
    }
    return root.empty() ? std::filesystem::path(".") : root;
}

// Depth first, by name within each folder; folders that cannot be read are skipped.
void walk(const std::filesystem::path& folder, const re2::RE2& pattern, std::vector<std::filesystem::path>& out) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    // An error on opening leaves the list empty, and one while advancing ends the loop with the
    // entries read so far. The iterator is gone before the recursion starts, so open folder
    // handles do not pile up with depth.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    // Directory iteration has no defined order. Sorting makes the order of the matches, and so of
    // the lists built from them, repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
        const auto text = entry.path().generic_string();
        // The whole path must match, not just a part of it. A folder can match too: it is listed
        // before its contents and still descended into.
        if (re2::RE2::FullMatch(text, pattern)) out.push_back(entry.path());
        std::error_code dir_ec;
        // A symbolic link to a folder is not followed, so a link to a parent cannot make the
        // recursion endless. The link itself has already been tested against the pattern.
        if (entry.is_directory(dir_ec) && !entry.is_symlink(dir_ec)) walk(entry.path(), pattern, out);
    }
}

// The files and folders a full pattern matches, or the pattern's error text.
std::expected<std::vector<std::filesystem::path>, std::string> expand_glob(const std::string& pattern) {
    // Fails in two ways, both with a text: the glob cannot be translated, or the translated
    // expression does not compile.
    auto expression = rules::translate_rule_glob(pattern);
    if (!expression) return std::unexpected(expression.error());
    re2::RE2::Options options;
    // The error text goes back to the caller, who logs it, so RE2's own logging is turned off.
    options.set_log_errors(false);
    re2::RE2 compiled(*expression, options);
    if (!compiled.ok()) return std::unexpected(compiled.error());
    std::vector<std::filesystem::path> out;
    // The walk covers the whole tree below the fixed root, even for a pattern without wildcards:
    // "/data/a.md" walks all of "/data".
    walk(fixed_root(pattern), compiled, out);
    return out;
}

// With base "/data/docs/" the file "/data/docs/sub/a.md" gives "sub/a.md": the trailing slash of
// the base is dropped, the prefix is cut, and then the slash that is left over.
std::string relative_path_of(const std::filesystem::path& file, const std::string& base) {
    const auto text = file.generic_string();
    std::string_view rest(text);
    std::string_view root(base);
    while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
    // The character after the prefix must be a slash, so that "/data/docs2/a.md" is not taken as
    // lying under "/data/docs". The base "/" needs its own case, as its slash is already part of
    // the prefix.
    if (rest.starts_with(root) && (rest.size() == root.size() || rest[root.size()] == '/' || root == "/")) {
        rest.remove_prefix(root.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        return base::utf8::sanitize(rest);
    }
    // A file outside the base keeps its full path.
    return base::utf8::sanitize(text);
}

bool checked_extension(const std::filesystem::path& file) {
    const auto name = file.filename().string();
    const auto dot = name.rfind('.');
    // A name without a dot, or with its only dot in front such as ".md", has no extension.
    // "a.b.md" counts as "md", because the last dot is the one used.
    if (dot == std::string::npos || dot == 0) return false;
    const auto ext = std::string_view(name).substr(dot + 1);
    return ext == "txt" || ext == "md";
}

// The text of a file for the check; bytes that are not UTF-8 read as U+FFFD.
std::expected<std::string, std::string> read_for_check(const std::filesystem::path& file) {
    std::error_code ec;
    // Asked before opening, since on some systems a folder opens like a file and fails only when
    // it is read. If the query itself fails it returns false, and the open below reports the
    // problem.
    if (std::filesystem::is_directory(file, ec)) return std::unexpected(std::string("Is a directory (os error 21)"));
    std::ifstream in(file, std::ios::binary);
    // `errno` is read straight away, before another library call can change it.
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    // Reads raw bytes, including line breaks and spaces. The extra parentheses keep the line from
    // being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("read failed"));
    if (!base::utf8::is_valid(bytes)) return base::utf8::sanitize(bytes);
    return bytes;
}


}  // namespace

base::TaskSet& docset_audit_tasks() {
    // Created on first use and shared by the whole process, so audit reports belong to no single
    // service object or request.
    static base::TaskSet tasks("[docset_service]");
    return tasks;
}

// Gives one of three verdicts: passed, blocked with the details for the reply, or unchecked when
// the file could not be read or the filter failed. `rules` and `context` are references held
// across a suspension, so the caller has to keep them alive until the result is there.
asio::awaitable<FileVerdict> DocsetServiceImpl::check_single_file_content_security(
    std::filesystem::path file, std::string relative_path, const std::vector<content_security::ContentSecurityRule>& rules,
    const chat::AgentContext& context) const {
    const auto path = file.string();
    CORVO_LOG_INFO("[docset_service] check_single_file_content_security: file_path={}, glob={}, rules_count={}", path,
                   relative_path, rules.size());
    // The closure owns a copy of the path, because it runs in a background task.
    auto read = [file] { return read_for_check(file); };
    std::optional<std::expected<std::string, std::string>> text;
    // An exception from the background task is turned into a read failure, so one bad file ends as
    // unchecked instead of stopping the check of the whole set.
    try {
        text = co_await base::run_blocking(std::move(read));
    } catch (...) {
        text.emplace(std::unexpected(std::string("background task failed")));
    }
    if (!*text) {
        // A file that cannot be read cannot be checked: it stays out of the set.
        CORVO_LOG_WARN("[docset_service] Failed to read file for content security check: {}, error={}, leaving it out",
                       path, text->error());
        co_return FileUnchecked{text->error()};
    }
    CORVO_LOG_INFO("[docset_service] Read file content, length={} bytes", (*text)->size());
    auto outcome = content_security::run_content_filter(**text, rules);
    if (std::holds_alternative<content_security::FilterPass>(outcome)) {
        CORVO_LOG_INFO("[docset_service] File passed content security check: {}", path);
        co_return FilePassed{};
    }
    if (auto* blocked = std::get_if<content_security::FilterBlocked>(&outcome)) {
        CORVO_LOG_WARN("[docset_service] Content security blocked: file={}, rule={}, detail={}", path,
                       blocked->rule_name, blocked->detail_name);
        // The audit record needs the matched text. Without it the file is still blocked, but
        // nothing is reported.
        if (blocked->matched_content) {
            std::string message = context.user_info.name + " hit content security rule, rule: " + blocked->rule_name +
                                  ", file: " + relative_path + ", content: " + *blocked->matched_content;
            // The matched text goes to the audit record only.
            CORVO_LOG_INFO("[docset_service] Reporting content security audit log: rule={}, file={}",
                           blocked->rule_name, relative_path);
            audit_(context, std::move(message));
        }
        // `relative_path` is moved only here, after the audit message and the log line have used
        // it. The URI is built from the path as it was matched, not from the relative one.
        co_return BlockedFileInfo{std::move(relative_path), "file://" + path, "content_security_blocked",
                                  blocked->rule_name};
    }
    if (auto* failed = std::get_if<content_security::FilterError>(&outcome)) {
        CORVO_LOG_WARN("[docset_service] Content security check error: {}, error={}, leaving it out", path,
                       failed->message);
        co_return FileUnchecked{failed->message};
    }
    CORVO_LOG_INFO("[docset_service] File passed content security check (other result): {}", path);
    co_return FilePassed{};
}

// Splits the request into what may be loaded and what is blocked. Where no rules apply, the globs
// are handed back unexpanded and no file is touched.
asio::awaitable<LocalFilesCheck> DocsetServiceImpl::check_local_files_content_security(
    chat::AgentContext context, DocsetLocalFilesCreateRequestParams params) const {
    // Refers into `params`, which lives in the coroutine's own frame and so outlasts the
    // suspensions below.
    const auto& globs = params.relative_globs_to_load;
    CORVO_LOG_INFO("[docset_service] check_local_files_content_security: uri={}, globs={}", params.uri,
                   json::debug_form(globs));
    if (!context.security_rules) {
        CORVO_LOG_INFO("[docset_service] No security_rules in context, all files pass");
        co_return LocalFilesCheck{{}, globs};
    }
    CORVO_LOG_INFO("[docset_service] Found {} security rules in context", context.security_rules->size());
    const auto rules = upload_block_rules(*context.security_rules);
    CORVO_LOG_INFO("[docset_service] Found {} applicable rules for KnowledgeUpload+Block", rules.size());
    // Rules may exist and still none of them concern uploads. The result is then the same as
    // without rules.
    if (rules.empty()) co_return LocalFilesCheck{{}, globs};

    std::string base = params.uri.starts_with("file://") ? params.uri.substr(7) : params.uri;
    CORVO_LOG_INFO("[docset_service] base_path={}, processing {} globs", base, globs.size());
    // Once rules apply, a glob with matches is replaced by the relative paths of its accepted
    // files. Passing the glob on would bring the blocked files back in, as the graph expands it by
    // itself.
    LocalFilesCheck out;
    for (const auto& glob : globs) {
        if (glob.empty()) {
            CORVO_LOG_INFO("[docset_service] Skipping empty glob");
            continue;
        }
        std::string full = base + "/" + glob;
        CORVO_LOG_INFO("[docset_service] Processing glob_pattern='{}', full_pattern='{}'", glob, full);
        auto expand = [full] { return expand_glob(full); };
        // Expansion walks the disk, so it runs as blocking work on a copy of the pattern.
        auto matched = co_await base::run_blocking(std::move(expand));
        if (!*matched) {
            CORVO_LOG_WARN("[docset_service] Failed to parse glob pattern '{}': {}", full, matched->error());
            out.passed.push_back(glob);
            continue;
        }
        const auto& files = **matched;
        CORVO_LOG_INFO("[docset_service] Glob '{}' matched {} files", glob, files.size());
        if (files.empty()) {
            CORVO_LOG_INFO("[docset_service] No files matched for glob '{}', passing", glob);
            out.passed.push_back(glob);
            continue;
        }
        // A file that two globs match is handled once for each of them and can appear twice in a
        // list.
        for (const auto& file : files) {
            auto relative = relative_path_of(file, base);
            const auto path = file.string();
            if (!checked_extension(file)) {
                CORVO_LOG_INFO("[docset_service] Skipping file (not txt/md): {}, adding to passed", path);
                out.passed.push_back(std::move(relative));
                continue;
            }
            CORVO_LOG_INFO("[docset_service] Checking matched file: {}, relative_path={}", path, relative);
            // `relative` is passed as a copy, because it is still needed for the passed list
            // afterwards.
            auto verdict = co_await check_single_file_content_security(file, relative, rules, context);
            // An unchecked file matches neither branch. It enters neither list, so it is not
            // loaded, and only the log tells of it.
            if (auto* blocked = std::get_if<BlockedFileInfo>(&verdict)) {
                CORVO_LOG_INFO("[docset_service] File blocked: {}", path);
                out.blocked.push_back(std::move(*blocked));
            } else if (std::holds_alternative<FilePassed>(verdict)) {
                CORVO_LOG_INFO("[docset_service] File passed/skipped: {}, adding to passed", path);
                out.passed.push_back(std::move(relative));
            }
        }
    }
    CORVO_LOG_INFO("[docset_service] Content security check result: {} blocked, {} passed", out.blocked.size(),
                   out.passed.size());
    co_return out;
}

asio::awaitable<DocsetOutcome<DocsetLocalFilesCreateResponse>> DocsetServiceImpl::init_ckg_local_docset_index(
    chat::AgentContext context, DocsetLocalFilesCreateRequestParams params) const {
    // The check gets copies, since the project id, the URI and the context are all used again
    // below.
    auto checked = co_await check_local_files_content_security(context, params);
    CORVO_LOG_INFO("[docset_service] Content security check completed: {} blocked, {} passed", checked.blocked.size(),
                   checked.passed.size());
    // Ends with a value, not an error, before the graph is contacted. The project stays
    // unregistered, so a later retrieval runs the check again.
    if (checked.passed.empty()) {
        CORVO_LOG_WARN("[docset_service] All files are blocked by content security, returning blocked_files info");
        co_return DocsetLocalFilesCreateResponse{0, "All files are blocked by content security",
                                                 std::move(checked.blocked)};
    }
    // Taken only after the check, so that the client is not held while files are read.
    auto held = co_await ckg::take_client(ckg::LockForm::wait);
    if (!held) co_return std::unexpected(std::move(held.error()));
    ::protocol::InitVirtualProjectsRequest request;
    auto* project = request.add_projects();
    project->set_project_id(params.project_id);
    project->set_uri(params.uri);
    for (auto& entry : checked.passed) project->add_relative_globs_to_load(std::move(entry));
    // Makes the graph read the files itself, limited to the entries that passed the check.
    request.set_load_files_from_fs(true);
    request.set_user_id(context.user_info.user_id);
    auto reply = co_await ckg::init_virtual_projects(**held, std::move(context), std::move(request));
    if (!reply) {
        CORVO_LOG_ERROR("[docset_service] init_ckg_local_docset_index got err: {}", ckg::error_debug_form(reply.error()));
        co_return std::unexpected(std::move(reply.error()));
    }
    if (reply->error) {
        CORVO_LOG_ERROR("ckg init_virtual_projects got err: {}", json::debug_form(*reply));
        co_return std::unexpected(system_error(reply->error->message, ckg_failure_code));
    }
    CORVO_LOG_DEBUG("[docset_service] init_ckg_local_docset_index result: {}", json::debug_form(*reply));
    {
        // Reached only after the graph has accepted the project, the same rule that
        // `init_ckg_docset_project` keeps.
        auto ids = co_await INITIALIZED_VIRTUAL_PROJECT_IDS().write();
        ids->insert(params.project_id);
    }
    DocsetLocalFilesCreateResponse done{0, "success", std::nullopt};
    // The list stays absent when nothing was blocked, so its presence in a "success" reply means
    // that part of the set was left out.
    if (!checked.blocked.empty()) done.blocked_files = std::move(checked.blocked);
    co_return done;
}

// ---- the chat resolver's forms ----

asio::awaitable<std::expected<DocsetPassages, DocsetError>> DocsetServiceImpl::retrieve_remote_docset_rag(
    chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query, std::optional<std::string>,
    std::uint32_t) const {
    // The two unnamed arguments, `extra` and `limit` in the interface, do not influence the
    // request.
    std::vector<DocsetItemDTO> sets;
    sets.reserve(docsets.size());
    for (auto& entry : docsets) sets.push_back(item_of(std::move(entry)));
    // The element type of `sets` selects the overload that talks to the back end. No history is
    // sent from here.
    co_return passages_of(co_await retrieve_remote_docset_rag(std::move(context), std::move(sets), std::move(query),
                                                              std::nullopt));
}

asio::awaitable<std::expected<DocsetPassages, DocsetError>> DocsetServiceImpl::retrieve_ckg_docset_rag(
    chat::AgentContext context, std::vector<LocalDocsetReference> docsets, std::string query,
    std::optional<std::string>) const {
    // The conversion is also what selects the other overload below: both take four arguments, and
    // with the original element type the call would come back to this method.
    std::vector<DocsetProjectIdentifier> sets;
    sets.reserve(docsets.size());
    for (auto& d : docsets)
        sets.push_back({std::move(d.project_id), std::move(d.entry_point), std::move(d.relative_globs_to_load)});
    co_return passages_of(co_await retrieve_ckg_docset_rag(std::move(context), std::move(sets), std::move(query),
                                                           std::nullopt));
}

asio::awaitable<std::expected<DocsetPassages, DocsetError>> DocsetServiceImpl::retrieve_doc_chunk(
    chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query) const {
    co_return co_await retrieve_enterprise_doc_chunks(std::move(context), std::move(docsets), std::move(query));
}

asio::awaitable<DocsetOutcome<IndexDeletion>> DocsetServiceImpl::delete_ckg_docset_index(
    chat::AgentContext context, std::string project_id) const {
    // The namespace has to be named. Inside the class the bare name finds this member first, and
    // the method would call itself without end.
    co_return co_await docset::delete_ckg_docset_index(std::move(context), std::move(project_id));
}

asio::awaitable<DocsetOutcome<void>> DocsetServiceImpl::cancel_ckg_docset_index_build(
    chat::AgentContext context, std::string project_id) const {
    // Qualified for the same reason as the deletion above.
    co_return co_await docset::cancel_ckg_docset_index_build(std::move(context), std::move(project_id));
}

}  // namespace corvo::docset
