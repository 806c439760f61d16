// The file, document and rules commands of the bridge, through the tool-command wrapper.
#include "domain/ide_command/typed_commands.hpp"

#include "domain/ide_command/typed_tool_call.hpp"

#include "corvo/base/parallel.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

namespace corvo::ide_command {

namespace bj = boost::json;

boost::asio::awaitable<std::expected<ToolCommandResponse<std::vector<ListItem>>, IdeCommandError>>
invoke_list_folder_command(chat::AgentContext context, std::string path, std::uint64_t max_depth,
                           std::uint64_t max_results, bool use_cache, std::optional<std::string> exclude_pattern) {
    ListFolderParams params{std::move(path), std::move(exclude_pattern), max_depth, max_results, use_cache};
    std::string command(cmd_list_folder);
    boost::json::value args = json::encode(params);
    co_return co_await invoke_tool_command<std::vector<ListItem>>(std::move(context), std::move(command), std::move(args));
}

ToolCommandResult<std::vector<ViewFileV2Result>> batch_read_files_command(chat::AgentContext context,
                                                                          std::vector<std::string> paths) {
    std::vector<ViewFileParam> params;
    params.reserve(paths.size());
    for (auto& path : paths) params.push_back(ViewFileParam{std::move(path)});
    return tool_call<std::vector<ViewFileV2Result>>(std::move(context), std::string(cmd_batch_read_files),
                                                    json::encode(params), tool_command_timeout_ms);
}

namespace {

using FileEntry = std::expected<std::optional<std::string>, std::string>;

// A missing file is no error: it gives nothing.
FileEntry entry_of(std::expected<std::string, IdeCommandError> read) {
    if (read) return std::optional<std::string>(std::move(*read));
    const auto& e = read.error();
    if (e.kind == IdeCommandError::Kind::PathNotFoundError) return std::optional<std::string>();
    if (e.kind == IdeCommandError::Kind::Unknown && e.code == -1) return std::unexpected(e.message);
    return std::unexpected("[read_file_as_string] read file error: " + e.display());
}

boost::asio::awaitable<FileEntry> single_read_entry(chat::AgentContext context, std::string path) {
    auto one = co_await invoke_read_file_command(std::move(context), std::move(path));
    if (one) co_return entry_of(std::move(one->data));
    co_return entry_of(std::unexpected(std::move(one.error())));
}

}  // namespace

boost::asio::awaitable<std::vector<FileEntry>> batch_invoke_view_file_command(chat::AgentContext context,
                                                                             std::vector<std::string> paths,
                                                                             std::size_t max_concurrency) {
    std::vector<FileEntry> out;
    out.reserve(paths.size());
    auto batch = co_await batch_read_files_command(context, paths);
    if (batch && batch->size() == paths.size()) {
        // The files the editors do not hold are read from disk, all at once.
        out.resize(paths.size());
        std::vector<LocalFile> disk;
        std::vector<std::size_t> disk_at;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto& record = (*batch)[i];
            if (!record.exist) continue;
            if (record.from_editor) {
                out[i] = std::optional<std::string>(std::move(record.content));
                continue;
            }
            disk.push_back(LocalFile{local_path_of(context, paths[i]), std::move(record.encoding)});
            disk_at.push_back(i);
        }
        auto read = co_await read_files_as_strings(std::move(disk));
        for (std::size_t k = 0; k < read.size(); ++k) out[disk_at[k]] = entry_of(std::move(read[k]));
        co_return out;
    }
    if (!batch) CORVO_LOG_WARN("[batch_invoke_view_file_command] failed {}, will failback to legacy", batch.error().debug());
    else CORVO_LOG_WARN("[batch_invoke_view_file_command] result len not match, will failback to legacy");
    // Each file through the single read, `max_concurrency` of them at a time.
    namespace asio = boost::asio;
    auto strand = base::group_strand(co_await asio::this_coro::executor);
    using Op = decltype(asio::co_spawn(strand, single_read_entry(context, std::string()), asio::deferred));
    const std::size_t width = std::max<std::size_t>(max_concurrency, 1);
    for (std::size_t first = 0; first < paths.size(); first += width) {
        std::vector<Op> ops;
        for (std::size_t i = first; i < std::min(paths.size(), first + width); ++i)
            ops.push_back(asio::co_spawn(strand, single_read_entry(context, std::move(paths[i])), asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        auto [order, errors, entries] =
            co_await base::await_on(strand, group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
        (void)order;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (errors[i]) std::rethrow_exception(errors[i]);
            out.push_back(std::move(entries[i]));
        }
    }
    co_return out;
}

ToolCommandResult<FileDiffResult> file_diff_count_command(chat::AgentContext context,
                                                          FileDiffParams params) {
    return tool_call<FileDiffResult>(std::move(context), std::string(cmd_file_diff_count), json::encode(params), tool_command_timeout_ms);
}

namespace {

struct FilePathSensitiveSlot {
    std::mutex mutex;
    std::optional<ToolCommandResponse<FilePathSensitive>> reply;
};

FilePathSensitiveSlot& file_path_sensitive_slot() {
    static FilePathSensitiveSlot slot;
    return slot;
}

}  // namespace

ToolCommandResult<ToolCommandResponse<FilePathSensitive>> invoke_file_path_sensitive_command(chat::AgentContext context) {
    auto& slot = file_path_sensitive_slot();
    {
        std::lock_guard lock(slot.mutex);
        if (slot.reply) co_return *slot.reply;
    }
    std::string command(cmd_file_path_sensitive);
    bj::value args = bj::object{};
    auto reply = co_await invoke_tool_command<FilePathSensitive>(std::move(context), std::move(command), std::move(args));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    {
        std::lock_guard lock(slot.mutex);
        if (!slot.reply) slot.reply = *reply;
    }
    co_return std::move(*reply);
}

namespace {

std::string optional_debug(const std::optional<std::string>& text) {
    return text ? "Some(" + json::debug_quoted(*text) + ")" : std::string("None");
}

std::string optional_debug(const std::optional<std::vector<std::string>>& texts) {
    if (!texts) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < texts->size(); ++i) out += (i ? ", " : "") + json::debug_quoted((*texts)[i]);
    return out + "])";
}

}  // namespace

ToolCommandResult<GetRulesDetailsResponse> invoke_get_rules_details_command(chat::AgentContext context,
                                                                            GetRulesDetailsParams params) {
    CORVO_LOG_INFO("[invoke_get_rules_details_command] Calling command with scope='{}', file_paths={}, target_file_path={}, "
                   "target_file_paths={}",
                   params.scope, optional_debug(params.file_paths), optional_debug(params.target_file_path),
                   optional_debug(params.target_file_paths));
    auto reply = co_await invoke_tool_command<GetRulesDetailsResponse>(std::move(context), std::string(cmd_get_rules_details),
                                                                       json::encode(params));
    if (!reply) {
        CORVO_LOG_ERROR("[invoke_get_rules_details_command] Call failed with error: {}", reply.error().debug());
        co_return std::unexpected(std::move(reply.error()));
    }
    CORVO_LOG_INFO("[invoke_get_rules_details_command] Success: got {} rules, is_complete={}", reply->data.rules.size(),
                   reply->data.is_complete);
    co_return std::move(reply->data);
}

}  // namespace corvo::ide_command
