/*
 * Implements two kinds of writing tool. The streamed writers are thin shells over legacy tools:
 * they encode the parameters, run the legacy tool for the final call, and feed it partial
 * arguments while the model is still generating. WriteRefactorOutput has no legacy tool behind it;
 * it checks the name and ids, then writes the file itself on a blocking worker. The creation
 * functions at the end gather the services each tool needs and return an error text when a
 * required one is absent.
 */
#include "domain/agent_v3/tools/file_writer_tools.hpp"

#include "domain/agent_v3/tools/catalogue_creation.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "domain/toolcall/toolcall_context.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/utf8.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::WriteRefactorOutputData);

namespace corvo::agent_v3::tools {

namespace bj = boost::json;
namespace te = framework::core::tool_error;
using framework::tool::ToolError;

namespace {

// Removes the key only when it holds the boolean false; true, a value of another type and an
// encoding that is not an object are left as they are.
void drop_false_continue_flag(bj::value& encoded) {
    if (auto* o = encoded.if_object()) {
        const auto* flag = o->if_contains("need_continue_write");
        if (flag && flag->is_bool() && !flag->get_bool()) o->erase("need_continue_write");
    }
}

// Other kinds of LLM error carry no code here. The empty optional compares unequal to every
// number, so callers can compare the result directly.
std::optional<std::int32_t> raw_error_code(const framework::tool::LLMError& error) {
    if (const auto* raw = std::get_if<framework::core::llm_error::LLMRawChatError>(&error)) return raw->code;
    return std::nullopt;
}

}  // namespace

bj::value encode_write_params(const toolcall::WriteToFileParams& params) { return corvo_tool_encode(params); }

// The overload is picked by the tool's parameter type, so the streamed template needs one
// encode_write_params for each type it is instantiated with.
bj::value encode_write_params(const WriteToProductFileParams& params) {
    bj::value encoded = json::encode(params);
    drop_false_continue_flag(encoded);
    return encoded;
}

template <class P>
boost::asio::awaitable<std::expected<FileWriterOutput, ToolError>> StreamedFileWriterTool<P>::call(
    framework::tool::ToolContext context, std::optional<P> params) const {
    // Missing parameters are replaced by a default-constructed record instead of being refused
    // here, so the legacy run still takes place and receives the encoded defaults.
    co_return co_await this->front().template run<FileWriterOutput>(std::move(context),
                                                                    encode_write_params(params.value_or(P())));
}

template <class P>
boost::asio::awaitable<std::expected<void, ToolError>> StreamedFileWriterTool<P>::call_stream(
    framework::tool::ToolContext context, framework::tool::ParamStream<P> params) const {
    // stream_ is null when the legacy tool has no lifecycle interface. Streaming is then skipped
    // and reported as success, without reading a frame; a legacy context that cannot be built is
    // treated the same way.
    if (!stream_) co_return std::expected<void, ToolError>{};
    auto legacy = contexts_(context);
    if (!legacy) co_return std::expected<void, ToolError>{};
    for (;;) {
        std::optional<P> frame = co_await params.next();
        if (!frame) break;
        // The decoded frame only signals that more arguments have arrived. What the writer
        // receives is the JSON currently in the context's tool slot, so the slot has to be read
        // after next() returns.
        bj::value arguments = context.tool_slot_get();
        // The writer's reply is not looked at: a failed frame does not stop the stream.
        (void)co_await stream_->lifecycle_on_generating(*legacy, std::move(arguments), bj::value(nullptr));
    }
    co_return std::expected<void, ToolError>{};
}

template <class P>
boost::asio::awaitable<std::expected<FileWriterOutput, ToolError>> StreamedFileWriterTool<P>::call_after_error(
    framework::tool::ToolContext context, std::optional<P> params, framework::tool::LLMError error) const {
    // Only the output-limit code means the text was cut off and more should follow. After any
    // other error the parameters are still written, but without the request to continue.
    const bool continued = raw_error_code(error) == output_limit_error_code;
    auto written = co_await call(std::move(context), std::move(params));
    if (!written) co_return std::unexpected(std::move(written.error()));
    // as_object() below throws on any other kind of value, so data that is not an object is
    // replaced by an empty one first.
    if (!written->data.is_object()) written->data = bj::object();
    // The flag is decided by the error alone: it is set after the output limit and otherwise
    // erased, even if the legacy tool had put it there.
    if (continued) written->data.as_object()["need_continue_write"] = true;
    else written->data.as_object().erase("need_continue_write");
    co_return std::move(*written);
}

// The member bodies are in this source file, so other files can link only against the types
// instantiated here; a new parameter type needs its own line.
template class StreamedFileWriterTool<toolcall::WriteToFileParams>;
template class StreamedFileWriterTool<WriteToProductFileParams>;

namespace {

template <class Tool>
std::shared_ptr<framework::tool::Tool> writer_tool(std::string_view name, toolcall::SharedTool legacy,
                                                   LegacyContextBuilder contexts, RemoteToolDefinitions remote) {
    // The cast has to happen before legacy is moved into the run on the next line. Both pointers
    // then share ownership of one tool object, which serves the streamed frames as well as the
    // final call.
    auto stream = std::dynamic_pointer_cast<toolcall::ToolLifecycle>(legacy);
    // contexts is copied here because it is moved into the tool itself just below.
    LegacyToolRun run(std::move(legacy), contexts);
    return framework::tool::make_tool<Tool>(name, std::move(run), std::move(stream), std::move(contexts),
                                            std::move(remote));
}

}  // namespace

std::shared_ptr<framework::tool::Tool> make_write_to_file_tool(toolcall::SharedTool legacy, LegacyContextBuilder contexts,
                                                               RemoteToolDefinitions remote) {
    return writer_tool<WriteToFileTool>(write_to_file_tool_name, std::move(legacy), std::move(contexts),
                                        std::move(remote));
}

std::shared_ptr<framework::tool::Tool> make_write_to_product_document_tool(toolcall::SharedTool legacy,
                                                                           LegacyContextBuilder contexts,
                                                                           RemoteToolDefinitions remote) {
    return writer_tool<WriteToProductDocumentTool>("write_to_product_document", std::move(legacy),
                                                   std::move(contexts), std::move(remote));
}

// ---- WriteRefactorOutput ----

namespace {

constexpr std::string_view refactor_tool = "WriteRefactorOutput";

ToolError invalid(std::string parameter, std::string reason) {
    return ToolError{te::InvalidParam{std::string(refactor_tool), std::move(parameter), std::move(reason)}};
}

ToolError failed(std::string message) { return ToolError{te::ExecuteError{std::string(refactor_tool), std::move(message)}}; }

// A name that stays one folder level: no separator and no "..".
bool is_bare_name(std::string_view name) {
    // The ".." test looks for the characters anywhere, so "a..b" is refused as well. An empty name
    // passes, which is why callers test for emptiness separately.
    return name.find("..") == std::string_view::npos && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos;
}

// Owns everything the write needs, so the job can run on another thread without touching the
// coroutine's parameters.
struct RefactorWrite {
    std::filesystem::path folder;
    std::filesystem::path file;
    std::string content;
};

// The file written, or the failure text.
std::expected<std::string, std::string> write_refactor_file(const RefactorWrite& job) {
    std::error_code ec;
    // The return value is ignored because it is false for a folder that already exists; only the
    // error code tells a real failure.
    std::filesystem::create_directories(job.folder, ec);
    if (ec) return std::unexpected("Failed to create refactor directory: " + ec.message());
    {
        // Binary mode keeps line endings exactly as the model sent them, and truncation replaces
        // the content of an earlier file of the same name.
        std::ofstream out(job.file, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected("Failed to write file: " + std::error_code(errno, std::generic_category()).message());
        out.write(job.content.data(), static_cast<std::streamsize>(job.content.size()));
        // Closing flushes the buffer, so a failure that appears only then, such as a full disk, is
        // caught by the test that follows.
        out.close();
        if (!out) return std::unexpected("Failed to write file: " + std::error_code(errno, std::generic_category()).message());
    }
    std::string text = job.file.string();
    // The path goes into the log and the JSON result, hence the UTF-8 test. The file is already on
    // disk when this fails.
    if (!base::utf8::is_valid(text)) return std::unexpected(std::string("Failed to convert path to string"));
    return text;
}

}  // namespace

// Everything is checked before the disk is touched, and the first failed check decides the error.
// With root "/data", device "d1", workspace "w1" and filename "out.md", the target is
// "/data/d1/w1/refactor/out.md".
boost::asio::awaitable<std::expected<WriteRefactorOutputOutput, ToolError>> WriteRefactorOutputTool::call(
    framework::tool::ToolContext context, std::optional<WriteRefactorOutputParams> params) const {
    if (!params) co_return std::unexpected(invalid(bj::serialize(parameters_), "Params is missing"));
    if (params->filename.empty()) co_return std::unexpected(invalid("filename", "filename cannot be empty"));
    if (!is_bare_name(params->filename))
        co_return std::unexpected(invalid("filename", "filename cannot contain path separators or '..'"));

    // An unset lookup and a lookup that finds nothing both give an empty optional, which is
    // reported below as a missing device_id.
    std::optional<chat::AgentContext> agent = env_.agent_context ? env_.agent_context(context) : std::nullopt;
    if (!agent || !agent->device_id || agent->device_id->empty())
        co_return std::unexpected(failed("device_id (unique_user_id) not found in agent context"));
    if (!agent->workspace_id || agent->workspace_id->empty())
        co_return std::unexpected(failed("workspace_id not found in agent context"));
    // The ids become folder names: one that could climb out of the user data folder is refused.
    if (!is_bare_name(*agent->device_id))
        co_return std::unexpected(failed("device_id cannot contain path separators or '..'"));
    if (!is_bare_name(*agent->workspace_id))
        co_return std::unexpected(failed("workspace_id cannot contain path separators or '..'"));

    auto root = env_.user_data_dir ? env_.user_data_dir() : base::kesto_user_data_dir();
    if (!root) co_return std::unexpected(failed(std::move(root.error())));

    RefactorWrite job;
    job.folder = std::filesystem::path(*root) / *agent->device_id / *agent->workspace_id / "refactor";
    job.file = job.folder / params->filename;
    // Copied, not moved: the size of params->content is still read after the write.
    job.content = params->content;
    auto write = [job = std::move(job)] { return write_refactor_file(job); };
    auto written = co_await base::run_blocking(std::move(write));
    // *written is the writer's own result, so this tests whether the write succeeded; **written is
    // then the path.
    if (!*written) co_return std::unexpected(failed(std::move(written->error())));

    const std::uint64_t bytes = params->content.size();
    CORVO_LOG_INFO("[WriteRefactorOutput] Successfully wrote {} bytes to {}", bytes, **written);
    WriteRefactorOutputOutput output;
    output.status = framework::tool::ToolcallStatus::success;
    // The path is moved out only now, after the log line has used it.
    output.data.file_path = std::move(**written);
    output.data.bytes_written = bytes;
    co_return output;
}

boost::asio::awaitable<std::expected<bj::value, std::string>> WriteRefactorOutputTool::format_result(
    framework::tool::ToolContext, std::optional<WriteRefactorOutputParams>, WriteRefactorOutputOutput output) const {
    if (output.status == framework::tool::ToolcallStatus::success)
        co_return bj::value(bj::string("Successfully wrote " + std::to_string(output.data.bytes_written) +
                                       " bytes to refactor output: " + output.data.file_path));
    co_return bj::value(bj::string("WRITE FAILED: " + output.error_message));
}

RefactorOutputEnvironment refactor_output_environment(LegacyContextBuilder contexts) {
    RefactorOutputEnvironment env;
    env.agent_context = [contexts = std::move(contexts)](
                            const framework::tool::ToolContext& context) -> std::optional<chat::AgentContext> {
        auto legacy = contexts(context);
        // Two cases are covered: the builder reported an error, or it succeeded with a null
        // context. The caller gets its own copy of the agent context, independent of the legacy
        // one.
        if (!legacy || !*legacy) return std::nullopt;
        return (*legacy)->request_context();
    };
    env.user_data_dir = [] { return base::kesto_user_data_dir(); };
    return env;
}

// ---- the catalogue's creation ----

namespace {

// Make is the tool's make function, given as a template argument so that both writers share these
// lookups. The registry, the contexts and the legacy tool are required, and the first one absent
// ends the creation with its error.
template <auto Make>
CreatedTool file_writer_from(const ToolCreationInput& input, toolcall::ToolName legacy, std::string_view tool) {
    auto registry = required_service<std::shared_ptr<const toolcall::ToolRegistry>>(input, tool);
    if (!registry) return std::unexpected(std::move(registry.error()));
    auto contexts = legacy_contexts(input, tool);
    if (!contexts) return std::unexpected(std::move(contexts.error()));
    toolcall::SharedTool found = (*registry)->find(legacy);
    if (!found) return std::unexpected(std::string(tool) + ": " + toolcall::tool_name_as_str(legacy) + " not registered");
    // Remote definitions are optional: without the service the tool gets an empty
    // RemoteToolDefinitions and creation goes on.
    const RemoteToolDefinitions* remote = input.services->try_get_global<RemoteToolDefinitions>();
    return Make(std::move(found), std::move(*contexts), remote ? *remote : RemoteToolDefinitions());
}

}  // namespace

CreatedTool create_write_to_file_tool(const ToolCreationInput& input) {
    return file_writer_from<make_write_to_file_tool>(input, toolcall::ToolName::write_to_file, write_to_file_tool_name);
}

CreatedTool create_write_to_product_document_tool(const ToolCreationInput& input) {
    return file_writer_from<make_write_to_product_document_tool>(input, toolcall::ToolName::write_to_product_document,
                                                                 "write_to_product_document");
}

// No registry lookup is needed because this tool does its own writing; it takes only the
// description and parameter schema from the legacy definition.
CreatedTool create_write_refactor_output_tool(const ToolCreationInput& input) {
    auto contexts = legacy_contexts(input, refactor_tool);
    if (!contexts) return std::unexpected(std::move(contexts.error()));
    auto definition = toolcall::build_tool_definition(toolcall::ToolName::write_refactor_output);
    if (!definition) return std::unexpected(definition.error().display());
    return framework::tool::make_tool<WriteRefactorOutputTool>(definition->description, definition->parameters,
                                                               refactor_output_environment(std::move(*contexts)));
}

}  // namespace corvo::agent_v3::tools
