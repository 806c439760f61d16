/*
 * Declares the enums and plain records that chat messages are built from, each record followed by
 * its member list and, where needed, by options for absent or flattened members. The smart
 * selection mode has a hand-written Codec, because its texts are not all its enumerator names. The
 * extern lines at the end pair with the instantiations in chat_message_records_codec.cpp.
 */
#pragma once
// Records that chat messages and plan-item messages carry to the IDE: tool calls, confirmation
// state, token usage, docset references and the smart model selection.

#include "corvo/base/json_codec.hpp"
#include "domain/records/run_policy/run_mode_info.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::chat {

enum class ShallowMementoType {
    none,
    enabled,
    vond_enabled,
    dev_enabled,
    no_shallow_memento_chat,
    no_project_open,
    v1_no_shallow_memento_chat,
    disabled_by_user,
    disabled_by_remote,
    db_get_config_error,
    model_do_not_support,
};
// Boost.Describe knows only the enumerators repeated here, so a new one must be added to both
// lists to have a name.
BOOST_DESCRIBE_ENUM(ShallowMementoType, none, enabled, vond_enabled, dev_enabled, no_shallow_memento_chat,
                    no_project_open, v1_no_shallow_memento_chat, disabled_by_user, disabled_by_remote,
                    db_get_config_error, model_do_not_support)

// The highest agent process version a session supports: v2 for the 2.x versions, v3 for 3.x.
// Its stored text is its JSON form.
enum class AgentProcessSupport { v2, v3 };
// parse_agent_process_support reads a session row through this enum's JSON form, so renaming an
// enumerator would make rows already stored fall back to v2.
BOOST_DESCRIBE_ENUM(AgentProcessSupport, v2, v3)

enum class ChatMessageType { general, chat, task };
// parse_chat_message_type compares stored texts with these names, so a rename changes which texts
// can be read.
BOOST_DESCRIBE_ENUM(ChatMessageType, general, chat, task)

enum class ChatMessageRole { user, assistant, system };
// parse_chat_message_role spells these texts out by itself, so a new role has to be added there as
// well.
BOOST_DESCRIBE_ENUM(ChatMessageRole, user, assistant, system)

// Written "manual", "auto" and "max".
enum class ModelSmartSelectionMode { manual, automatic, max };
// The Codec below uses these texts in both directions, which keeps reading and writing in
// agreement.
std::string_view smart_selection_mode_text(ModelSmartSelectionMode mode);

// `mode` starts as manual in code, but no option makes it defaulted, so it is required when the
// record is read.
struct ModelSmartSelectionMeta {
    std::string config_name;
    ModelSmartSelectionMode mode = ModelSmartSelectionMode::manual;
};
CORVO_JSON_RECORD(ModelSmartSelectionMeta, (), (config_name, mode))

struct EnterpriseDocReference {
    std::string document_id;
    std::string team_document_id;
};
CORVO_JSON_RECORD(EnterpriseDocReference, (), (document_id, team_document_id))

// `enterprise` is left out when absent.
struct ExternalDocumentReferenceItem {
    std::string type;
    std::string title;
    std::string link;
    std::string favicon;
    std::string snippet;
    std::optional<EnterpriseDocReference> enterprise;
};
CORVO_JSON_RECORD(ExternalDocumentReferenceItem, (), (type, title, link, favicon, snippet, enterprise))

struct DocsetReferenceData {
    std::vector<ExternalDocumentReferenceItem> documents;
};
CORVO_JSON_RECORD(DocsetReferenceData, (), (documents))

struct ChatTurnTokenUsage {
    // Every member is optional so that a count that was not reported stays distinct from a
    // reported 0; the first is written as null, the second as 0.
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::optional<std::uint32_t> last_turn_total_tokens;
    // Signed, unlike the other counts here, so it can hold a negative number.
    std::optional<std::int32_t> max_tokens;
    std::optional<std::uint32_t> completion_tokens;
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> reasoning_tokens;
    std::optional<std::uint32_t> total_tokens;
    std::optional<std::uint32_t> cache_creation_input_tokens;
    std::optional<std::uint32_t> cache_read_input_tokens;
    std::optional<std::uint32_t> prompt_tokens_total;
    std::optional<std::uint32_t> completion_tokens_total;
};
CORVO_JSON_RECORD(ChatTurnTokenUsage, (),
                  (input, output, last_turn_total_tokens, max_tokens, completion_tokens, prompt_tokens,
                   reasoning_tokens, total_tokens, cache_creation_input_tokens, cache_read_input_tokens,
                   prompt_tokens_total, completion_tokens_total))
