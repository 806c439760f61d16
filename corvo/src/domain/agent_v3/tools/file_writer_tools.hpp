#pragma once
// The v3 tools whose file content the model streams, over the legacy writer of the same name:
// write_to_file and write_to_product_document. The legacy writer does the IDE writes, the
// snapshots and the texts; these fronts stream each frame's raw arguments to it, read its result
// strictly, and after a reply that ended in a model error still write what arrived.
//
// WriteRefactorOutput stores a text result of a refactoring run as a file of a per-device,
// per-workspace folder under the user data directory.

#include "domain/agent_v3/tools/legacy_front_tools.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/toolcall/base_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::tools {

// The model's output reached its limit: the content written after such a reply is incomplete.
inline constexpr std::int32_t output_limit_error_code = 987;

// The parameters as the legacy writer receives them: "need_continue_write" only when true, and
// for product documents "document_type" null when absent.
boost::json::value encode_write_params(const toolcall::WriteToFileParams& params);
boost::json::value encode_write_params(const WriteToProductFileParams& params);

using FileWriterOutput = toolcall::ToolcallResult;

template <class P>
class StreamedFileWriterTool final : public LegacyFrontTool<P, FileWriterOutput> {
public:
    // `stream` is the legacy writer's streaming side; `contexts` give each call its legacy context.
    StreamedFileWriterTool(std::string_view name, LegacyToolRun legacy, std::shared_ptr<toolcall::ToolLifecycle> stream,
                           LegacyContextBuilder contexts, RemoteToolDefinitions remote)
        : LegacyFrontTool<P, FileWriterOutput>(name, std::move(legacy), std::move(remote)),
          stream_(std::move(stream)),
          contexts_(std::move(contexts)) {}

    boost::asio::awaitable<std::expected<FileWriterOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<P> params) const override;
    // The arguments as they stand so far go to the legacy writer as an "in-progress" frame; it
    // decides whether anything is written. Never fails.
    boost::asio::awaitable<std::expected<void, framework::tool::ToolError>> call_stream(
        framework::tool::ToolContext context, framework::tool::ParamStream<P> params) const override;
    // The file is written with the parameters as they stand; the data's "need_continue_write" is
    // true exactly when the model's output reached its limit.
    boost::asio::awaitable<std::expected<FileWriterOutput, framework::tool::ToolError>> call_after_error(
        framework::tool::ToolContext context, std::optional<P> params, framework::tool::LLMError error) const override;

protected:
    boost::json::value written_params(const std::optional<P>& params) const override {
        return encode_write_params(params.value_or(P()));
    }

private:
    std::shared_ptr<toolcall::ToolLifecycle> stream_;
    LegacyContextBuilder contexts_;
};

using WriteToFileTool = StreamedFileWriterTool<toolcall::WriteToFileParams>;
using WriteToProductDocumentTool = StreamedFileWriterTool<WriteToProductFileParams>;

// `legacy` must be the legacy writer of the same name (a BaseTool with its streaming side).
std::shared_ptr<framework::tool::Tool> make_write_to_file_tool(toolcall::SharedTool legacy, LegacyContextBuilder contexts,
                                                               RemoteToolDefinitions remote);
std::shared_ptr<framework::tool::Tool> make_write_to_product_document_tool(toolcall::SharedTool legacy,
                                                                           LegacyContextBuilder contexts,
                                                                           RemoteToolDefinitions remote);

CORVO_TOOL_PARAMS(WriteRefactorOutputParams,
                  "corvo::domain::agent_v3::tools::write_refactor_output::WriteRefactorOutputParams")

struct WriteRefactorOutputData {
    std::string file_path;
    std::uint64_t bytes_written = 0;
    bool operator==(const WriteRefactorOutputData&) const = default;
};
CORVO_JSON_RECORD(WriteRefactorOutputData, (), (file_path, bytes_written))

using WriteRefactorOutputOutput = framework::tool::ToolcallResult<WriteRefactorOutputData>;

// What the tool reads of its call: the agent context, and the user data directory (the error is
// the call's failure text).
struct RefactorOutputEnvironment {
    std::function<std::optional<chat::AgentContext>(const framework::tool::ToolContext&)> agent_context;
    std::function<std::expected<std::string, std::string>()> user_data_dir;
};

class WriteRefactorOutputTool final
    : public framework::tool::TypedTool<WriteRefactorOutputParams, WriteRefactorOutputOutput> {
public:
    WriteRefactorOutputTool(std::string description, boost::json::value parameters, RefactorOutputEnvironment env)
        : description_(std::move(description)), parameters_(std::move(parameters)), env_(std::move(env)) {}

    std::string name() const override { return "WriteRefactorOutput"; }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }
    // Writes on the blocking pool; ids and the file name that could leave the folder are refused.
    boost::asio::awaitable<std::expected<WriteRefactorOutputOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<WriteRefactorOutputParams> params) const override;
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<WriteRefactorOutputParams> params,
        WriteRefactorOutputOutput output) const override;

private:
    std::string description_;
    boost::json::value parameters_;
    RefactorOutputEnvironment env_;
};

// The environment over the legacy contexts and the process's user data directory.
RefactorOutputEnvironment refactor_output_environment(LegacyContextBuilder contexts);

}  // namespace corvo::agent_v3::tools

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::WriteRefactorOutputData);
