#pragma once
// What the v3 file tools share: the product-URI test and path resolution, the prompt scene of an
// agent type, the "Params is missing" error, and the per-call environment through which a file
// tool reaches the IDE's files, the run's snapshot and the agent's context.

#include "domain/agent_v3/tools/apply_patch_tool.hpp"
#include "domain/agent_v3/tools/tool_support.hpp"
#include "domain/ckg/ckg_client.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "framework/tool/tool.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::agent_v3::tools {

using ckg::is_product_uri;

// The prompt scene of a model prompt set.
enum class AgentScene : std::uint8_t {
    unknown = 0, chat = 1, builder = 2, git_ai = 3, inline_chat = 4, ui_builder_v2 = 5, vond_coder = 6,
    vond_builder = 7, chat_v3 = 8, custom_agent_generation = 9, builder_v3 = 10, utils = 11, code_reviewer = 12,
    refactor = 13, code_review_summary = 14, system_diagnosis = 15,
};
// The scene of an agent type code: codes 3 to 29 by table, every other code builder.
AgentScene agent_scene_of(std::uint8_t agent_type);

// The invalid-parameter error of a call without arguments.
framework::tool::ToolError params_missing(std::string_view tool, const boost::json::value& schema);

// One IDE listing entry or file-search hit, as the IDE reports them.
using ListItem = ide_command::ListItem;

// The most entries a folder listing asks the IDE for.
inline constexpr std::size_t list_folder_max_results = 1000;

// What a file tool needs of its run beyond what ApplyPatch needs: the agent's context and model,
// and the IDE's folder listing and file search. Made per call from the call context.
class FileToolEnvironment : public ApplyPatchEnvironment {
public:
    virtual const chat::AgentContext& agent_context() const = 0;
    virtual std::shared_ptr<const model::CustomModel> model() const = 0;
    virtual std::string message_id() const = 0;
    virtual bool is_sub_agent() const = 0;
    // listFolder with depth 10, list_folder_max_results results, no cache; the error is displayable.
    virtual boost::asio::awaitable<std::expected<std::vector<ListItem>, std::string>> list_folder(
        std::string path, std::optional<std::string> exclude_pattern) = 0;
    // The content text of a product URI as the knowledge graph's file system gives it (possibly
    // base64); the error is the "[cfs_read] ..." text.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> read_virtual_file(std::string uri) = 0;
    // The entries of a product-URI folder: (name, is_dir); the error is displayable.
    virtual boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, bool>>, std::string>>
    list_virtual_dir(std::string uri) = 0;
    // fileSearch under one folder; the error is displayable ("unknown error" without a message).
    virtual boost::asio::awaitable<std::expected<std::vector<FileItem>, std::string>> file_search(
        std::string pattern, std::string folder, std::uint64_t max_results) = 0;
};

using FileToolEnvironmentFactory = std::function<std::expected<std::shared_ptr<FileToolEnvironment>, std::string>(
    const framework::tool::ToolContext&)>;

// The path a file tool works on (`ckg::resolve_cfs_path` over the environment's gate and
// resolution); a failure ("[cfs_resolve] ...") as a plain-message error.
boost::asio::awaitable<std::expected<std::string, framework::tool::ToolError>> resolve_cfs_path(
    ApplyPatchEnvironment& env, std::string path);

// The environment of a call, or its failure as a plain-message error.
std::expected<std::shared_ptr<FileToolEnvironment>, framework::tool::ToolError> file_environment_of(
    const FileToolEnvironmentFactory& factory, const framework::tool::ToolContext& context);

// The lines of a text: pieces between line feeds, a carriage return before one dropped, a final
// line feed starting no further line; the empty text has none.
std::size_t count_text_lines(std::string_view text);

}  // namespace corvo::agent_v3::tools
