#pragma once
// The interface of every tool an agent can call, what a tool declares to the model, and the
// outcome of a call.

#include "framework/core/artifact.hpp"
#include "framework/core/error.hpp"
#include "framework/tool/tool_context.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::framework::tool {

using core::LLMError;
using core::ToolError;

// The kind of a declaration.
namespace tag {
struct Plain {
    bool operator==(const Plain&) const = default;
};
// The call of an MCP tool through the IDE's agent extensions: the server and the tool.
struct Mcp {
    std::string server;
    std::string tool;
    bool operator==(const Mcp&) const = default;
};
// The declaration that finishes a run.
struct Finish {
    bool operator==(const Finish&) const = default;
};
// A declaration that runs a sub-agent.
struct Agent {
    std::string name;
    bool operator==(const Agent&) const = default;
};
}  // namespace tag

using ToolDefinitionTag = std::variant<tag::Plain, tag::Mcp, tag::Finish, tag::Agent>;

// One name under which the model may call a tool.
struct ToolDeclaration {
    std::string name;
    std::string description;
    std::optional<std::string> note;
    ToolDefinitionTag tag = tag::Plain{};
    boost::json::value parameters;
    bool operator==(const ToolDeclaration&) const = default;
};

// A successful call's four JSON views: what the model is shown, what the IDE displays of the
// result and of the parameters, and the typed output as written.
struct SuccessResponse {
    std::uint32_t code = 0;
    std::optional<core::Artifact> artifact;
    boost::json::value toolmessage_result;
    boost::json::value display_result;
    std::optional<boost::json::value> display_params;
    boost::json::value original_result;
};
CORVO_JSON_RECORD(SuccessResponse, (),
                  (code, artifact, toolmessage_result, display_result, display_params, original_result))
constexpr json::RecordOptions corvo_json_options(const SuccessResponse*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

// A call whose tool failed: an outcome handed to the model, not an error of the caller.
struct FailResponse {
    std::uint32_t code = 1;
    std::string error_message;
    bool operator==(const FailResponse&) const = default;
};
CORVO_JSON_RECORD(FailResponse, (), (code, error_message))

// {"success": {...}} or {"fail": {"code", "error_message"}}.
using ToolResponse = std::variant<SuccessResponse, FailResponse>;

boost::json::value to_json(const ToolResponse& response);

// One snapshot of a call's arguments as they stream in.
struct ArgumentSnapshot {
    std::string id;
    std::string name;
    boost::json::value arguments;
};

// The snapshots of one streamed call, in arrival order; `next` gives nothing at the end.
class ArgumentStream {
public:
    virtual ~ArgumentStream() = default;
    virtual boost::asio::awaitable<std::optional<ArgumentSnapshot>> next() = 0;
    virtual std::optional<std::size_t> upper_bound() const { return std::nullopt; }
};

using ToolResult = std::expected<ToolResponse, ToolError>;

class Tool {
public:
    virtual ~Tool() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    // Absent arguments: the call carried none.
    virtual boost::asio::awaitable<ToolResult> call(ToolContext context,
                                                    std::optional<boost::json::value> arguments) const = 0;
    // The call again after the model's reply failed with `error`.
    virtual boost::asio::awaitable<ToolResult> call_after_error(ToolContext context,
                                                                std::optional<boost::json::value> arguments,
                                                                LLMError error) const = 0;
    virtual boost::asio::awaitable<std::expected<void, ToolError>> call_stream(
        ToolContext context, std::unique_ptr<ArgumentStream> stream) const = 0;
    // Further names to register the tool under.
    virtual std::optional<std::vector<std::string>> aliases() const { return std::nullopt; }
    virtual boost::json::value parameters() const = 0;
    virtual boost::asio::awaitable<std::vector<ToolDeclaration>> definitions(ToolContext context) const = 0;
    virtual std::optional<std::string> label() const { return std::nullopt; }
};

}  // namespace corvo::framework::tool

CORVO_JSON_RECORD_EXTERN(corvo::framework::tool::SuccessResponse);
CORVO_JSON_RECORD_EXTERN(corvo::framework::tool::FailResponse);
