#pragma once
// The document-set service as the docset resolver uses it: retrieval of passages from online,
// local and enterprise docsets, and the code graph index of a docset's virtual project. Until the
// whole service lands, the online and local retrievals fail.

#include "domain/ckg/ckg_records.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/context/render_context_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::docset {

enum class DocsetKind { official, custom, local_file, enterprise };

// "official", "custom", "localfile", "enterprise"; any other text counts as official.
DocsetKind docset_kind_of(std::string_view doc_type);

struct DocsetEntry {
    std::optional<std::int64_t> index_time;
    std::string tag;
    std::string entry_point;
    std::string prefix;
    std::string doc_type;
    std::optional<std::string> project_id;
    std::vector<std::string> relative_globs_to_load;
    DocsetKind kind = DocsetKind::official;
};

struct LocalDocsetReference {
    std::string project_id;
    std::string entry_point;
    std::vector<std::string> relative_globs_to_load;
};

struct DocsetError {
    std::string message;  // the display text
    std::int32_t code = 0;
};

using DocsetPassages = std::vector<context::ExternalDocument>;
using IndexDeletion = ckg::IndexActionResponse;

class DocsetService {
public:
    virtual ~DocsetService() = default;
    virtual boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_remote_docset_rag(
        chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query,
        std::optional<std::string> extra, std::uint32_t limit) const = 0;
    virtual boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_ckg_docset_rag(
        chat::AgentContext context, std::vector<LocalDocsetReference> docsets, std::string query,
        std::optional<std::string> extra) const = 0;
    virtual boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_doc_chunk(
        chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query) const = 0;
    // The deletion's reply, or the failure of the call or the one the reply carries.
    virtual boost::asio::awaitable<std::expected<IndexDeletion, DocsetError>> delete_ckg_docset_index(
        chat::AgentContext context, std::string project_id) const = 0;
    virtual boost::asio::awaitable<std::expected<void, DocsetError>> cancel_ckg_docset_index_build(
        chat::AgentContext context, std::string project_id) const = 0;
};

class UnavailableDocsetService final : public DocsetService {
public:
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_remote_docset_rag(
        chat::AgentContext, std::vector<DocsetEntry>, std::string, std::optional<std::string>,
        std::uint32_t) const override;
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_ckg_docset_rag(
        chat::AgentContext, std::vector<LocalDocsetReference>, std::string,
        std::optional<std::string>) const override;
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_doc_chunk(
        chat::AgentContext, std::vector<DocsetEntry>, std::string) const override;
    boost::asio::awaitable<std::expected<IndexDeletion, DocsetError>> delete_ckg_docset_index(
        chat::AgentContext, std::string) const override;
    boost::asio::awaitable<std::expected<void, DocsetError>> cancel_ckg_docset_index_build(chat::AgentContext,
                                                                                           std::string) const override;
};

// The service over the code knowledge graph: enterprise chunks and the virtual-project index.
class DocsetServiceImpl final : public DocsetService {
public:
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_remote_docset_rag(
        chat::AgentContext, std::vector<DocsetEntry>, std::string, std::optional<std::string>,
        std::uint32_t) const override;
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_ckg_docset_rag(
        chat::AgentContext, std::vector<LocalDocsetReference>, std::string,
        std::optional<std::string>) const override;
    boost::asio::awaitable<std::expected<DocsetPassages, DocsetError>> retrieve_doc_chunk(
        chat::AgentContext context, std::vector<DocsetEntry> docsets, std::string query) const override;
    boost::asio::awaitable<std::expected<IndexDeletion, DocsetError>> delete_ckg_docset_index(
        chat::AgentContext context, std::string project_id) const override;
    boost::asio::awaitable<std::expected<void, DocsetError>> cancel_ckg_docset_index_build(
        chat::AgentContext context, std::string project_id) const override;
};

}  // namespace corvo::docset
