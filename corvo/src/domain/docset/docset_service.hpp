#pragma once
// The document-set service as the docset resolver uses it: retrieval of passages from online,
// local and enterprise docsets. Until the service lands, its stand-in fails every retrieval.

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
};

using DocsetPassages = std::vector<context::ExternalDocument>;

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
};

}  // namespace corvo::docset
