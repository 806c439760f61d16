#pragma once
// The tool box of the agent framework: tools registered by name, called with their parameters
// in a run context.

#include "corvo/base/json_codec.hpp"
#include "framework/type_registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::model {
struct CustomModel;
}

namespace corvo::framework {

struct ToolError {
    enum class Kind { tool_not_found, call_failed } kind = Kind::tool_not_found;
    std::string tool_name;
    std::string message = {};  // why the call failed

    std::string text() const;  // "tool <name> not found", or the message of a failed call
};

// What a tool reads during one run: the agent context, whose type-keyed values include the
// turn's chat context entity, the ids the run works under, and the model of the run, which the
// framework passes on without reading it.
struct ToolRunContext {
    std::shared_ptr<TypeRegistry> agent_context;
    std::string session_id;
    std::string message_id;
    std::string connect_session_id;
    std::shared_ptr<const model::CustomModel> model;
    std::string thought;
};

// What a tool produced besides its result.
using Artifact = boost::json::value;

// The change a file tool call made to one file.
using FileToolcallDataChange = boost::json::value;

struct ToolSuccess {
    std::int32_t code = 0;
    std::optional<Artifact> artifact;
    boost::json::value toolmessage_result;  // for the model
    boost::json::value display_result;
    boost::json::value display_params;
    boost::json::value original_result;
};
CORVO_JSON_RECORD(ToolSuccess, (),
                  (code, artifact, toolmessage_result, display_result, display_params, original_result))
constexpr json::RecordOptions corvo_json_options(const ToolSuccess*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct ToolFailure {
    std::int32_t code = 0;
    std::string error_message;
};
CORVO_JSON_RECORD(ToolFailure, (), (code, error_message))

using ToolOutcome = std::variant<ToolSuccess, ToolFailure>;

class Tool {
public:
    virtual ~Tool() = default;
    virtual std::string_view name() const = 0;
    // Nothing when the tool gave no result.
    virtual boost::asio::awaitable<std::expected<std::optional<ToolOutcome>, ToolError>> call(
        const ToolRunContext& context, boost::json::value params) = 0;
};

class ToolBox {
public:
    // A tool of a name already held replaces the earlier one.
    void register_tool(std::shared_ptr<Tool> tool);
    bool contains(std::string_view name) const;
    std::expected<std::shared_ptr<Tool>, ToolError> get(std::string_view name) const;

private:
    std::vector<std::shared_ptr<Tool>> tools_;
};

}  // namespace corvo::framework
