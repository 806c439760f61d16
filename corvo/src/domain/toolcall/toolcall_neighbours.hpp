#pragma once
// What the tool-call service uses of services that are not built yet: each is the least its
// callers here need, with a stand-in that fails or answers nothing until the real one lands.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/toolcall/toolcall_error.hpp"
#include "framework/tool/toolcall_result.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/web_search/search_service.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace corvo::toolcall {

using framework::tool::FileToolcallDataChange;
using framework::tool::GetDiagnosticsRightResult;
using EditBlock = framework::tool::ReplaceableBlock;

// The text of a file as a tool holds it.
struct FileContentWithReal {
    std::string content;
    std::optional<std::string> real_content;
    // Not stored: the file did not decode in this encoding, and `content` is its lossy reading.
    std::optional<std::string> undecodable_encoding;
    bool operator==(const FileContentWithReal&) const = default;
};
CORVO_JSON_RECORD(FileContentWithReal, (), (content, real_content))
constexpr json::RecordOptions corvo_json_options(const FileContentWithReal*) { return {.null_for_absent = true}; }

// ---- code apply ----

struct FastApplyRequest {
    std::string message_id;
    std::string toolcall_id;
    FileContentWithReal file_content;
    std::string edit;
    std::string instruction;
    std::string file_path;
    std::optional<std::string> code_language;
};

struct StructureApplyRequest {
    std::string message_id;
    std::string toolcall_id;
    FileContentWithReal file_content;
    std::vector<EditBlock> blocks;
    std::string instruction;
};

struct FindBlocksRequest {
    std::string message_id;
    std::string base;
    std::vector<EditBlock> blocks;
    std::string file_path;
    std::string second_text;
};

struct SearchReplaceRequest {
    std::string message_id;
    std::string toolcall_id;
    std::string current_content;
    std::string edit;
    std::string instruction;
};

class ApplyOperations {
public:
    virtual ~ApplyOperations() = default;
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> fast_apply(
        chat::AgentContext context, FastApplyRequest request, model::CustomModel model) = 0;
    // (new file text, old file text)
    virtual boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>>
    search_replace_structure_blocks(chat::AgentContext context, StructureApplyRequest request,
                                    model::CustomModel model, std::uint8_t scene, std::uint8_t agent_type) = 0;
    // The located blocks, or the error texts.
    virtual boost::asio::awaitable<std::expected<std::vector<EditBlock>, std::vector<std::string>>>
    find_replaceable_blocks(chat::AgentContext context, FindBlocksRequest request,
                            model::CustomModel model) = 0;
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> search_replace(
        chat::AgentContext context, SearchReplaceRequest request, model::CustomModel model,
        std::uint8_t scene, std::uint8_t agent_type) = 0;
    // The region of `file` most like `old_block` (texts of lines joined by "\n"), or none when no
    // region is close enough; by default none.
    virtual std::optional<std::string> find_similar_region(std::string_view file, std::string_view old_block,
                                                           std::string_view new_block) const;
};

class UnavailableApplyOperations final : public ApplyOperations {
public:
    boost::asio::awaitable<std::expected<std::string, std::string>> fast_apply(chat::AgentContext,
                                                                               FastApplyRequest,
                                                                               model::CustomModel) override;
    boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>>
    search_replace_structure_blocks(chat::AgentContext, StructureApplyRequest, model::CustomModel,
                                    std::uint8_t, std::uint8_t) override;
    boost::asio::awaitable<std::expected<std::vector<EditBlock>, std::vector<std::string>>> find_replaceable_blocks(
        chat::AgentContext, FindBlocksRequest, model::CustomModel) override;
    boost::asio::awaitable<std::expected<std::string, std::string>> search_replace(chat::AgentContext,
                                                                                   SearchReplaceRequest,
                                                                                   model::CustomModel,
                                                                                   std::uint8_t, std::uint8_t) override;
};

// ---- the memory service's remembered commands ----

// A command a tool call left running in an IDE terminal.
struct BackgroundCommand {
    std::string toolcall_id;
    std::string command_id;  // the IDE's
    std::string command_line;
    std::string cwd;
    std::string preview_url;  // the page the command serves, once a preview was opened for it
};

// The IDE command ids of commands started by tool calls, remembered per chat session.
class CommandMemory {
public:
    virtual ~CommandMemory() = default;
    // Kept under the context's chat session; a context without one keeps nothing.
    virtual void remember(const chat::AgentContext& context, BackgroundCommand command) = 0;
    virtual std::optional<std::string> command_id_of(const chat::AgentContext& context,
                                                     std::string_view toolcall_id) = 0;
    // The page a background command serves; by default not kept.
    virtual void record_preview_url(const chat::AgentContext&, std::string_view /*command_id*/, std::string /*url*/) {}
};

class RememberedCommands final : public CommandMemory {
public:
    void remember(std::string chat_session_id, std::string toolcall_id, std::string command_id);
    void remember(const chat::AgentContext& context, BackgroundCommand command) override;
    // The newest command of the tool call (a call run again keeps its id).
    std::optional<std::string> command_id_of(const chat::AgentContext& context, std::string_view toolcall_id) override;
    // Set on the newest entry of the command under the context's chat session.
    void record_preview_url(const chat::AgentContext& context, std::string_view command_id, std::string url) override;
    std::optional<std::string> preview_url_of(const chat::AgentContext& context, std::string_view command_id);

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<BackgroundCommand>, std::less<>> commands_;
};

