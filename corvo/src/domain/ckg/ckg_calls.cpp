/*
 * Sends requests to the code graph backend and turns its replies into domain results. A typical
 * coroutine fills a protobuf request from its arguments, then hands frame_call a method name and
 * JSON reader for JSON-RPC together with a lambda that makes the same call on the gRPC client, so
 * either route ends in one protobuf reply type. A failed call comes back as unexpected, while an
 * error reported inside a reply travels in the returned value. Document chunk retrieval skips
 * frame_call and does the setup step and error mapping itself. The user id has to be read from the
 * context before the context is moved into the call.
 */
#include "domain/ckg/ckg_calls.hpp"

#include "domain/ckg/ckg_frame.hpp"
#include "domain/ckg/ckg_reply_records.hpp"
#include "infrastructure/ckg/code_kg_client.hpp"

#include "corvo/base/log.hpp"

#include <array>
#include <type_traits>
#include <string_view>

namespace corvo::ckg {

namespace asio = boost::asio;

// For replies whose error is a message field. A protobuf getter returns a default instance when
// the field is unset, so callers test has_error() and pass null; without that test an absent error
// would become an Error with two empty strings.
std::optional<Error> error_of(const ::protocol::Error* error) {
    if (!error) return std::nullopt;
    return Error{error->message(), error->stack()};
}

// For replies whose error is a plain string: empty means no error, and the stack stays empty
// because such replies carry none. Overload resolution picks this form from the type of the
// reply's error field.
std::optional<Error> error_of(const std::string& error) {
    if (error.empty()) return std::nullopt;
    return Error{error, {}};
}

asio::awaitable<CallResult> cursor_move(CKGClient client, chat::AgentContext context,
                                        CKGCursorMoveRequest request) {
    ::protocol::CursorMoveRequest sent;
    sent.set_project_id(std::move(request.project_id));
    sent.set_file(std::move(request.file));
    sent.set_line(request.line);
    // The user id comes from the request here, not from the context as in get_build_status, so the
    // caller has to fill it in.
    sent.set_user_id(std::move(request.user_id));
    sent.set_version(std::move(request.version));
    FrameLines lines{.name = "cursor_move", .request = LineLevel::info, .reply = true};
    auto reply = co_await frame_call<::protocol::CursorMoveResponse>(
        client, std::move(context), lines, "CursorMove", std::move(sent), reply_as<std::optional<jsonrpc::CodeKGEmpty>>,
        [](const CodeKgClient& c, ::protocol::CursorMoveRequest r, CallLimit limit) {
            return c.cursor_move(std::move(r), limit);
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Nothing in the reply is passed on; reaching this point is the whole result, and callers
    // learn only whether the call failed.
    co_return CallResult{};
}

asio::awaitable<CallOutcome<CKGGetBuildStatusResponse>> get_build_status(CKGClient client,
                                                                        chat::AgentContext context) {
    ::protocol::GetBuildStatusRequest sent;
    // Must come before the call below, which moves the context away; the setter copies the id, so
    // the request does not depend on the context afterwards.
    sent.set_user_id(context.user_info.user_id);
    FrameLines lines{.name = "get_build_status", .cost = true, .reply = true};
    auto reply = co_await frame_call<::protocol::GetBuildStatusResponse>(
        client, std::move(context), lines, "GetBuildStatus", std::move(sent), reply_as<jsonrpc::JsonGetBuildStatusResponse>,
        [](const CodeKgClient& c, ::protocol::GetBuildStatusRequest r, CallLimit limit) {
            return c.get_build_status(std::move(r), limit);
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    CKGGetBuildStatusResponse out;
    for (const auto& [project, s] : reply->status()) {
        // The values are matched to the fields by position, so they must follow the declaration
        // order of ProjectBuildStatus; swapping two of the file counts would still compile. The
        // empty braces hold the place of documents_status, which the loop below fills.
        ProjectBuildStatus status{s.status(),
                                  json::widen_shortest(s.progress()),
                                  s.success_index_files(),
                                  s.failed_index_files(),
                                  s.total_index_files(),
                                  s.empty_project(),
                                  {},
                                  s.file_limit(),
                                  s.exceeded_limit(),
                                  s.actual_total_files()};
        for (const auto& d : s.documents_status()) status.documents_status.push_back({d.status(), d.uri(), d.name()});
        // Here s still refers into the reply, which lives in the coroutine frame until the return.
        // Project names are map keys and so unique, which means emplace never meets an existing
        // entry.
        out.status.emplace(project, std::move(status));
    }
    out.code = reply->code();
    out.error = error_of(reply->has_error() ? &reply->error() : nullptr);
    co_return out;
}

asio::awaitable<CallOutcome<FileOutline>> get_file_outline(CKGClient client, chat::AgentContext context,
                                                          FileOutlineQuery query) {
    ::protocol::GetFileOutlineRequest sent;
    sent.set_file_path(std::move(query.file_path));
    sent.set_project_id(std::move(query.project_id));
    sent.set_exclude_code_start_line(query.exclude_code_start_line.value_or(0));
    sent.set_exclude_code_end_line(query.exclude_code_end_line.value_or(0));
    sent.set_add_line_number(query.add_line_number);
    FrameLines lines{.name = "get_file_outline", .request = LineLevel::debug, .start = true, .cost = true, .reply = true};
    auto reply = co_await frame_call<::protocol::GetFileOutlineResponse>(
        client, std::move(context), lines, "GetFileOutline", std::move(sent), reply_as<jsonrpc::GetFileOutlineResponse>,
        [](const CodeKgClient& c, ::protocol::GetFileOutlineRequest r, CallLimit limit) {
            return c.get_file_outline(std::move(r), limit);
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The initialisers run left to right, so the outline is moved out before code and error are
    // read; that works because they are separate fields of the reply. If the reply has no outline,
    // mutable_file_outline() creates an empty one, and the caller gets an empty outline, not a
    // failure.
    co_return FileOutline{std::move(*reply->mutable_file_outline()), reply->code(),
                          error_of(reply->has_error() ? &reply->error() : nullptr)};
}

// Takes a ready protobuf request, so the caller does the field mapping. This is the one call here
// that passes a CallTimeout: it asks for an unbounded wait, and dropping that argument would put
// it under the default limit.
asio::awaitable<CallOutcome<InitResponse>> init_virtual_projects(CKGClient client, chat::AgentContext context,
                                                                ::protocol::InitVirtualProjectsRequest request) {
    FrameLines lines{.name = "init_virtual_projects", .error = false};
    auto reply = co_await frame_call<::protocol::InitVirtualProjectsResponse>(
        client, std::move(context), lines, "InitVirtualProjects", std::move(request), reply_as<jsonrpc::InitVirtualProjectsResponse>,
        [](const CodeKgClient& c, ::protocol::InitVirtualProjectsRequest r, CallLimit limit) {
            return c.init_virtual_projects(std::move(r), limit);
        },
        CallTimeout::unbounded());
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    CORVO_LOG_DEBUG("CKG init_virtual_projects {}", reply->ShortDebugString());
    co_return InitResponse{reply->code(), error_of(reply->error())};
}

namespace {

// Common body of the delete and cancel calls, which differ only in message types, reader and
// client method. Everything is chosen at compile time from Request: DeleteIndexRequest selects
// deletion and any other type is treated as a cancellation, so a third request type would need its
// own branch in both places below.
template <class Request, class Response>
asio::awaitable<CallOutcome<Response>> index_call(CKGClient client, chat::AgentContext context,
                                                 std::string name, std::string method, Request request) {
    // The name parameter is taken by value so that its characters stay in the coroutine frame
    // while the call is suspended and lines may still refer to them.
    FrameLines lines{.name = name, .cost = true, .error = false};
    constexpr bool deleting = std::is_same_v<Request, ::protocol::DeleteIndexRequest>;
    // An ordinary conditional is enough here because both readers convert to JsonReplyReader,
    // whatever reply record they parse.
    const JsonReplyReader read = deleting ? reply_as<jsonrpc::DeleteIndexResponse> : reply_as<jsonrpc::CancelIndexResponse>;
    auto reply = co_await frame_call<Response>(client, std::move(context), lines, method, std::move(request),
                                               read, [](const CodeKgClient& c, Request r, CallLimit limit) {
                                                   // This has to be if constexpr: each client method
                                                   // accepts only its own request type and returns its
                                                   // own response type, so with a plain if the unused
                                                   // branch would not compile and the lambda's return
                                                   // type could not be deduced.
                                                   if constexpr (std::is_same_v<Request, ::protocol::DeleteIndexRequest>)
                                                       return c.delete_index(std::move(r), limit);
                                                   else
                                                       return c.cancel_index(std::move(r), limit);
                                               });
    // Failures are logged at this level, with the method name telling delete from cancel;
    // index_action then only forwards the error.
    if (!reply) {
        CORVO_LOG_ERROR("[CKG] {} Error: {}", method, reply.error().message);
        CORVO_LOG_ERROR("CKG {} Error: {}", method, reply.error().message);
    }
    co_return reply;
}

}  // namespace

// Deletes the index for IndexAction::delete_index and cancels indexing for every other value. Only
// a failed call gives unexpected: a reply with succeed set to false is still returned as a value,
// so callers must check succeed and error as well.
asio::awaitable<CallOutcome<IndexActionResponse>> index_action(CKGClient client, chat::AgentContext context,
                                                              IndexAction action, std::string project_id,
                                                              std::optional<std::string> workspace_id,
                                                              bool clear_code_indexing_cache) {
    // Needs both the flag and a workspace id; the flag alone has no effect. It is awaited before
    // the backend is called, so the removal has already been requested even if the delete or
    // cancel then fails.
    if (clear_code_indexing_cache && workspace_id) co_await remove_init_request(std::move(*workspace_id));
    // Copied because the context is moved into index_call in whichever branch runs.
    const std::string user = context.user_info.user_id;
    if (action == IndexAction::delete_index) {
        ::protocol::DeleteIndexRequest sent;
        sent.set_project_id(std::move(project_id));
        sent.set_user_id(user);
        auto reply = co_await index_call<::protocol::DeleteIndexRequest, ::protocol::DeleteIndexResponse>(
            client, std::move(context), "delete_index", "DeleteIndex", std::move(sent));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return IndexActionResponse{reply->succeed(), reply->code(), error_of(reply->error())};
    }
    ::protocol::CancelIndexRequest sent;
    sent.set_project_id(std::move(project_id));
    sent.set_user_id(user);
    auto reply = co_await index_call<::protocol::CancelIndexRequest, ::protocol::CancelIndexResponse>(
        client, std::move(context), "cancel_index", "CancelIndex", std::move(sent));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return IndexActionResponse{reply->succeed(), reply->code(), error_of(reply->error())};
}

// Picks the client method from the action string and returns the backend's protobuf reply
// unchanged. For example, "document_change" selects the method name "DocumentChange" for JSON-RPC
// and CodeKgClient::document_change for gRPC. An unknown action is not an error: the caller gets a
// default DocumentResponse.
asio::awaitable<CallOutcome<::protocol::DocumentResponse>> document_action(CKGClient client,
                                                                          chat::AgentContext context,
                                                                          std::string action,
                                                                          ::protocol::DocumentRequest request) {
    using Call = asio::awaitable<GrpcResult<::protocol::DocumentResponse>> (CodeKgClient::*)(
        ::protocol::DocumentRequest, CallLimit) const;
    // One row ties together the action string callers use, the method name passed to the call, and
    // the client member function. A new action needs only a new row and a larger array size,
    // provided its member function has the signature of Call.
    struct Action {
        std::string_view name;
        std::string_view method;
        Call call;
    };
    // Static storage keeps the pointer to the chosen row, and the names it views, valid across the
    // suspension below.
    static constexpr std::array<Action, 4> actions{{
        {"document_create", "DocumentCreate", &CodeKgClient::document_create},
        {"document_change", "DocumentChange", &CodeKgClient::document_change},
        {"document_delete", "DocumentDelete", &CodeKgClient::document_delete},
        {"document_select", "DocumentSelect", &CodeKgClient::document_select},
    }};
    const Action* chosen = nullptr;
    for (const auto& a : actions)
        if (a.name == action) chosen = &a;
    if (!chosen) {
        // The rpc must be built first, since the next line moves the context. Even an unknown
        // action runs the setup step before returning; only the document request itself is left
        // unsent.
        auto rpc = json_rpc_of(client, context);
        co_await reinit_if_ckg_not_setup(client.grpc_client, std::move(context), std::move(rpc));
        CORVO_LOG_INFO("do nothing");
        co_return ::protocol::DocumentResponse{};
    }
    FrameLines lines{.name = chosen->name, .error = false};
    // The member pointer is copied out so that the lambda can capture it by value and apply it to
    // whichever client it is given.
    const Call call = chosen->call;
    auto reply = co_await frame_call<::protocol::DocumentResponse>(
        client, std::move(context), lines, std::string(chosen->method), std::move(request), reply_as<std::optional<jsonrpc::JsonDocumentResponse>>,
        [call](const CodeKgClient& c, ::protocol::DocumentRequest r, CallLimit limit) {
            return (c.*call)(std::move(r), limit);
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    CORVO_LOG_INFO("CKG {} {}", chosen->name, reply->ShortDebugString());
    co_return std::move(*reply);
}

// Asks about the user given as an argument, which need not be the one in the context. The method
// string spells CKG in capitals while the message types spell it Ckg, so one cannot be derived
// from the other.
asio::awaitable<CallOutcome<IsCkgEnabledForNonWorkspaceScenarioResponse>> is_user_interaction_enabled(
    CKGClient client, chat::AgentContext context, std::string user_id) {
    ::protocol::IsCkgEnabledForNonWorkspaceScenarioRequest sent;
    sent.set_user_id(std::move(user_id));
    FrameLines lines{.name = "is_user_interaction_enabled"};
    auto reply = co_await frame_call<::protocol::IsCkgEnabledForNonWorkspaceScenarioResponse>(
        client, std::move(context), lines, "IsCKGEnabledForNonWorkspaceScenario", std::move(sent),
        reply_as<jsonrpc::IsCkgEnabledForNonWorkspaceScenarioResponse>,
        [](const CodeKgClient& c, ::protocol::IsCkgEnabledForNonWorkspaceScenarioRequest r, CallLimit limit) {
            return c.is_ckg_enabled_for_non_workspace_scenario(std::move(r), limit);
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return IsCkgEnabledForNonWorkspaceScenarioResponse{reply->is_enabled(), reply->version(), reply->code(),
                                                          error_of(reply->error())};
}

namespace {

// Appends the snippets in reply order, without filtering or removing duplicates. Line numbers have
// to be non-negative to keep their value in the unsigned fields.
void put_snippets(const google::protobuf::RepeatedPtrField<::protocol::Snippet>& from, std::vector<Snippet>& to) {
    to.reserve(static_cast<std::size_t>(from.size()));
    for (const auto& s : from)
        to.push_back(Snippet{s.project_id(), s.type(), s.file_path(), static_cast<std::uint32_t>(s.start_line()),
                             static_cast<std::uint32_t>(s.end_line()), s.content(), s.recall_type(),
                             s.ckg_entity_id()});
}

// Requires a range to be present: the optional is dereferenced without a test, so callers check it
// first.
void put_range(const std::optional<CkgLineRange>& from, ::protocol::Range* to) {
    to->set_start_line(static_cast<std::int32_t>(from->start_line));
    to->set_end_line(static_cast<std::int32_t>(from->end_line));
}

}  // namespace

asio::awaitable<CallOutcome<RetrieveRelevantSnippetResponse>> retrieve_relevant_snippet(
    CKGClient client, chat::AgentContext context, RetrieveRelevantSnippetRequest request) {
    ::protocol::RetrieveRelevantSnippetRequest sent;
    sent.set_project_id(std::move(request.project_id));
    sent.set_user_query(std::move(request.user_query));
    sent.set_workspace(request.workspace);
    for (auto& f : request.selected_folders) sent.add_selected_folders(std::move(f));
    for (auto& f : request.selected_files) sent.add_selected_files(std::move(f));
    // Selected code is a repeated message, so each entry is added empty and then filled through
    // the returned pointer, which the request continues to own.
    for (auto& code : request.selected_codes) {
        auto* added = sent.add_selected_codes();
        added->set_file_path(std::move(code.file_path));
        added->set_start_line(static_cast<std::int32_t>(code.start_line));
        added->set_end_line(static_cast<std::int32_t>(code.end_line));
        added->set_content(std::move(code.content));
    }
    auto& editor = request.current_editor;
    // Calling the mutable accessor marks the editor as present, so the backend receives an editor
    // message even when its fields are all empty.
    auto* current = sent.mutable_current_editor();
    current->set_file_path(std::move(editor.file_path));
    current->set_project_id(std::move(editor.project_id));
    current->set_cursor_line(static_cast<std::int32_t>(editor.cursor_line));
    if (editor.select_code_range) put_range(editor.select_code_range, current->mutable_select_code_range());
    current->set_select_code_content(std::move(editor.select_code_content));
    if (editor.visible_code_range) put_range(editor.visible_code_range, current->mutable_visible_code_range());
    current->set_visible_code_content(std::move(editor.visible_code_content));
    current->set_user_file_content(std::move(editor.user_file_content));
    sent.set_version(std::move(request.version));
    sent.set_user_id(std::move(request.user_id));
    sent.set_session_id(std::move(request.session_id));

    FrameLines lines{
        .name = "retrieve_relevant_snippet", .request = LineLevel::debug, .start = true, .cost = true, .reply = true};
    auto reply = co_await frame_call<::protocol::RetrieveRelevantSnippetResponse>(
        client, std::move(context), lines, "RetrieveRelevantSnippet", std::move(sent),
        reply_as<jsonrpc::JsonRetrieveRelevantSnippetResponse>,
        [](const CodeKgClient& c, ::protocol::RetrieveRelevantSnippetRequest r, CallLimit limit) {
            return c.retrieve_relevant_snippet(std::move(r), limit);
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    RetrieveRelevantSnippetResponse out;
    // The groups stay apart by where the snippets were found, and a snippet returned in two groups
    // appears in both.
    put_snippets(reply->snippets_by_workspace(), out.snippets_by_workspace);
    put_snippets(reply->snippets_by_folder(), out.snippets_by_folder);
    put_snippets(reply->snippets_by_file(), out.snippets_by_file);
    put_snippets(reply->snippets_by_code(), out.snippets_by_code);
    put_snippets(reply->snippets_by_current_file(), out.snippets_by_current_file);
    put_snippets(reply->snippets_by_interaction(), out.snippets_by_interaction);
    out.code = reply->code();
    // Only the message is kept; unlike the replies converted with error_of, the stack is dropped
    // here.
    if (reply->has_error()) out.error = reply->error().message();
    co_return out;
}

// Uses call_backend directly because it needs the raw status code, to tell a backend without this
// method from an ordinary failure. The setup step is therefore run here by hand before the call.
asio::awaitable<CallOutcome<::protocol::RetrieveDocChunkResponse>> retrieve_doc_chunk(
    CKGClient client, chat::AgentContext context, std::vector<std::string> team_document_ids, std::string query) {
    ::protocol::RetrieveDocChunkRequest sent;
    for (auto& id : team_document_ids) sent.add_team_document_ids(std::move(id));
    sent.set_query(std::move(query));
    sent.set_top_k(doc_chunk_top_k);
    sent.set_user_id(context.user_info.user_id);
    auto rpc = json_rpc_of(client, context);
    // The rpc is passed without a move because the call below needs it again, whereas the context
    // is used here for the last time.
    co_await reinit_if_ckg_not_setup(client.grpc_client, std::move(context), rpc);
    auto reply = co_await call_backend<::protocol::RetrieveDocChunkResponse>(
        client.grpc_client, std::move(rpc), "RetrieveDocChunk", std::move(sent),
        reply_as<jsonrpc::JsonRetrieveDocChunkResponse>,
        [](const CodeKgClient& c, ::protocol::RetrieveDocChunkRequest r, CallLimit limit) {
            return c.retrieve_doc_chunk(std::move(r), limit);
        });
    if (reply) co_return std::move(*reply);
    common::ServiceError error;
    error.message = status_text(reply.error().code, reply.error().message);
    // The default for any failure. If the status is grpc_unimplemented, the block below replaces
    // it with 4041 and the kind method_not_found, so callers can recognise an unsupported method;
    // such a failure is logged twice, first as an error and then as info.
    error.code = 5000;
    CORVO_LOG_ERROR("[CKG] retrieve_doc_chunk request error {}", error.message);
    if (reply.error().code == grpc_unimplemented) {
        CORVO_LOG_INFO("[CKG] retrieve_doc_chunk unimplemented: {}", error.message);
        error.kind = common::ServiceError::Kind::method_not_found;
        error.code = 4041;
    }
    co_return std::unexpected(std::move(error));
}

// The setting is sent without a user request behind it, so an empty context stands in for one and
// the setup check is switched off in lines.
asio::awaitable<CallOutcome<SetPrivacyModeResponse>> set_privacy_mode(CKGClient client, bool is_privacy_mode) {
    ::protocol::SetPrivacyModeRequest sent;
    sent.set_is_privacy_mode(is_privacy_mode);
    FrameLines lines{.name = "set_privacy_mode", .error = false, .setup_check = false};
    chat::AgentContext no_request;
    auto reply = co_await frame_call<::protocol::SetPrivacyModeResponse>(
        client, std::move(no_request), lines, "SetPrivacyMode", std::move(sent), reply_as<jsonrpc::SetPrivacyModeResponse>,
        [](const CodeKgClient& c, ::protocol::SetPrivacyModeRequest r, CallLimit limit) {
            return c.set_privacy_mode(std::move(r), limit);
        });
    // The error flag is off in lines, and the failure is logged here before the error is moved to
    // the caller.
    if (!reply) {
        CORVO_LOG_ERROR("[CKG] SetPrivacyMode Error: {}", reply.error().message);
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return SetPrivacyModeResponse{reply->code(), error_of(reply->error())};
}

}  // namespace corvo::ckg