constexpr json::RecordOptions corvo_json_options(const ChatTurnTokenUsage*) { return {.null_for_absent = true}; }

// The two totals are written as null when absent.
struct TokenUsage {
    // The three plain counts are always written, as 0 when nothing has set them, and must be
    // present when the record is read.
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<std::uint32_t> prompt_tokens_total;
    std::optional<std::uint32_t> completion_tokens_total;
};
CORVO_JSON_RECORD(TokenUsage, (), (prompt_tokens, completion_tokens, total_tokens, prompt_tokens_total,
                                   completion_tokens_total))
constexpr json::RecordOptions corvo_json_options(const TokenUsage*) { return {.null_for_absent = true}; }

struct MessageToolcall {
    std::string id;
    std::string name;
    boost::json::value params;
    boost::json::value result;
    // An absent `meta` and one holding JSON null are both written as null, so the text does not
    // tell them apart.
    std::optional<boost::json::value> meta;
    // The two flags are part of the record, so what they say survives writing and reading back;
    // older texts without them still read.
    bool already_emitted_generating_event = false;
    bool already_emitted_run_event = false;
};
CORVO_JSON_RECORD(MessageToolcall, (),
                  (id, name, params, result, meta, already_emitted_generating_event, already_emitted_run_event))
// The two flags read as false when absent.
inline constexpr std::string_view message_toolcall_defaulted[] = {"already_emitted_generating_event",
                                                                  "already_emitted_run_event"};
constexpr json::RecordOptions corvo_json_options(const MessageToolcall*) {
    return {.null_for_absent = true, .defaulted = message_toolcall_defaulted};
}

struct MessageConfirmInfo {
    std::string confirm_status;
    bool auto_confirm = false;
    run_policy::RunModeInfo run_mode_info;
};
CORVO_JSON_RECORD(MessageConfirmInfo, (),
                  (confirm_status, auto_confirm, run_mode_info))
constexpr json::RecordOptions corvo_json_options(const MessageConfirmInfo*) {
    // Flattening puts the members of `run_mode_info` in the same object as `confirm_status` and
    // `auto_confirm`, so none of them may take either of those names.
    return {.null_for_absent = true, .flattened = run_policy::run_mode_info_flattened};
}

}  // namespace corvo::chat

namespace corvo::json {

// Needed because "auto" is a C++ keyword and the enumerator is called `automatic`; a codec working
// from enumerator names would write the wrong text.
template <>
struct Codec<chat::ModelSmartSelectionMode> {
    static bj::value encode(chat::ModelSmartSelectionMode m) { return bj::value(chat::smart_selection_mode_text(m)); }
    static Result<chat::ModelSmartSelectionMode> decode(const bj::value& v, DecodeContext& ctx) {
        using M = chat::ModelSmartSelectionMode;
        if (v.is_string()) {
            // Tries each mode's text in turn: "auto" fails against "manual", matches the second
            // and gives `automatic`, while "automatic" matches none and is refused. A new mode
            // must be added to this list as well as to the switch in smart_selection_mode_text.
            for (M m : {M::manual, M::automatic, M::max})
                if (v.get_string() == chat::smart_selection_mode_text(m)) return m;
        }
        // Reached both by an unknown text and by a value that is not a string, so the two get the
        // same kind of error.
        return std::unexpected(invalid_value(ctx, v, "`manual`, `auto` or `max`"));
    }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::chat::ModelSmartSelectionMeta);
CORVO_JSON_RECORD_EXTERN(corvo::chat::EnterpriseDocReference);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ExternalDocumentReferenceItem);
CORVO_JSON_RECORD_EXTERN(corvo::chat::DocsetReferenceData);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatTurnTokenUsage);
CORVO_JSON_RECORD_EXTERN(corvo::chat::TokenUsage);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MessageToolcall);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MessageConfirmInfo);
