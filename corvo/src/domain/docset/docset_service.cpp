#include "domain/docset/docset_service.hpp"

#include "domain/docset/docset_ckg_index.hpp"

namespace corvo::docset {

namespace asio = boost::asio;

DocsetKind docset_kind_of(std::string_view doc_type) {
    if (doc_type == "custom") return DocsetKind::custom;
    if (doc_type == "localfile") return DocsetKind::local_file;
    if (doc_type == "enterprise") return DocsetKind::enterprise;
    return DocsetKind::official;
}

namespace {
DocsetError unavailable() { return {"docset service unavailable"}; }
}  // namespace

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

asio::awaitable<std::expected<IndexDeletion, DocsetError>> UnavailableDocsetService::delete_ckg_docset_index(
    chat::AgentContext, std::string) const {
    co_return std::unexpected(unavailable());
}
asio::awaitable<std::expected<void, DocsetError>> UnavailableDocsetService::cancel_ckg_docset_index_build(
    chat::AgentContext, std::string) const {
    co_return std::unexpected(unavailable());
}

asio::awaitable<std::expected<DocsetPassages, DocsetError>> DocsetServiceImpl::retrieve_remote_docset_rag(
    chat::AgentContext, std::vector<DocsetEntry>, std::string, std::optional<std::string>, std::uint32_t) const {
    co_return std::unexpected(unavailable());
}
asio::awaitable<std::expected<DocsetPassages, DocsetError>> DocsetServiceImpl::retrieve_ckg_docset_rag(
    chat::AgentContext, std::vector<LocalDocsetReference>, std::string, std::optional<std::string>) const {
    co_return std::unexpected(unavailable());
}
asio::awaitable<std::expected<DocsetPassages, DocsetError>> DocsetServiceImpl::retrieve_doc_chunk(
    chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query) const {
    co_return co_await retrieve_enterprise_doc_chunks(std::move(context), std::move(docsets), std::move(query));
}
asio::awaitable<std::expected<IndexDeletion, DocsetError>> DocsetServiceImpl::delete_ckg_docset_index(
    chat::AgentContext context, std::string project_id) const {
    co_return co_await docset::delete_ckg_docset_index(std::move(context), std::move(project_id));
}
asio::awaitable<std::expected<void, DocsetError>> DocsetServiceImpl::cancel_ckg_docset_index_build(
    chat::AgentContext context, std::string project_id) const {
    co_return co_await docset::cancel_ckg_docset_index_build(std::move(context), std::move(project_id));
}

}  // namespace corvo::docset
