/*
 * Carries out the edits and diff previews of single files. An editing call decodes its params,
 * resolves and locks the path, reads the file, refuses one that did not decode, has the context
 * work out the new text, records a snapshot and then writes through the current environment. A
 * preview takes the path as given, reads without a lock and returns the change without writing it.
 * Both kinds end in the same JSON result, which is later turned into text for the model, while the
 * edit tools also strip the file texts from what is stored.
 */
#include "domain/toolcall/tools/file_edit_tools.hpp"

#include "domain/ckg/ckg_client.hpp"
#include "domain/memory/chat_memory/chat_memory_gates.hpp"
#include "domain/ide_command/file_read.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/apply_file_change.hpp"
#include "domain/toolcall/tools/base_util.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/file_change_lock.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"
#include "domain/ide_command/tool_command.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/user_configuration/configuration_service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;
using framework::tool::FileAction;
using framework::tool::FileToolcallData;

// The environment in use until another is set. It holds no state, so one instance can serve calls
// that run at once.
class IdeFileEditEnvironment final : public FileEditEnvironment {
public:
    // A product URI resolved by the knowledge graph service while the virtual-path gate is open.
    boost::asio::awaitable<std::expected<std::string, std::string>> resolve_cfs_path(chat::AgentContext context,
                                                                                    std::string path) override {
        const bool gate = co_await memory::is_virtual_path_enabled(context);
        // The lambda refers to the coroutine's own `context`, which stays alive in its frame until
        // the awaited resolution is done.
        co_return co_await ckg::resolve_cfs_path(std::move(path), gate, [&context](std::string uri) {
            return ckg::cfs_resolve(context, std::move(uri));
        });
    }
    boost::asio::awaitable<std::expected<FileContentWithReal, ide_command::IdeCommandError>> read_file_text(
        chat::AgentContext context, std::string path) override {
        auto r = co_await ide_command::read_file_text(context, std::move(path));
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return FileContentWithReal{std::move(r->data.content), std::move(r->data.disk_content),
                                      std::move(r->data.undecodable_encoding)};
    }
    boost::asio::awaitable<std::expected<FileToolcallDataChange, ToolcallError>> collect_edit_file_linter_errors(
        ToolcallContext context, FileToolcallDataChange change) override {
        // The IDE call is looked at only for its error; what goes back on success is the local
        // `change`.
        auto applied = co_await apply_file_change_via_ide(context, change);
        if (!applied) co_return std::unexpected(std::move(applied.error()));
        co_return change;
    }
};

// Guards the slot below, which tools read and set_file_edit_environment replaces.
std::mutex environment_mutex;
std::shared_ptr<FileEditEnvironment>& environment_slot() {
    static std::shared_ptr<FileEditEnvironment> slot = std::make_shared<IdeFileEditEnvironment>();
    return slot;
}

// Hands out a copy of the shared pointer, so a caller keeps its environment alive across a
// co_await even when the slot is replaced meanwhile. The mutex is let go on return and so is not
// held while a coroutine is suspended.
std::shared_ptr<FileEditEnvironment> environment() {
    std::lock_guard lock(environment_mutex);
    return environment_slot();
}

// Wraps an apply error in advice to read the file again. The tool named differs by caller: "Read"
// for the update tool, "View" for fast apply and the previews.
std::string outdated(const std::string& error, const std::string& path, std::string_view tool) {
    return error + ", Your version of the file(`" + path + "`) may be outdated. Please use the '" + std::string(tool) +
           "' tool to retrieve the latest file content.";
}

// The steps every body shares: the path (resolved for the writing tools) and the file as read; a
// writing tool holds the file's change lock from the read on.
struct ReadFile {
    std::string path;
    // Set only when resolving changed the path. It then becomes the change's display path, while
    // reads and writes use `path`.
    std::optional<std::string> given_path;
    FileContentWithReal content;
    // Empty for a read-only call. The lock lives as long as this record, so a writing tool must
    // keep its ReadFile until the write has finished.
    std::optional<FileChangeLock> changing;
};

