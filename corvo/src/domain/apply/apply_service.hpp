/*
 * Declares the interface through which edits reach a file's text, with the JSON types of the two
 * operations that bring their own custom model. Each operation is a coroutine returning
 * std::expected, so failures come back as values: an ApplyError, or for block location a list of
 * reasons. The outcome is either new content, which the caller must write itself, or blocks
 * located in the given text. The chat and API requests look up their custom model by name before
 * they join the same paths as the other operations.
 */
#pragma once
// Applying a model's edit to a file: fast apply of an editing plan, and repair of
// SEARCH/REPLACE blocks that do not match the file.

#include "domain/apply/apply_error.hpp"
#include "domain/apply/apply_records.hpp"
#include "domain/apply/replaceable_block.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::apply {

struct ChatFastApplyRequest {
    std::string user_input;
    std::string editing_plan;
    // An absent value is handled as an empty file.
    std::optional<std::string> code_before;
    std::optional<std::string> language;
    std::string file_path;
    // Becomes the edit_instruction of the fast apply; absent means an empty instruction.
    std::optional<std::string> editing_logic;
    // A new id is generated when this is absent, so the model call still has a message id.
    std::optional<std::string> user_message_id;
    // The config_name and is_preset members drive the model lookup; the rest of the object matters
    // only when that lookup finds nothing.
    model::CustomModel custom_model;
};
CORVO_JSON_RECORD(ChatFastApplyRequest, (),
                  (user_input, editing_plan, code_before, language, file_path, editing_logic, user_message_id,
                   custom_model))

struct ChatFastApplyResponse {
    std::int32_t code = 0;
    std::string status;
    // On success this holds the complete new file content, not a status text.
    std::string message;
    std::string stop_reason;
    std::string reason;
    std::string model;
    std::string error;
    std::uint32_t prompt_completion_id = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t total_tokens = 0;
    bool show_message_from_server = false;
    // Stays absent when the request ran without a trace id, and is then written as null.
    std::optional<std::map<std::string, std::uint64_t>> timing_events;
};
CORVO_JSON_RECORD(ChatFastApplyResponse, (),
                  (code, status, message, stop_reason, reason, model, error, prompt_completion_id, completion_tokens,
                   prompt_tokens, total_tokens, show_message_from_server, timing_events))
constexpr json::RecordOptions corvo_json_options(const ChatFastApplyResponse*) { return {.null_for_absent = true}; }

struct FixSearchReplaceApiRequest {
    std::string user_message_id;
    std::string file_path;
    std::string code_before;
    EditBlockPairs edit_blocks;
    std::string edit_instruction;
    model::CustomModel custom_model;
    std::optional<std::string> code_before_real;
    std::optional<std::string> language;
};
CORVO_JSON_RECORD(FixSearchReplaceApiRequest, (),
                  (user_message_id, file_path, code_before, edit_blocks, edit_instruction, custom_model,
                   code_before_real, language))

struct FixSearchReplaceApiResponse {
    // 0 when the repaired blocks were located, 1 when they were not; a failed repair gives an
    // ApplyError and no response at all.
    std::int32_t code = 0;
    std::string message;
    // With code 0 these are the located blocks, with code 1 the model's repaired blocks that could
    // not be located.
    std::vector<ReplaceableBlock> edit_blocks;
    std::string error;
};
CORVO_JSON_RECORD(FixSearchReplaceApiResponse, (), (code, message, edit_blocks, error))

// The model-call function used when the custom model names none.
inline constexpr model::RawChatFunction raw_chat_function_builder = model::RawChatFunction::builder;

// The new content of a file and the content it was computed from.
using AppliedContent = std::pair<std::string, std::string>;
// Blocks located in a file, or the reasons why some were not.
using LocatedBlocks = std::expected<std::vector<SearchReplaceFixResponseItem>, std::vector<std::string>>;

// Contexts, requests and models are taken by value, so a coroutine owns them across its
// suspensions and the caller's objects may go away meanwhile.
class ApplyService {
public:
    virtual ~ApplyService() = default;
    // The source_type is only written into the stored record; it does not change how the edit is
    // computed.
    virtual boost::asio::awaitable<std::expected<FastApplyOutput, ApplyError>> fast_apply(
        chat::AgentContext context, FastApplyRequest request, model::CustomModel model,
        FastApplySourceType source_type, model::RawChatFunction selection) = 0;
    virtual boost::asio::awaitable<std::expected<AppliedContent, ApplyError>> search_replace_structure_blocks(
        chat::AgentContext context, SearchReplaceStructureBlocksRequest request, model::CustomModel model,
        model::RawChatFunction selection, std::optional<agent_v3::AgentType> agent_type) = 0;
    // Fails with one text per reason instead of an ApplyError, so a caller can show or join them
    // as it needs.
    virtual boost::asio::awaitable<LocatedBlocks> find_replaceable_blocks(chat::AgentContext context,
                                                                          FindReplaceableBlocksRequest request,
                                                                          model::CustomModel model,
                                                                          model::RawChatFunction selection) = 0;
    virtual boost::asio::awaitable<std::expected<AppliedContent, ApplyError>> search_replace(
        chat::AgentContext context, SearchReplaceRequest request, model::CustomModel model,
        model::RawChatFunction selection, std::optional<agent_v3::AgentType> agent_type) = 0;
    virtual boost::asio::awaitable<std::expected<ChatFastApplyResponse, ApplyError>> chat_request_fast_apply(
        chat::AgentContext context, ChatFastApplyRequest request) = 0;
    virtual boost::asio::awaitable<std::expected<FixSearchReplaceApiResponse, ApplyError>>
    fix_search_replace_blocks_api(chat::AgentContext context, FixSearchReplaceApiRequest request,
                                  model::RawChatFunction function) = 0;
};

}  // namespace corvo::apply

CORVO_JSON_RECORD_EXTERN(corvo::apply::ChatFastApplyRequest);
CORVO_JSON_RECORD_EXTERN(corvo::apply::ChatFastApplyResponse);
CORVO_JSON_RECORD_EXTERN(corvo::apply::FixSearchReplaceApiRequest);
CORVO_JSON_RECORD_EXTERN(corvo::apply::FixSearchReplaceApiResponse);
