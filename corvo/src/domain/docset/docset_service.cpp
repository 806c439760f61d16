/*
 * Maps a document set's type name to its kind and supplies the answers given when no working
 * document set service is there. The DocsetService and UnavailableDocsetService methods below
 * ignore their arguments, contact nothing and fail with the same message. They differ only in the
 * error type their signatures demand, and two small helpers build those errors so that the wording
 * stays in one place.
 */
#include "domain/docset/docset_service.hpp"

namespace corvo::docset {

namespace asio = boost::asio;

// The comparison is exact and case-sensitive, and whatever matches none of the three names counts
// as official: "custom" gives custom, while "Custom", "official" and an unknown name all give
// official.
DocsetKind docset_kind_of(std::string_view doc_type) {
    if (doc_type == "custom") return DocsetKind::custom;
    if (doc_type == "localfile") return DocsetKind::local_file;
    if (doc_type == "enterprise") return DocsetKind::enterprise;
    return DocsetKind::official;
}

namespace {
// The plain form, for methods that return DocsetError; only the message is given and the other
// members keep their defaults.
DocsetError unavailable() { return {"docset service unavailable"}; }
// The same message as a ServiceError with code 5000, for methods that return DocsetOutcome.
common::ServiceError unavailable_error() {
    common::ServiceError e;
    e.message = unavailable().message;
    e.code = 5000;
    return e;
}
}  // namespace

// The co_return makes this a coroutine, so the error reaches the caller when the result is
// awaited, not at the call. The methods below work the same way.
asio::awaitable<DocsetOutcome<bool>> DocsetService::should_official_docset_update(chat::AgentContext,
                                                                                   std::optional<std::string>) const {
    co_return std::unexpected(unavailable_error());
}
asio::awaitable<DocsetOutcome<PullLatestOfficialDocSetResponse>> DocsetService::pull_latest_official_docset(
    chat::AgentContext) const {
    co_return std::unexpected(unavailable_error());
}
asio::awaitable<DocsetOutcome<GetDocSetStatusResponse>> DocsetService::fetch_online_docset_details(
    chat::AgentContext, std::vector<DocsetItemDTO>, bool) const {
    co_return std::unexpected(unavailable_error());
}
// Takes full set records and a structured history; the method of the same name on
// UnavailableDocsetService takes DocsetEntry values, an optional string and a number instead.
asio::awaitable<DocsetOutcome<DocsetItems>> DocsetService::retrieve_remote_docset_rag(
    chat::AgentContext, std::vector<DocsetItemDTO>, std::string, std::optional<DocsetHistory>) const {
    co_return std::unexpected(unavailable_error());
}
asio::awaitable<DocsetOutcome<void>> DocsetService::init_ckg_docset_project(
    chat::AgentContext, DocsetVirtualProjectInitRequestParams) const {
    co_return std::unexpected(unavailable_error());
}
asio::awaitable<DocsetOutcome<void>> DocsetService::add_ckg_docset_index(chat::AgentContext,
                                                                       DocsetUrlCreateRequestParams) const {
    co_return std::unexpected(unavailable_error());
}
asio::awaitable<DocsetOutcome<DocsetLocalFilesCreateResponse>> DocsetService::init_ckg_local_docset_index(
    chat::AgentContext, DocsetLocalFilesCreateRequestParams) const {
    co_return std::unexpected(unavailable_error());
}
// The failure sits in the outer outcome, so it cannot be mistaken for a successful answer whose
// optional status is empty.
asio::awaitable<DocsetOutcome<std::optional<ProjectDocumentsIndexStatus>>> DocsetService::get_ckg_docset_index_status(
    chat::AgentContext, DocsetGetIndexStatusRequestParams) const {
    co_return std::unexpected(unavailable_error());
}
asio::awaitable<DocsetOutcome<DocsetItems>> DocsetService::retrieve_ckg_docset_rag(
    chat::AgentContext, std::vector<DocsetProjectIdentifier>, std::string, std::optional<std::int32_t>) const {
    co_return std::unexpected(unavailable_error());
}

// This and the next two retrievals return DocsetError, so they use the plain form without code
// 5000.
asio::awaitable<std::expected<DocsetPassages, DocsetError>> UnavailableDocsetService::retrieve_remote_docset_rag(
    chat::AgentContext, std::vector<DocsetEntry>, std::string, std::optional<std::string>, std::uint32_t) const {
    co_return std::unexpected(unavailable());
}
asio::awaitable<std::expected<DocsetPassages, DocsetError>> UnavailableDocsetService::retrieve_ckg_docset_rag(
    chat::AgentContext, std::vector<LocalDocsetReference>, std::string, std::optional<std::string>) const {
    co_return std::unexpected(unavailable());
}
asio::awaitable<std::expected<DocsetPassages, DocsetError>> UnavailableDocsetService::retrieve_doc_chunk(
    chat::AgentContext, std::vector<DocsetEntry>, std::string) const {
    co_return std::unexpected(unavailable());
}

// Deletion and cancel return DocsetOutcome and therefore carry the coded error. Nothing is
// deleted, and the set of initialised project ids is left as it is.
asio::awaitable<DocsetOutcome<IndexDeletion>> UnavailableDocsetService::delete_ckg_docset_index(
    chat::AgentContext, std::string) const {
    co_return std::unexpected(unavailable_error());
}
asio::awaitable<DocsetOutcome<void>> UnavailableDocsetService::cancel_ckg_docset_index_build(chat::AgentContext,
                                                                                            std::string) const {
    co_return std::unexpected(unavailable_error());
}

}  // namespace corvo::docset