// Resolves, locks and reads in that order. Without `writing` the first two steps are skipped and
// the path is read as given.
boost::asio::awaitable<std::expected<ReadFile, ToolcallError>> read_target(ToolcallContext context,
                                                                          std::string path, bool writing) {
    // One environment serves both the resolution and the read, even if the slot changes in
    // between.
    auto env = environment();
    ReadFile out;
    out.path = path;
    if (writing) {
        auto resolved = co_await env->resolve_cfs_path(context.request_context(), path);
        if (!resolved) co_return std::unexpected(ToolcallError::invalid_params(std::move(resolved.error())));
        if (*resolved != path) out.given_path = path;
        out.path = std::move(*resolved);
        // The key comes from the resolved path, so a virtual path and the path it resolves to wait
        // for the same lock. It has to be taken before the read below: with a later lock, two
        // calls could both start from the same old text. An early return on a failed read destroys
        // `out` and frees the lock.
        out.changing.emplace(co_await FileChangeLock::hold(ide_command::local_path_of(context.request_context(), out.path)));
    }
    auto read = co_await env->read_file_text(context.request_context(), out.path);
    if (!read) co_return std::unexpected(ide_failure_to_tool_error(read.error(), "Read file " + out.path + " failed"));
    out.content = std::move(*read);
    co_return out;
}

// Only a change written from the whole of the file's text is refused (see undecodable_change_text).
std::expected<ReadFile, ToolcallError> changeable(std::expected<ReadFile, ToolcallError> file) {
    // An earlier error passes through unchanged. A refusal drops the file record and, with it, the
    // change lock.
    if (!file) return file;
    if (auto refused = undecodable_change_error(file->content, file->path)) return std::unexpected(std::move(*refused));
    return file;
}

// The old text is a parameter and not taken from `file`, because callers differ: the update tool
// uses the one returned by the apply step, the others the text as read.
FileToolcallDataChange change_of(const ReadFile& file, std::string old_content, std::string new_content) {
    FileToolcallDataChange c;
    c.file_path = file.path;
    c.display_path = file.given_path;
    c.file_action = FileAction::modified;
    c.old_content = std::move(old_content);
    c.new_content = std::move(new_content);
    return c;
}

// Records the change in the snapshots, writes it and collects its linter errors; a failed write
// rolls the snapshot entry back.
boost::asio::awaitable<std::expected<FileToolcallDataChange, ToolcallError>> write_change(ToolcallContext context,
                                                                                         FileToolcallDataChange change) {
    // The snapshot gets a copy, since the change itself is still needed for the write below.
    std::vector<FileToolcallDataChange> changes{change};
    // Recorded before the write, so that there is an entry to roll back if the write fails. When
    // recording fails, the file is not touched.
    auto recorded = co_await context.update_snapshot(context.toolcall_id(), std::move(changes));
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    // Takes the environment from the slot again, so this may be a newer one than the file was read
    // with.
    auto written = co_await environment()->collect_edit_file_linter_errors(context, std::move(change));
    if (!written) {
        // Uses the same toolcall id the entry was recorded under. The caller gets the error of the
        // write.
        co_await context.rollback_snapshot_v2(context.toolcall_id());
        co_return std::unexpected(std::move(written.error()));
    }
    co_return std::move(*written);
}

// Applies the blocks in order, each to the outcome of the one before, and replaces only the first
// match. With "a b a" and a block turning "a" into "x", the result is "x b a"; a second block like
// it would give "x b x".
std::string apply_blocks(std::string text, const std::vector<EditBlock>& blocks) {
    for (const auto& b : blocks) {
        // An empty old_str makes new_str the whole text and discards what earlier blocks did. This
        // case must come before the search, as find() matches an empty string at position 0 and
        // would only insert at the front.
        if (b.old_str.empty()) {
            text = b.new_str;
            continue;
        }
        auto at = text.find(b.old_str);
        // A block without a match is skipped and leaves the text as it is.
        if (at != std::string::npos) text.replace(at, b.old_str.size(), b.new_str);
    }
    return text;
}

