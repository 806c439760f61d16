#pragma once
// The code knowledge graph's retrieval calls over the process-wide client: code chunks for a query
// (each retrieved variable in its JSON form) and the relevant snippets of a turn.

#include "domain/ckg/ckg_calls.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace protocol {
class Variable;
}

namespace corvo::ckg {

namespace jsonrpc {
struct JsonVariable;
}

// One variable as an object holding the kinds present ("code_chunk", "text", "folder", "file",
// "file_top_level", "class", "class_top_level", "method", "embedding_chunk"), each with its fields,
// built in `memory`.
boost::json::value variable_json(const ::protocol::Variable& variable, boost::json::storage_ptr memory = {});
// The same form of a variable of a JSON-RPC reply, built in `memory`.
boost::json::value variable_json(const jsonrpc::JsonVariable& variable, boost::json::storage_ptr memory = {});
// The variables of a JSON-RPC reply, an absent list as none.
std::vector<boost::json::value> variables_json(const std::optional<std::vector<jsonrpc::JsonVariable>>& variables);

// A code chunk or relation reply as the retrieval uses it, from either road: the variables in their
// JSON form (the kinds present, each with every key), an absent list as an empty one.
struct CodeChunkReply {
    std::int32_t code = 0;
    std::string error;  // the reply's error as the failure texts show it: "Some(Error { ... })" or "None"
    std::string empty_recall_reason;
    std::string err_metric;
    std::vector<boost::json::value> variables;
    struct Place {
        std::string file_path;
        std::int32_t start_line = 0;
        std::int32_t end_line = 0;
    };
    std::vector<Place> references;
};

// A "ckg.RetrieveCodeChunk" or "ckg.RetrieveRelation" result read strictly as its reply record. The
// variables are taken out of `result` where they already have the form above, so it is left
// changed; a failure is the text that follows "jsonrpc error: ".
std::expected<CodeChunkReply, std::string> read_code_chunk_result(boost::json::value& result);
std::expected<CodeChunkReply, std::string> read_relation_result(boost::json::value& result);

// The facade's code chunk retrieval over the process-wide client, its shared side held within the
// limit: the reply's variables and file entries, one "kesto_corvo_ckg_retrieval" event on success
// (and one more on each empty outcome and failure of the service). A service that does not know
// the one-step retrieval over gRPC is asked for the entities of the query and then for their relations.
boost::asio::awaitable<std::expected<CodeChunks, common::ServiceError>> retrieve_code_chunk(chat::AgentContext context,
                                                                                          CodeChunkQuery query);

// The workspace retrieval behind the relevant snippets: the code chunks of the query over its
// workspace folders, folder entries that repeat one of those folders replaced by its tree as the
// IDE lists it (three levels, 200 entries). The client's read side is held throughout.
boost::asio::awaitable<std::expected<SnippetRetrievalResult, std::string>> retrieve_snippets(
    chat::AgentContext context, SnippetRetrievalParams params);

// What the rework of the retrieved variables asks of the IDE: a folder's tree as a folder variable
// (nothing when the listing fails) and whether a file can be read.
struct SnippetIde {
    using FolderTree = std::function<boost::asio::awaitable<std::optional<boost::json::value>>(std::string)>;
    FolderTree folder_tree;
    std::function<boost::asio::awaitable<bool>(std::string)> readable;
};
inline constexpr std::size_t folder_tree_jobs = 10;
// The entries a folder's tree asks the IDE for (three levels).
inline constexpr std::size_t folder_tree_entries = 200;

// The IDE's listing of `folder` as a folder variable; entries past `folder_tree_entries`, from an
// IDE that sends more than it was asked for, are left out.
boost::json::value folder_tree_of(std::string folder, const std::vector<ide_command::ListItem>& listed);

// The file path of a variable: its first kind present, in the order code chunk, embedding chunk,
// text, folder, file, file top level, class, class top level, method; empty when none is.
std::string variable_file_path(const boost::json::value& variable);

// The trees of `folders` as folder variables, in their order, at most `folder_tree_jobs` listings at
// once; a folder whose listing fails gives none.
boost::asio::awaitable<std::vector<boost::json::value>> list_folder_trees(std::vector<std::string> folders,
                                                                         SnippetIde::FolderTree list);

// The folders of both lists, trailing "/" dropped, each once, in sorted order.
std::vector<std::string> folder_tree_paths(const std::vector<std::string>& folders,
                                           const std::optional<std::vector<std::string>>& extra);

// The IDE's trees of the folders of both lists; none when no folder could be listed.
boost::asio::awaitable<std::optional<std::vector<boost::json::value>>> get_folder_trees(
    chat::AgentContext context, std::vector<std::string> folders, std::optional<std::vector<std::string>> extra);

// The retrieved variables reworked: folder entries naming one of `folders` dropped and a fresh
// tree of each of `folders` appended (at most `folder_tree_jobs` listings at once); with
// `check_files`, every entry but a folder whose file is binary by its name or cannot be read is
// dropped (each path read once).
boost::asio::awaitable<std::vector<boost::json::value>> rework_snippet_variables(
    std::vector<boost::json::value> variables, std::vector<std::string> folders, bool check_files, SnippetIde ide);

}  // namespace corvo::ckg
