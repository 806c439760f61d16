#pragma once
// The gRPC client of the code knowledge graph service (`CodeKG` of the protobuf package
// `protocol`): one asynchronous unary call per method, under the path "/protocol.CodeKG/<Method>".

#include "code_kg.pb.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct CorvoCkgTransport;

namespace corvo::ckg {

// A gRPC status: one of the standard codes and its message.
struct GrpcStatus {
    int code = 0;
    std::string message;
};

// Status codes the client raises itself.
inline constexpr int grpc_unimplemented = 12;
inline constexpr int grpc_internal = 13;

// A reply: the response message and the reply's metadata (response headers, trailers merged in).
template <class Message>
struct GrpcReply {
    Message message;
    std::multimap<std::string, std::string> metadata;
};

template <class Message>
using GrpcResult = std::expected<GrpcReply<Message>, GrpcStatus>;

// How long a call may wait for its reply; none: as long as the channel lets it.
using CallLimit = std::optional<std::chrono::milliseconds>;

// The status of a call whose limit passed first: 4 "Deadline Exceeded".
GrpcStatus deadline_exceeded_status();

// The service's methods in the order of its definition: member name, method name, request,
// response.
#define CORVO_CKG_METHODS(X)                                                                                      \
    X(ping, Ping, PingRequest, PingResponse)                                                                      \
    X(set_up, SetUp, SetUpRequest, SetUpResponse)                                                                 \
    X(set_privacy_mode, SetPrivacyMode, SetPrivacyModeRequest, SetPrivacyModeResponse)                            \
    X(init, Init, InitRequest, InitResponse)                                                                      \
    X(init_virtual_projects, InitVirtualProjects, InitVirtualProjectsRequest, InitVirtualProjectsResponse)        \
    X(document_create, DocumentCreate, DocumentRequest, DocumentResponse)                                         \
    X(document_change, DocumentChange, DocumentRequest, DocumentResponse)                                         \
    X(document_delete, DocumentDelete, DocumentRequest, DocumentResponse)                                         \
    X(document_select, DocumentSelect, DocumentRequest, DocumentResponse)                                         \
    X(cursor_move, CursorMove, CursorMoveRequest, CursorMoveResponse)                                             \
    X(get_build_status, GetBuildStatus, GetBuildStatusRequest, GetBuildStatusResponse)                            \
    X(get_documents_index_status, GetDocumentsIndexStatus, GetDocumentsIndexStatusRequest,                        \
      GetDocumentsIndexStatusResponse)                                                                            \
    X(cancel_index, CancelIndex, CancelIndexRequest, CancelIndexResponse)                                         \
    X(delete_index, DeleteIndex, DeleteIndexRequest, DeleteIndexResponse)                                         \
    X(retrieve_code_chunk, RetrieveCodeChunk, RetrieveCodeChunkRequest, RetrieveCodeChunkResponse)                \
    X(retrieve_relation, RetrieveRelation, RetrieveRelationRequest, RetrieveRelationResponse)                     \
    X(retrieve_entity, RetrieveEntity, RetrieveEntityRequest, RetrieveEntityResponse)                             \
    X(retrieve_relevant_snippet, RetrieveRelevantSnippet, RetrieveRelevantSnippetRequest,                         \
      RetrieveRelevantSnippetResponse)                                                                            \
    X(rerank_snippet, RerankSnippet, RerankSnippetRequest, RerankSnippetResponse)                                 \
    X(refresh_token, RefreshToken, RefreshTokenRequest, RefreshTokenResponse)                                     \
    X(is_version_matched, IsVersionMatched, IsVersionMatchedRequest, IsVersionMatchedResponse)                    \
    X(import_analysis, ImportAnalysis, ImportAnalysisRequest, ImportAnalysisResponse)                             \
    X(files_import_analysis, FilesImportAnalysis, FilesImportAnalysisRequest, FilesImportAnalysisResponse)        \
    X(search_ckg_db, SearchCKGDB, SearchCkgDbRequest, SearchCkgDbResponse)                                        \
    X(is_ckg_enabled_for_non_workspace_scenario, IsCKGEnabledForNonWorkspaceScenario,                             \
      IsCkgEnabledForNonWorkspaceScenarioRequest, IsCkgEnabledForNonWorkspaceScenarioResponse)                    \
    X(get_file_outline, GetFileOutline, GetFileOutlineRequest, GetFileOutlineResponse)                            \
    X(embedding_search, EmbeddingSearch, EmbeddingSearchRequest, EmbeddingSearchResponse)                         \
    X(retrieve_doc_chunk, RetrieveDocChunk, RetrieveDocChunkRequest, RetrieveDocChunkResponse)                    \
    X(cfs_read, CfsRead, CfsReadRequest, CfsReadResponse)                                                         \
    X(cfs_list_dir, CfsListDir, CfsListDirRequest, CfsListDirResponse)                                            \
    X(cfs_resolve, CfsResolve, CfsResolveRequest, CfsResolveResponse)

inline constexpr std::string_view service_path_prefix = "/protocol.CodeKG/";

class CodeKgClient {
public:
    // A client of the service at `target` (an address and port, "127.0.0.1:50051"), over plain-text
    // HTTP/2. Connecting happens on the first call; the client neither retries nor reconnects on
    // its own beyond what the gRPC channel does.
    explicit CodeKgClient(const std::string& target);
    // The same over a transport of the caller's instead of the loaded module's.
    CodeKgClient(const std::string& target, const CorvoCkgTransport& transport);
    ~CodeKgClient();
    CodeKgClient(const CodeKgClient&) = delete;
    CodeKgClient& operator=(const CodeKgClient&) = delete;

    // Each call may run concurrently with others, on its own HTTP/2 stream. Cancelling the awaiting
    // operation cancels the call. A call whose `limit` passes before its reply is in is cancelled
    // and ends with `deadline_exceeded_status()`; a limit of zero or less starts no call.
#define CORVO_CKG_DECLARE(member, method, Req, Resp) \
    boost::asio::awaitable<GrpcResult<::protocol::Resp>> member(::protocol::Req request, CallLimit limit = {}) const;
    CORVO_CKG_METHODS(CORVO_CKG_DECLARE)
#undef CORVO_CKG_DECLARE

    // Ends the calls in flight and every later one with status 1 (cancelled) "Transport given up.":
    // for a service that stopped answering, whose calls would otherwise wait for ever.
    void give_up() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvo::ckg