// Shared body of the two preview tools. It takes no lock, records no snapshot and writes nothing;
// the undecodable check is not applied either, as no bytes of the file are replaced here.
boost::asio::awaitable<std::expected<bj::value, ToolcallError>> show(SharedToolcallContext context, std::string path,
                                                                    std::vector<EditBlock> blocks,
                                                                    std::string instruction, bool single) {
    auto file = co_await read_target(*context, path, false);
    if (!file) co_return std::unexpected(std::move(file.error()));
    // The context may answer with blocks other than those passed in, so the ones in `found` are
    // applied below and the originals are given away.
    auto found = co_await context->find_replaceable_blocks(file->path, file->content, std::move(blocks),
                                                           std::move(instruction));
    if (!found)
        co_return std::unexpected(
            ToolcallError::of(ToolcallError::Kind::ApplyFileError, outdated(found.error().display(), path, "View")));
    // The old side of the diff prefers real_content when the read supplied it, while the blocks
    // are applied to `content`, the text they were matched against.
    std::string base = file->content.real_content ? *file->content.real_content : file->content.content;
    auto change = change_of(*file, std::move(base), apply_blocks(file->content.content, *found));
    // The single-block tool returns neither a can_show_diff flag nor a change time, so the context
    // is not asked.
    if (single) co_return file_change_result(std::move(change), std::nullopt, false);
    bool can_show = co_await context->can_show_diff_for_path(file->path);
    co_return file_change_result(std::move(change), can_show, true);
}

}  // namespace

bj::value file_change_result(FileToolcallDataChange change, std::optional<bool> can_show_diff, bool with_time) {
    FileToolcallData data;
    data.changes.push_back(std::move(change));
    data.can_show_diff = can_show_diff;
    // Whole seconds since the Unix epoch.
    if (with_time)
        data.change_time = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // The change data is nested as JSON in the tool result. file_changes_text and
    // result_without_file_texts decode the same FileToolcallData from it, so the three have to
    // stay in step.
    return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data)));
}

namespace {

constexpr std::string_view diff_preview_text =
    "Diff generated successfully and displayed as a preview; the actual file remains unchanged. If the user accepts, "
    "the above diff will be applied to the file; if you\u2019re unsure whether acceptance occurred, you can use other "
    "available tools to check the latest file content.";

}  // namespace

std::string file_changes_text(const ToolcallResult& result) {
    if (result.status != ToolcallStatus::success) return std::string();
    auto data = json::from_value<FileToolcallData>(result.data);
    // Data that does not decode is rendered as an empty set of changes instead of raising an
    // error.
    return render_file_changes_note(data ? *data : FileToolcallData());
}

// Empties only the old and new texts; the other fields of each change and the result's status
// stay. Data that does not decode is replaced by an empty record. The diff for the model needs
// these texts, so file_changes_text has to work on a result that has not been through here.
bj::value result_without_file_texts(ToolcallResult result) {
    auto data = json::from_value<FileToolcallData>(result.data);
    FileToolcallData kept = data ? std::move(*data) : FileToolcallData();
    for (auto& c : kept.changes) {
        c.old_content.clear();
        c.new_content.clear();
    }
    result.data = json::encode(kept);
    return toolcall_result_json(result);
}


std::string undecodable_change_text(std::string_view path, std::string_view encoding) {
    // An encoding given as an empty string is reported as utf-8.
    return fmt::format("{} is not {} text (a binary file, or one in another encoding): a change written from its "
                       "reading would replace the bytes that do not decode, so the file was left as it is",
                       path, encoding.empty() ? std::string_view("utf-8") : encoding);
}

std::optional<ToolcallError> undecodable_change_error(const FileContentWithReal& content, std::string_view path) {
    // Having a value is what marks the file as undecodable, even when the encoding name in it is
    // empty.
    if (!content.undecodable_encoding) return std::nullopt;
    return ToolcallError::of(ToolcallError::Kind::ApplyFileError,
                             undecodable_change_text(path, *content.undecodable_encoding));
}

