/*
 * Declares the data exchanged by one batch of memory edits and the tool that runs it. The params
 * hold a list of operations; the result pairs five counters with one list of per-operation
 * outcomes, so a failure can be told apart from the operations around it. The records travel as
 * JSON in both directions, which is why each has a field list next to its struct.
 */
#pragma once
// `manage_core_memory`: the model adds, changes and deletes the user's and the project's core
// memories in one call; every operation gets its own outcome, and the store keeps the memories.

#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::toolcall {

enum class ManageAction { ADD, UPDATE, DELETE };
// Gives Boost.Describe the enumerator names for reflection; a new action has to be added here as
// well as in the enum.
BOOST_DESCRIBE_ENUM(ManageAction, ADD, UPDATE, DELETE)

struct ManageOperation {
    ManageAction action = ManageAction::ADD;
    // Optional, like the text fields after it, so a field the model left out stays distinct from
    // one it sent as empty text.
    std::optional<std::string> memento_id;
    std::optional<std::string> content;
    std::optional<std::string> keywords;
    std::optional<std::string> category;
    std::optional<std::string> scope;
    std::optional<std::string> via;
    std::optional<std::string> title;
};
CORVO_JSON_RECORD(ManageOperation, (), (action, memento_id, content, keywords, category, scope, via, title))

struct ManageCoreMemoryParams {
    std::vector<ManageOperation> operations;
};
CORVO_JSON_RECORD(ManageCoreMemoryParams, (), (operations))

struct OperationResultItem {
    std::string action;
    CoreMemoryScope scope = CoreMemoryScope::user;
    std::optional<std::string> memento_id;
    std::string title;
    std::string content;
    std::vector<std::string> keywords;
    // This and the evicted fields describe a second memory, the one pushed out, and stay unset
    // when there is nothing to say about it.
    std::optional<bool> is_evicted;
    std::optional<std::string> evicted_title;
    std::optional<std::string> evicted_content;
    std::optional<std::vector<std::string>> evicted_keywords;
    std::optional<std::string> evicted_memento_id;
    // Starts as false, so an outcome counts as failed until it is set otherwise.
    bool success = false;
    std::optional<std::string> error_message;
};
// A field added to the struct must be added to this list too, or the JSON record does not know it.
CORVO_JSON_RECORD(OperationResultItem, (),
                  (action, scope, memento_id, title, content, keywords, is_evicted, evicted_title, evicted_content,
                   evicted_keywords, evicted_memento_id, success, error_message))
constexpr json::RecordOptions corvo_json_options(const OperationResultItem*) { return {.null_for_absent = true}; }

struct ManageCoreMemoryResult {
    std::uint64_t added = 0;
    std::uint64_t evicted = 0;
    std::uint64_t updated = 0;
    std::uint64_t deleted = 0;
    std::uint64_t failed = 0;
    std::vector<OperationResultItem> results;
};
CORVO_JSON_RECORD(ManageCoreMemoryResult, (), (added, evicted, updated, deleted, failed, results))

// The keyword text split at every "|", pieces unchanged; the empty text gives no keywords.
std::vector<std::string> split_memory_keywords(std::string_view text);

class ManageCoreMemoryTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ManageOperation);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ManageCoreMemoryParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::OperationResultItem);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ManageCoreMemoryResult);
