#pragma once
// The tool calls of a sub-agent's turns as records in the run's tool-call cache, keyed by the
// model's tool-call id. Nothing is written to the database: the records live as long as the cache.

#include "domain/agent_v3/types/tool_call_model.hpp"
#include "domain/agent_v3/types/toolcall_store.hpp"
#include "domain/common/service_error.hpp"
#include "framework/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::agent_v3 {

// A missing record is the not-found service error: "fake model toolcall with id <id> not found",
// code 4040.
using ToolCallRepositoryError = common::ServiceError;
inline constexpr std::string_view tool_call_entity = "fake model toolcall";

// Who creates the records: the creating agent and its run.
struct ToolCallCreator {
    std::string created_by;
    std::optional<std::string> agent_run_id;
};

class ToolCallRepository {
public:
    virtual ~ToolCallRepository() = default;
    // A new record for the model's call (fresh id, state PendingConfirmation); not stored.
    virtual boost::asio::awaitable<std::expected<ToolCallModel, ToolCallRepositoryError>> build_tool_call_record(
        framework::ToolCall call) = 0;
    // A copy of the record stored under the model's tool-call id.
    virtual boost::asio::awaitable<std::expected<ToolCallModel, ToolCallRepositoryError>> get_tool_call_record(
        std::string model_toolcall_id) = 0;
    // Stores the record under its model_toolcall_id, replacing an earlier one.
    virtual boost::asio::awaitable<std::expected<void, ToolCallRepositoryError>> save_tool_call_record(
        ToolCallModel record) = 0;
    // The record already stored for the call's id, or a new one built and stored; concurrent
    // creators of one id all get the one stored record.
    virtual boost::asio::awaitable<std::expected<ToolCallModel, ToolCallRepositoryError>> create_tool_call_record(
        framework::ToolCall call) = 0;
};

// The cache-backed repository.
std::shared_ptr<ToolCallRepository> make_tool_call_repository(ToolCallCreator creator, ToolCallCache cache);

// The record `build_tool_call_record` makes, for callers without a repository at hand.
ToolCallModel new_tool_call_record(const framework::ToolCall& call, const ToolCallCreator& creator);

// The not-found error of a model tool-call id.
ToolCallRepositoryError tool_call_not_found(std::string model_toolcall_id);

}  // namespace corvo::agent_v3