std::shared_ptr<FileEditEnvironment> ide_file_edit_environment() { return std::make_shared<IdeFileEditEnvironment>(); }

std::shared_ptr<FileEditEnvironment> file_edit_environment() { return environment(); }

// Null puts the IDE environment back, so the slot never holds a null pointer. A call already
// reading keeps its old environment, but its later write takes the new one.
void set_file_edit_environment(std::shared_ptr<FileEditEnvironment> env) {
    std::lock_guard lock(environment_mutex);
    environment_slot() = env ? std::move(env) : ide_file_edit_environment();
}

// Maps agent types to scenes by number. Types without a case, such as 5, 20 or 28, fall to scene
// 2, so a new agent type needs its own case if it is to run under another scene.
std::uint8_t apply_scene_of(std::uint8_t agent_type) {
    switch (agent_type) {
        case 3: return 1;                                  // chat
        case 4: return 4;                                  // inline_chat
        case 6: case 7: case 8: case 9: case 10: return 5;  // ui builders
        case 11: case 12: return 6;                        // vond_coder, search
        case 13: case 14: case 16: return 10;              // builder_v3, builder_with_mcp_v3, custom_v3
        case 15: return 8;                                 // chat_v3
        case 17: case 18: case 19: case 21: case 22: return 7;  // vond builders
        case 23: case 24: case 25: case 26: return 13;     // refactor
        case 27: return 12;                                // code_reviewer
        case 29: return 14;                                // code_review_summary
        default: return 2;                                 // builder
    }
}

// Replaces one block of text in a file and writes the outcome. `file` stays alive to the end of
// the coroutine, which keeps the change lock held through the apply step, the snapshot and the
// write.
boost::asio::awaitable<std::expected<bj::value, ToolcallError>> EditFileUpdateFcTool::call(SharedToolcallContext context,
                                                                                           std::string run_argument,
                                                                                           bj::value params) {
    auto p = deserialize_tool_params<EditFileUpdateFcParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    auto file = changeable(co_await read_target(*context, p->file_path, true));
    if (!file) co_return std::unexpected(std::move(file.error()));
    std::vector<EditBlock> blocks{EditBlock{p->old_str, p->new_str}};
    // The answer is a pair with the new text first and the old text second, which is why change_of
    // below receives `second` before `first`.
    auto applied = co_await context->apply_structure_blocks(file->path, file->content, std::move(blocks),
                                                            std::move(run_argument), apply_scene_of(context->agent_type()));
    if (!applied)
        co_return std::unexpected(ToolcallError::of(ToolcallError::Kind::ApplyFileError,
                                                    outdated(applied.error().display(), file->path, "Read")));
    auto written = co_await write_change(*context, change_of(*file, std::move(applied->second), std::move(applied->first)));
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Asked only after the write has succeeded; the answer affects the result's flag and not the
    // file.
    bool can_show = co_await context->can_show_diff_for_path(file->path);
    co_return file_change_result(std::move(*written), can_show, true);
}

// Follows the same steps as the update tool, but the params carry a content text from which
// fast_apply_content derives the whole new file text.
boost::asio::awaitable<std::expected<bj::value, ToolcallError>> EditFileFastApplyTool::call(
    SharedToolcallContext context, std::string run_argument, bj::value params) {
    auto p = deserialize_tool_params<EditFileFastApplyParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    auto file = changeable(co_await read_target(*context, p->file_path, true));
    if (!file) co_return std::unexpected(std::move(file.error()));
    // The model's own instruction wins; the run argument stands in when it is empty.
    std::string instruction = p->instruction.empty() ? std::move(run_argument) : std::move(p->instruction);
    auto applied = co_await context->fast_apply_content(file->path, file->content, std::move(p->content),
                                                        std::move(instruction), std::move(p->code_language));
    if (!applied)
        co_return std::unexpected(ToolcallError::of(ToolcallError::Kind::ApplyFileError,
                                                    outdated(applied.error().display(), file->path, "View")));
    // This apply step returns only the new text, so the old side is taken from the read, with
    // real_content preferred.
    std::string base = file->content.real_content ? *file->content.real_content : file->content.content;
    auto change = change_of(*file, std::move(base), std::move(*applied));
    // Set before the write, so the snapshot entry carries the name as well.
    change.apply_model_name = "fast_apply";
    auto written = co_await write_change(*context, std::move(change));
    if (!written) co_return std::unexpected(std::move(written.error()));
    bool can_show = co_await context->can_show_diff_for_path(file->path);
    co_return file_change_result(std::move(*written), can_show, true);
}

