#pragma once
// The code knowledge graph as the tool calls read it, over the process-wide client: code chunks
// for a query (each retrieved variable in its JSON form), a file's outline and the indexing
// progress per project.

#include "domain/ckg/ckg_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"

#include <boost/json/value.hpp>

#include <chrono>

namespace protocol {
class Variable;
}

namespace corvo::ckg {

// How long a call waits for the client's read side before it fails.
inline constexpr std::chrono::seconds client_lock_limit{15};

// One variable as an object holding the kinds present ("code_chunk", "text", "folder", "file",
// "file_top_level", "class", "class_top_level", "method", "embedding_chunk"), each with its fields.
boost::json::value variable_json(const ::protocol::Variable& variable);

// The workspace retrieval behind the relevant snippets: the code chunks of the query over its
// workspace folders, folder entries that repeat one of those folders replaced by its tree as the
// IDE lists it (three levels, 200 entries). The client's read side is held throughout.
boost::asio::awaitable<std::expected<SnippetRetrievalResult, std::string>> retrieve_snippets(
    chat::AgentContext context, SnippetRetrievalParams params);

class CKGCodeGraph final : public toolcall::CodeGraph {
public:
    // The variables of the reply; nothing when it has none. A service that does not know the
    // one-step retrieval is asked for the entities of the query and then for their relations.
    boost::asio::awaitable<std::expected<std::optional<std::vector<boost::json::value>>, std::string>>
    retrieve_code_chunk(chat::AgentContext context, toolcall::RetrieveCodeChunkRequest request, bool flag) override;
    boost::asio::awaitable<std::expected<std::string, std::string>> get_file_outline(
        chat::AgentContext context, toolcall::GetFileOutlineRequest request) override;
    boost::asio::awaitable<std::expected<std::map<std::string, double>, std::string>> get_build_status(
        chat::AgentContext context) override;
};

}  // namespace corvo::ckg
