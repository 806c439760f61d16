#include "domain/agent_v3/tools/read_tool.hpp"

#include "domain/context_enricher/file_excerpt.hpp"
#include "framework/core/error.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/utf8.hpp"

#include <array>
#include <cctype>

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::ToolError;

namespace {

ToolError raw(std::string text) { return ToolError{te::RawError{std::move(text)}}; }

}  // namespace

bool is_image_path(std::string_view path) {
    std::string lower(path);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::array<std::string_view, 5> extensions = {".png", ".jpeg", ".jpg", ".gif", ".webp"};
    for (std::string_view e : extensions)
        if (lower.ends_with(e)) return true;
    return false;
}

std::expected<std::string, std::string> decode_virtual_content(std::string_view content) {
    std::string bytes = base::base64_decode(content).value_or(std::string(content));
    if (const std::size_t valid = base::utf8::valid_prefix(bytes); valid < bytes.size())
        return std::unexpected("[cfs_read] invalid UTF-8 content: invalid utf-8 sequence from index " +
                               std::to_string(valid));
    return bytes;
}

boost::asio::awaitable<std::expected<ReadOutput, ToolError>> ReadTool::call(framework::tool::ToolContext context,
                                                                            std::optional<ReadParmas> params) const {
    if (!params) co_return std::unexpected(params_missing(read_tool_name, parameters_));
    auto made = file_environment_of(environment_, context);
    if (!made) co_return std::unexpected(std::move(made.error()));
    std::shared_ptr<FileToolEnvironment> env = std::move(*made);
    const chat::AgentContext& agent = env->agent_context();

    if (is_image_path(params->file_path)) {
        SharedImageReadServices images =
            images_ ? images_ : image_read_services(std::make_shared<multimodal::MultimodalServiceImpl>());
        auto image = co_await read_image(params->file_path, agent, std::move(images));
        if (!image) co_return std::unexpected(raw(std::move(image.error())));
        ReadOutput output;
        output.data.content = std::string(image_read_content);
        output.images.emplace();
        output.images->push_back(std::move(*image));
        co_return output;
    }

    std::string text;
    bool from_ide = true;
    if (co_await env->virtual_paths_enabled() && is_product_uri(params->file_path)) {
        from_ide = false;
        auto content = co_await env->read_virtual_file(params->file_path);
        std::expected<std::string, std::string> decoded =
            content ? decode_virtual_content(*content) : std::unexpected(std::move(content.error()));
        if (!decoded)
            co_return std::unexpected(
                raw("Failed to read virtual file " + params->file_path + ": " + std::move(decoded.error())));
        text = std::move(*decoded);
    } else {
        auto read = co_await env->read_file_text(params->file_path);
        if (!read)
            co_return std::unexpected(
                raw("Failed to read file: " + params->file_path + ", " + std::move(read.error().message)));
        text = std::move(*read);
        bool inside = false;
        for (const auto& folder : agent.workspace_folders.value_or(std::vector<std::string>()))
            if (params->file_path.starts_with(folder)) {
                inside = true;
                break;
            }
        if (!inside) CORVO_LOG_WARN("No workspace folder found as parent of file_path: {}", params->file_path);
    }

    context_enricher::ExcerptRequest request;
    request.file_path = params->file_path;
    request.content = text;
    request.offset = params->offset;
    request.limit = params->limit;
    request.collect_rules = from_ide && rules_ != nullptr;
    request.agent_context = &agent;
    request.message_id = env->message_id();
    request.model = env->model();
    const context_enricher::EnricherServices services = rules_ ? *rules_ : context_enricher::EnricherServices();
    auto excerpt = co_await context_enricher::read_content_excerpt(services, std::move(request));
    if (!excerpt) co_return std::unexpected(raw(std::move(excerpt.error())));

    if (from_ide && !excerpt->attached_rule_paths.empty() && agent.chat_session_id && services.rules) {
        if (auto rule_service = services.rules->rule_service(agent.project_id.value_or(""))) {
            std::string message_id = env->message_id();
            std::string session_id = *agent.chat_session_id;
            std::optional<std::string> run_id = agent.agent_run_id;
            std::vector<std::string> paths = excerpt->attached_rule_paths;
            (void)co_await rule_service->record_attached_rules(std::move(session_id), std::move(run_id),
                                                               env->is_sub_agent(), std::move(message_id),
                                                               std::move(paths));
            excerpt->rule_claims.recorded();
        }
    }

    ReadOutput output;
    output.data.content = std::move(excerpt->text);
    co_return output;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> ReadTool::format_result(
    framework::tool::ToolContext, std::optional<ReadParmas>, ReadOutput output) const {
    co_return boost::json::value(boost::json::string(output.data.content));
}

boost::json::value ReadTool::result_to_json(ReadOutput output) const {
    boost::json::value v = json::encode(output);
    v.as_object()["data"] = boost::json::object();
    return v;
}

}  // namespace corvo::agent_v3::tools