// ---- diagnostics ----

struct DiagnosticsLocation {
    std::string uri;
    std::optional<framework::tool::EditorRange> range;
};

class DiagnosticService {
public:
    virtual ~DiagnosticService() = default;
    // (file key, diagnostic) entries; `count` 0 counts as 1.
    virtual boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, GetDiagnosticsRightResult>>, std::string>>
    diagnostics_of_files(chat::AgentContext context, std::vector<DiagnosticsLocation> files,
                         std::uint16_t count) = 0;
};

class UnavailableDiagnosticService final : public DiagnosticService {
public:
    boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, GetDiagnosticsRightResult>>, std::string>>
    diagnostics_of_files(chat::AgentContext, std::vector<DiagnosticsLocation>, std::uint16_t) override;
};

// ---- services the tool-call context only hands on ----

// The todo lists of the chat, which `todo_write` loads and stores.
using todo_list::TodoListService;
using todo_list::UnavailableTodoListService;

// The project memento as the memento service keeps it.
struct ProjectShallowMementoEntity {
    std::string shallow_memento_id;
    std::string user_id;
    std::string workspace_id;
    std::string memento;
    bool operator==(const ProjectShallowMementoEntity&) const = default;
};
CORVO_JSON_RECORD(ProjectShallowMementoEntity, (), (shallow_memento_id, user_id, workspace_id, memento))

// The project memento service as the condensing tool reads it: the length limit of a memento, the
// current memento and its rewrite (errors as their texts). Until the memento store is built,
// nothing can be read or written.
class ShallowMementoService {
public:
    virtual ~ShallowMementoService() = default;
    virtual boost::asio::awaitable<std::uint64_t> memento_length_limit(chat::AgentContext context) = 0;
    virtual boost::asio::awaitable<std::expected<std::optional<ProjectShallowMementoEntity>, std::string>>
    get_project_shallow_memento(chat::AgentContext context);
    virtual boost::asio::awaitable<std::expected<ProjectShallowMementoEntity, std::string>>
    rewrite_project_shallow_memento(chat::AgentContext context, std::string memento);
};
class FixedShallowMementoLimit final : public ShallowMementoService {
public:
    boost::asio::awaitable<std::uint64_t> memento_length_limit(chat::AgentContext) override { co_return 2000; }
};

// The vocabulary of core memories, written as the texts of their values.
enum class CoreMemoryScope { user, project };
BOOST_DESCRIBE_ENUM(CoreMemoryScope, user, project)
enum class CoreMemoryCategory { knowledge, rule, experience, reflection, plan };
BOOST_DESCRIBE_ENUM(CoreMemoryCategory, knowledge, rule, experience, reflection, plan)
enum class CoreMemoryVia { request, discovery };
BOOST_DESCRIBE_ENUM(CoreMemoryVia, request, discovery)

// A memory that passed the tool's checks, as it is handed to the store.
struct NewCoreMemory {
    std::string title;
    std::vector<std::string> keywords;
    std::string content;
    CoreMemoryCategory category = CoreMemoryCategory::knowledge;
    CoreMemoryVia via = CoreMemoryVia::request;
};

struct StoredCoreMemory {
    std::string memento_id;
    std::string title;
    std::string content;
    std::vector<std::string> keywords;
};

// One stored addition: the new memory's id, and the memory evicted to make room, if any.
struct AddedCoreMemory {
    std::string memento_id;
    std::optional<StoredCoreMemory> evicted;
};

// The memory service the core-memory tool uses, per scope; errors are their display texts. Until
// the core memory store is built, every operation fails.
class CoreMemoryToolService {
public:
    virtual ~CoreMemoryToolService() = default;
    // One entry per memory handed over, in order; an empty entry when that one was not stored.
    virtual boost::asio::awaitable<std::expected<std::vector<std::optional<AddedCoreMemory>>, std::string>>
    add_core_memories(chat::AgentContext context, CoreMemoryScope scope, std::string plan_item_id,
                      std::vector<NewCoreMemory> memories);
    virtual boost::asio::awaitable<std::expected<void, std::string>> update_core_memory(
        chat::AgentContext context, CoreMemoryScope scope, std::string plan_item_id, std::string memento_id,
        NewCoreMemory memory);
    virtual boost::asio::awaitable<std::expected<void, std::string>> delete_core_memory(
        chat::AgentContext context, CoreMemoryScope scope, std::string plan_item_id, std::string memento_id);
    virtual boost::asio::awaitable<std::expected<std::optional<StoredCoreMemory>, std::string>> get_core_memory(
        chat::AgentContext context, CoreMemoryScope scope, std::string memento_id);
    virtual boost::asio::awaitable<std::expected<CoreMemoryScope, std::string>> get_core_memory_scope_by_id(
        std::string memento_id);
};
class UnavailableCoreMemoryToolService final : public CoreMemoryToolService {};

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::FileContentWithReal);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ProjectShallowMementoEntity);
