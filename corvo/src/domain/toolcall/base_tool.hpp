#pragma once
// The operations every tool of the tool-call layer answers, with their defaults, and the
// lifecycle hooks of the tools that write while the model still streams their arguments.

#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/toolcall_entity.hpp"
#include "domain/records/toolcall/toolcall_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::toolcall {

struct ToolcallContext;
using SharedToolcallContext = std::shared_ptr<const ToolcallContext>;

// What a tool's hook is told of one of its calls. Phase 2 follows a run (its result as JSON, null
// when the result does not read), phase 3 comes before a skip (no outcome); 0, 1 and 4 belong to
// other callers.
struct ToolHookEvent {
    std::string tool_name;
    std::optional<std::string> toolcall_id;
    std::string agent_run_id;
    boost::json::value params;
    std::optional<std::expected<boost::json::value, std::string>> outcome;
    std::uint8_t phase = 0;
};

class BaseTool {
public:
    explicit BaseTool(ToolDefinition definition) : definition_(std::move(definition)) {}
    virtual ~BaseTool() = default;

    // Runs the tool; by default a success result with an empty object as data.
    virtual boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(
        SharedToolcallContext context, std::string run_argument, boost::json::value params);
    // The JSON kept and shown for the result; by default its JSON form.
    virtual boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result);
    // The JSON kept and shown for the params; by default unchanged.
    virtual boost::asio::awaitable<boost::json::value> params_json(boost::json::value params);
    // The result's text for the model; by default empty.
    virtual boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                              ToolcallResult result);
    // The final text for the model, where long outputs may move to a file; by default unchanged.
    virtual boost::asio::awaitable<std::string> process_output(std::optional<std::uint64_t> threshold,
                                                               std::string text);
    // Told of the phases of a call; by default nothing.
    virtual boost::asio::awaitable<void> hook(SharedToolcallContext context, ToolHookEvent event);

    // Whether the tool can go on after the model's output was cut at its limit, and the arguments
    // of such a continuation.
    virtual bool need_continue_when_exceed_output_limit() const { return false; }
    virtual boost::json::value continue_params(boost::json::value params) const { return params; }

    const ToolDefinition& definition() const { return definition_; }
    virtual bool yes_no_query() const { return false; }
    virtual boost::json::value pass_through(boost::json::value value) const { return value; }

private:
    ToolDefinition definition_;
};

using SharedTool = std::shared_ptr<BaseTool>;

// The JSON form of a result, the default of `result_json`.
boost::json::value toolcall_result_json(const ToolcallResult& result);

// Hooks of the streaming write tools; `lifecycle_dispatch` awaits the one of the event kind.
class ToolLifecycle {
public:
    virtual ~ToolLifecycle() = default;
    virtual boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_generated(
        SharedToolcallContext context, boost::json::value params, boost::json::value partial);
    virtual boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_generating(
        SharedToolcallContext context, boost::json::value params, boost::json::value partial) = 0;
    virtual boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_end(
        SharedToolcallContext context, boost::json::value params, boost::json::value partial);
    virtual boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_abort(
        SharedToolcallContext context, boost::json::value params, boost::json::value partial) = 0;
    virtual boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_end_with_message(
        SharedToolcallContext context, boost::json::value params, boost::json::value partial);
    // Kinds: 0 generated, 1 generating, 2 end with message, 3 end, 4 abort.
    boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_dispatch(SharedToolcallContext context,
                                                                                  std::uint8_t kind,
                                                                                  boost::json::value params,
                                                                                  boost::json::value partial);
};

}  // namespace corvo::toolcall
