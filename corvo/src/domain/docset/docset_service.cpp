#include "domain/docset/docset_service.hpp"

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

}  // namespace corvo::docset