// Previews several blocks as one change. They are passed on in the order given, which matters
// because apply_blocks runs each on the outcome of the one before.
boost::asio::awaitable<std::expected<bj::value, ToolcallError>> ShowDiffTool::call(SharedToolcallContext context,
                                                                                   std::string, bj::value params) {
    auto p = deserialize_tool_params<ShowDiffParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    std::vector<EditBlock> blocks;
    for (auto& b : p->replace_blocks) blocks.push_back(EditBlock{std::move(b.old_str), std::move(b.new_str)});
    std::string instruction = p->instruction.value_or(std::string());
    co_return co_await show(std::move(context), std::move(p->file_path), std::move(blocks), std::move(instruction), false);
}

// Previews exactly one block; the final `true` selects the result without flag and time.
boost::asio::awaitable<std::expected<bj::value, ToolcallError>> ShowDiffFcTool::call(SharedToolcallContext context,
                                                                                     std::string, bj::value params) {
    auto p = deserialize_tool_params<ShowDiffFcParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    std::vector<EditBlock> blocks{EditBlock{std::move(p->old_str), std::move(p->new_str)}};
    std::string instruction = p->instruction.value_or(std::string());
    co_return co_await show(std::move(context), std::move(p->file_path), std::move(blocks), std::move(instruction), true);
}


boost::asio::awaitable<bj::value> EditFileUpdateFcTool::result_json(ToolcallResult result) {
    co_return result_without_file_texts(std::move(result));
}

// Starts from an empty record and copies over the path alone, so old_str and new_str are left out
// by default. Params that do not decode give a record with default values and no error.
boost::asio::awaitable<bj::value> EditFileUpdateFcTool::params_json(bj::value params) {
    EditFileUpdateFcParams kept;
    if (auto p = deserialize_tool_params<EditFileUpdateFcParams>(params)) kept.file_path = std::move(p->file_path);
    co_return json::encode(kept);
}

boost::asio::awaitable<std::string> EditFileUpdateFcTool::format_result(SharedToolcallContext, bj::value,
                                                                        ToolcallResult result) {
    co_return file_changes_text(result);
}

boost::asio::awaitable<bj::value> EditFileFastApplyTool::result_json(ToolcallResult result) {
    co_return result_without_file_texts(std::move(result));
}

// Keeps the code language besides the path; the content and the instruction are left out.
boost::asio::awaitable<bj::value> EditFileFastApplyTool::params_json(bj::value params) {
    EditFileFastApplyParams kept;
    if (auto p = deserialize_tool_params<EditFileFastApplyParams>(params)) {
        kept.file_path = std::move(p->file_path);
        kept.code_language = std::move(p->code_language);
    }
    co_return json::encode(kept);
}

boost::asio::awaitable<std::string> EditFileFastApplyTool::format_result(SharedToolcallContext, bj::value,
                                                                         ToolcallResult result) {
    co_return file_changes_text(result);
}

// Gives the model a fixed notice instead of the diff, telling it that the file is unchanged. A
// call that did not succeed gives an empty text.
boost::asio::awaitable<std::string> ShowDiffTool::format_result(SharedToolcallContext, bj::value, ToolcallResult result) {
    co_return std::string(result.status == ToolcallStatus::success ? diff_preview_text : "");
}

boost::asio::awaitable<std::string> ShowDiffFcTool::format_result(SharedToolcallContext, bj::value,
                                                                  ToolcallResult result) {
    co_return std::string(result.status == ToolcallStatus::success ? diff_preview_text : "");
}

}  // namespace corvo::toolcall
