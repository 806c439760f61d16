/*
 * Answers the service's graph calls in two ways. CKGService needs no client: its methods return an
 * error, an empty result or nothing. CKGServiceImpl holds the shared client and passes each call
 * to a free function of the same namespace, turning failures into ServiceError. The client has to
 * be connected through create_client or update_port; init, refresh_token and setup also store
 * their context for later use before they call out. init, cancel_index and delete_index report a
 * telemetry event as well.
 */
#include "domain/ckg/ckg_service.hpp"

#include "domain/ckg/ckg_calls.hpp"
#include "domain/ckg/ckg_client.hpp"
#include "domain/ckg/ckg_frame.hpp"
#include "domain/ckg/ckg_code_chunks.hpp"
#include "domain/ckg/ckg_json_rpc.hpp"

#include "infrastructure/telemetry/events/emitter.hpp"

#include "corvo/base/log.hpp"

namespace corvo::ckg {

namespace {

// A failure of the client's calls as the service reports it.
common::ServiceError system_error(std::string message) {
    // init writes the same 5000 as text into its event, so the two have to change together.
    common::ServiceError error;
    error.kind = common::ServiceError::Kind::system;
    error.message = std::move(message);
    error.code = 5000;
    return error;
}

// The common answer of the CKGService methods that report an error. Its text has the form of a
// gRPC status, though no call was made.
common::ServiceError not_initialized() {
    return system_error("status: Unavailable, message: \"grpc client not initialized\"");
}

}  // namespace

// Gives a default SnippetRetrieval and not the not_initialized error that retrieve_code_chunk
// gives, so a caller is not told of a failure here.
boost::asio::awaitable<SnippetRetrieval> CKGService::retrieve_relevant_snippets(chat::AgentContext,
                                                                              SnippetRetrievalParams) {
    co_return SnippetRetrieval{};
}

boost::asio::awaitable<SnippetRetrieval> CKGServiceImpl::retrieve_relevant_snippets(chat::AgentContext context,
                                                                                  SnippetRetrievalParams params) {
    // The free function's result is of another type, so its value and its error are each moved
    // over into a SnippetRetrieval.
    auto found = co_await retrieve_snippets(std::move(context), std::move(params));
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return SnippetRetrieval(std::move(*found));
}

boost::asio::awaitable<std::expected<CodeChunks, common::ServiceError>> CKGService::retrieve_code_chunk(
    chat::AgentContext, CodeChunkQuery) {
    co_return std::unexpected(not_initialized());
}

boost::asio::awaitable<std::expected<CodeChunks, common::ServiceError>> CKGServiceImpl::retrieve_code_chunk(
    chat::AgentContext context, CodeChunkQuery query) {
    // The ckg:: prefix is needed: inside this class the bare name would find the member itself and
    // not the free function.
    co_return co_await ckg::retrieve_code_chunk(std::move(context), std::move(query));
}

// co_return makes the empty body a coroutine, so awaiting it simply completes. The same holds for
// the two methods below.
boost::asio::awaitable<void> CKGService::create_client() { co_return; }

boost::asio::awaitable<void> CKGService::update_port(std::uint32_t) { co_return; }

boost::asio::awaitable<void> CKGService::start_health_check() { co_return; }


boost::asio::awaitable<std::expected<InitResponse, common::ServiceError>> CKGService::init(chat::AgentContext,
                                                                                          CKGInitRequest) {
    co_return std::unexpected(not_initialized());
}

boost::asio::awaitable<std::expected<RefreshTokenResponse, common::ServiceError>> CKGService::refresh_token(
    chat::AgentContext) {
    co_return std::unexpected(not_initialized());
}

boost::asio::awaitable<std::expected<void, common::ServiceError>> CKGService::setup(chat::AgentContext,
                                                                                   std::optional<std::int32_t>) {
    co_return std::unexpected(not_initialized());
}

// Registers the workspace, sends the init and reports the outcome in an event. A call that fails
// comes back as an error; a reply with a nonzero code is marked Failed in the event but still goes
// to the caller as a value, so the caller has to check code itself.
boost::asio::awaitable<std::expected<InitResponse, common::ServiceError>> CKGServiceImpl::init(
    chat::AgentContext context, CKGInitRequest request) {
    // Created before the client is awaited, so the wait for the lock falls within the timed span.
    const telemetry::DrelmEvent timer;
    CKGEventPayload event{"init", "Success", std::nullopt, std::nullopt};
    // Taken now because context is moved into the call below, while the event is sent only after
    // it.
    const auto event_context = telemetry::drelm_context_of(context);
    // Read access is kept until the method returns, so update_port, which needs write access,
    // waits for a running init.
    auto held = co_await shared_ckg_client().read();
    {
        // The folder is made under the registry's lock, so two Inits of one workspace register in turn.
        auto registry = co_await init_request_store().write();
        // A storage path that cannot be had does not stop the init: only the registry entry is
        // skipped, and an earlier entry of the same workspace stays as it was.
        auto storage = co_await get_storage_path(request);
        // Stores copies, since context and request are both still needed for the call. A second
        // init of the same workspace_id replaces the first entry.
        if (storage) (*registry)[request.workspace_id] = CKGInitEntry{context, request, std::move(*storage)};
    }
    // Built in a statement of its own: C++ leaves the order of argument evaluation open, so inside
    // the call below context could already have been moved from.
    auto rpc = json_rpc_of(*held, context);
    auto sent = co_await ckg::init(held->grpc_client, std::move(context), std::move(request), std::move(rpc));
    if (!sent) {
        CORVO_LOG_ERROR("[CKGService] init failed: {}", sent.error());
        event.status = "Failed";
        event.ckg_err_code = "5000";
        // Copied and not moved, as the same text goes into the returned error further down.
        event.err_msg = sent.error();
    } else if (sent->code != 0) {
        // The call went through but the graph answered with a failure. The event gets the code's
        // name, and the text "None" when the reply has no error record.
        event.status = "Failed";
        event.ckg_err_code = code_name(sent->code);
        event.err_msg = sent->error ? json::debug_form(*sent->error) : std::string("None");
    }
    // Sent before the result is moved out, on success and on both kinds of failure.
    telemetry::end_drelm_event(timer, event_context, telemetry::DrelmName::ai_ckg_request, json::encode(event));
    if (!sent) co_return std::unexpected(system_error(std::move(sent.error())));
    co_return std::move(*sent);
}

boost::asio::awaitable<std::expected<RefreshTokenResponse, common::ServiceError>> CKGServiceImpl::refresh_token(
    chat::AgentContext context) {
    auto held = co_await shared_ckg_client().read();
    {
        // The inner scope releases the store before the remote call, so others can reach it
        // meanwhile. The context is replaced even if the refresh then fails.
        auto stored = co_await setup_context_store().write();
        *stored = context;
    }
    // Reads context, so it has to come before the move in the next statement.
    auto rpc = json_rpc_of(*held, context);
    auto sent = co_await ckg::refresh_token(held->grpc_client, std::move(context), std::move(rpc));
    if (!sent) {
        CORVO_LOG_ERROR("refresh_token err {}", sent.error());
        // The log line above reads the error first, because this moves its text away.
        co_return std::unexpected(system_error(std::move(sent.error())));
    }
    co_return std::move(*sent);
}

boost::asio::awaitable<std::expected<void, common::ServiceError>> CKGServiceImpl::setup(
    chat::AgentContext context, std::optional<std::int32_t> login_status) {
    auto held = co_await shared_ckg_client().read();
    {
        // As in refresh_token, the newest context is stored first and the store is released before
        // the call.
        auto stored = co_await setup_context_store().write();
        *stored = context;
    }
    // Only an explicit 0 is replaced by a status worked out from the context. An empty optional
    // does not equal 0, so nullopt is passed on as nullopt, and 1 and 2 stay as given. It has to
    // run before context is moved.
    if (login_status == 0) login_status = login_status_from_user_id(context);
    auto rpc = json_rpc_of(*held, context);
    auto sent = co_await ckg::setup(held->grpc_client, login_status, std::move(context), std::move(rpc));
    if (!sent) {
        CORVO_LOG_ERROR("setup err {}", sent.error());
        co_return std::unexpected(system_error(std::move(sent.error())));
    }
    // The caller learns only that the call succeeded; the reply itself is not handed on.
    co_return std::expected<void, common::ServiceError>{};
}

boost::asio::awaitable<std::expected<CKGGetBuildStatusResponse, common::ServiceError>> CKGService::get_build_status(
    chat::AgentContext, CKGGetBuildStatusRequest) {
    co_return std::unexpected(not_initialized());
}

boost::asio::awaitable<std::expected<void, common::ServiceError>> CKGService::document_action(
    chat::AgentContext, CKGDocumentActionRequest) {
    co_return std::unexpected(not_initialized());
}

boost::asio::awaitable<std::expected<void, common::ServiceError>> CKGService::cancel_index(chat::AgentContext,
                                                                                          CKGCancelIndexRequest) {
    co_return std::unexpected(not_initialized());
}

boost::asio::awaitable<std::expected<void, common::ServiceError>> CKGService::delete_index(chat::AgentContext,
                                                                                          CKGDeleteIndexRequest) {
    co_return std::unexpected(not_initialized());
}

boost::asio::awaitable<std::expected<IsCkgEnabledForNonWorkspaceScenarioResponse, common::ServiceError>>
CKGService::is_user_interaction_enabled(chat::AgentContext, CKGIsCKGEnabledForNonWorkspaceScenarioRequest) {
    co_return std::unexpected(not_initialized());
}

boost::asio::awaitable<std::expected<void, common::ServiceError>> CKGService::cursor_move(chat::AgentContext,
                                                                                         CKGCursorMoveRequest) {
    co_return std::unexpected(not_initialized());
}

// The request is not read: the free function gets just the client and the context.
boost::asio::awaitable<std::expected<CKGGetBuildStatusResponse, common::ServiceError>> CKGServiceImpl::get_build_status(
    chat::AgentContext context, CKGGetBuildStatusRequest) {
    // With this lock form the wait for the client can fail, and its error goes to the caller
    // unchanged and unlogged. The methods below that use it behave alike.
    auto held = co_await take_client(LockForm::deadline);
    if (!held) co_return std::unexpected(std::move(held.error()));
    // held is an expected around a holder of the client, hence two dereferences: the first takes
    // the holder, the second the client.
    auto status = co_await ckg::get_build_status(**held, std::move(context));
    // Logging does not end the method: the same result, error included, is returned next.
    if (!status) CORVO_LOG_ERROR("get_build_status err {}", error_debug_form(status.error()));
    co_return status;
}

boost::asio::awaitable<std::expected<void, common::ServiceError>> CKGServiceImpl::document_action(
    chat::AgentContext context, CKGDocumentActionRequest request) {
    auto held = co_await take_client(LockForm::deadline);
    if (!held) co_return std::unexpected(std::move(held.error()));
    ::protocol::DocumentRequest sent;
    // Read here because context is moved into the call below.
    sent.set_user_id(context.user_info.user_id);
    // The strings are moved out of the request, which is spent after this apart from its method
    // text.
    for (auto& path : request.file_paths) sent.add_file_paths(std::move(path));
    for (auto& file : request.files) {
        // add_files returns a pointer to an element that sent owns; it is filled in place and must
        // not be deleted.
        auto* added = sent.add_files();
        added->set_file_path(std::move(file.file_path));
        added->set_project_path(std::move(file.project_path));
    }
    // The method text goes along unchecked by this service, so an unknown name is not refused
    // here.
    auto done = co_await ckg::document_action(**held, std::move(context), std::move(request.method), std::move(sent));
    if (!done) {
        CORVO_LOG_ERROR("document_action err {}", error_debug_form(done.error()));
        co_return std::unexpected(std::move(done.error()));
    }
    co_return std::expected<void, common::ServiceError>{};
}

namespace {

// Cancel or delete through the facade: the client held without a limit until the
// "kesto_ai_ckg_request" event is sent.
boost::asio::awaitable<std::expected<void, common::ServiceError>> index_through_facade(
    chat::AgentContext context, IndexAction action, std::string project_id, std::optional<std::string> workspace_id,
    bool clear_code_indexing_cache) {
    // Chooses between two spellings: the event uses deleteIndex and cancelIndex, the log line
    // delete_index and cancel_index.
    const bool deleting = action == IndexAction::delete_index;
    const telemetry::DrelmEvent timer;
    CKGEventPayload event{deleting ? "deleteIndex" : "cancelIndex", "Success", std::nullopt, std::nullopt};
    // Has to precede the move of context into index_action, since the event needs it afterwards.
    const auto event_context = telemetry::drelm_context_of(context);
    // A failure here returns at once, so no event is sent for it; events cover calls that got a
    // client.
    auto held = co_await take_client(LockForm::wait);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto reply = co_await index_action(**held, std::move(context), action, std::move(project_id),
                                       std::move(workspace_id), clear_code_indexing_cache);
    if (!reply) {
        CORVO_LOG_ERROR("{} err {}", deleting ? "delete_index" : "cancel_index", error_debug_form(reply.error()));
        event.status = "Failed";
        // A failed call puts its numeric code into the event as decimal text, while a nonzero
        // reply code below is written by name. A reader of the events meets both forms in one
        // field.
        event.ckg_err_code = std::to_string(reply.error().code);
        // Fetched while the error is still whole; it is moved to the caller at the end.
        event.err_msg = reply.error().text();
    } else if (reply->code != 0) {
        event.status = "Failed";
        event.ckg_err_code = code_name(reply->code);
        event.err_msg = reply->error ? json::debug_form(*reply->error) : std::string("None");
    }
    telemetry::end_drelm_event(timer, event_context, telemetry::DrelmName::ai_ckg_request, json::encode(event));
    // Only a failed call becomes an error for the caller. A reply with a nonzero code shows as
    // Failed in the event, yet the method returns success.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, common::ServiceError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, common::ServiceError>> CKGServiceImpl::cancel_index(
    chat::AgentContext context, CKGCancelIndexRequest request) {
    // Cancel and delete share one path and differ only in the action passed, so a change to
    // locking or telemetry there affects both.
    co_return co_await index_through_facade(std::move(context), IndexAction::cancel_index,
                                            std::move(request.project_id), std::move(request.workspace_id),
                                            request.clear_code_indexing_cache);
}

boost::asio::awaitable<std::expected<void, common::ServiceError>> CKGServiceImpl::delete_index(
    chat::AgentContext context, CKGDeleteIndexRequest request) {
    co_return co_await index_through_facade(std::move(context), IndexAction::delete_index,
                                            std::move(request.project_id), std::move(request.workspace_id),
                                            request.clear_code_indexing_cache);
}

boost::asio::awaitable<std::expected<IsCkgEnabledForNonWorkspaceScenarioResponse, common::ServiceError>>
CKGServiceImpl::is_user_interaction_enabled(chat::AgentContext context,
                                            CKGIsCKGEnabledForNonWorkspaceScenarioRequest request) {
    auto held = co_await take_client(LockForm::deadline);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto reply = co_await ckg::is_user_interaction_enabled(**held, std::move(context), std::move(request.user_id));
    // The error is logged and then returned in the same reply, so the caller sees it too.
    if (!reply) CORVO_LOG_ERROR("is_ckg_enabled_for_non_workspace_scenario err {}", error_debug_form(reply.error()));
    co_return reply;
}

boost::asio::awaitable<std::expected<void, common::ServiceError>> CKGServiceImpl::cursor_move(
    chat::AgentContext context, CKGCursorMoveRequest request) {
    auto held = co_await take_client(LockForm::deadline);
    if (!held) co_return std::unexpected(std::move(held.error()));
    // The whole request is moved in, so its fields cannot be used for the log line after the call.
    auto moved = co_await ckg::cursor_move(**held, std::move(context), std::move(request));
    if (!moved) CORVO_LOG_ERROR("cursor_move err {}", error_debug_form(moved.error()));
    co_return moved;
}

boost::asio::awaitable<std::expected<std::string, common::ServiceError>> CKGService::get_file_outline(
    chat::AgentContext, FileOutlineQuery) {
    co_return std::unexpected(not_initialized());
}

boost::asio::awaitable<std::optional<std::vector<boost::json::value>>> CKGService::get_folder_trees(
    chat::AgentContext, std::vector<std::string>, std::optional<std::vector<std::string>>) {
    // nullopt says that no answer could be had, which differs from an empty list of trees.
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::vector<boost::json::value>>> CKGServiceImpl::get_folder_trees(
    chat::AgentContext context, std::vector<std::string> folders, std::optional<std::vector<std::string>> extra) {
    // Takes no client here; the free function receives only the context and the folders.
    co_return co_await ckg::get_folder_trees(std::move(context), std::move(folders), std::move(extra));
}

boost::asio::awaitable<std::expected<SetPrivacyModeResponse, common::ServiceError>> CKGService::set_privacy_mode(bool) {
    co_return std::unexpected(not_initialized());
}

boost::asio::awaitable<std::expected<std::string, common::ServiceError>> CKGServiceImpl::get_file_outline(
    chat::AgentContext context, FileOutlineQuery query) {
    auto held = co_await take_client(LockForm::deadline);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto outline = co_await ckg::get_file_outline(**held, std::move(context), std::move(query));
    if (!outline) {
        // Logged as a warning, where the other methods log an error.
        CORVO_LOG_WARN("get_file_outline err {}", error_debug_form(outline.error()));
        co_return std::unexpected(std::move(outline.error()));
    }
    // Reduces the reply to its outline text; the rest of the record is dropped here.
    co_return std::move(outline->file_outline);
}

boost::asio::awaitable<std::expected<SetPrivacyModeResponse, common::ServiceError>> CKGServiceImpl::set_privacy_mode(
    bool is_privacy_mode) {
    auto held = co_await take_client(LockForm::deadline);
    if (!held) co_return std::unexpected(std::move(held.error()));
    // Returns the result as it comes, without a log line of its own, so a failure is visible only
    // to the caller.
    co_return co_await ckg::set_privacy_mode(**held, is_privacy_mode);
}

boost::asio::awaitable<void> CKGServiceImpl::create_client() { co_await connect(shared_ckg_client()); }

// Stores the new port and then connects again. The order matters: connect works on the same shared
// client, so the port has to be in place before it starts.
boost::asio::awaitable<void> CKGServiceImpl::update_port(std::uint32_t port) {
    {
        // Write access waits for running calls that hold the client to finish. The scope ends
        // before connect, which is given the shared client and not this guard; keeping the guard
        // would block connect as soon as it asked for access itself.
        auto client = co_await shared_ckg_client().write();
        CORVO_LOG_INFO("[CKGClient] Updating client due to port change");
        client->port = port;
    }
    co_await connect(shared_ckg_client());
}

// Awaits the check directly and starts nothing in the background, so the caller is held until
// health_check ends.
boost::asio::awaitable<void> CKGServiceImpl::start_health_check() { co_await health_check(shared_ckg_client()); }

}  // namespace corvo::ckg
