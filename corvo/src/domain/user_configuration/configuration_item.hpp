/*
 * Describes a user's settings as plain records that are converted to and from JSON. Default values
 * come from the member initialisers, while the lists in detail name the members that input may
 * omit, so a new switch usually touches both. Each record appears as a struct and in a member list
 * for the JSON macro, and all but two also have a corvo_json_options overload that sets omissions
 * and, for some, naming. A field absent from the macro's member list is not part of the JSON form,
 * even though it still takes part in ==.
 */
#pragma once
// The per-user configuration document: 24 feature sections of switches, with their defaults.

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>

namespace corvo::user_configuration {

// An optional value that is written as null when absent (plain optionals of these records are left out).
template <class T>
struct NullWhenAbsent {
    // An empty value and a stored false stay distinct, also under ==.
    std::optional<T> value;
    bool operator==(const NullWhenAbsent&) const = default;
};

// Fixes the empty second argument, so that a section states only its type and its members.
// Undefined again after the last record, which keeps the macro from reaching files that include
// this header.
#define CORVO_UC_SECTION(T, Members) CORVO_JSON_RECORD(T, (), Members)

// This record has no options overload and its section is not in detail::sections, so neither the
// section nor its switch is marked as one that input may omit.
struct ShallowMementoConfiguration {
    bool enabled = true;
    bool operator==(const ShallowMementoConfiguration&) const = default;
};
CORVO_UC_SECTION(ShallowMementoConfiguration, (enabled))

struct TodoListConfiguration {
    bool enabled = true;
    bool vond_enabled = true;
    bool operator==(const TodoListConfiguration&) const = default;
};
CORVO_UC_SECTION(TodoListConfiguration, (enabled, vond_enabled))

struct LintErrorAutoFixConfiguration {
    // The whole section may be omitted, but no overload marks this switch as omissible inside it.
    // A document without the section and one with an empty section are therefore different cases.
    bool enabled = true;
    bool operator==(const LintErrorAutoFixConfiguration&) const = default;
};
CORVO_UC_SECTION(LintErrorAutoFixConfiguration, (enabled))

struct CoreMemoryConfiguration {
    bool ce = true;
    bool operator==(const CoreMemoryConfiguration&) const = default;
};
CORVO_UC_SECTION(CoreMemoryConfiguration, (ce))

struct ResourceDiagnosisConfiguration {
    bool enabled = true;
    bool operator==(const ResourceDiagnosisConfiguration&) const = default;
};
CORVO_UC_SECTION(ResourceDiagnosisConfiguration, (enabled))

struct StuckChatDiagnosisConfiguration {
    bool enabled = true;
    bool operator==(const StuckChatDiagnosisConfiguration&) const = default;
};
CORVO_UC_SECTION(StuckChatDiagnosisConfiguration, (enabled))

struct RefactorAgentConfiguration {
    // Has three states: true, false and unset. The wrapper writes the unset state as null, while
    // an unset mode or custom_preference is left out, so a default record shows only this member.
    NullWhenAbsent<bool> enabled;
    std::optional<std::string> mode;
    std::optional<std::string> custom_preference;
    bool operator==(const RefactorAgentConfiguration&) const = default;
};
CORVO_UC_SECTION(RefactorAgentConfiguration, (enabled, mode, custom_preference))

struct AgentReviewConfiguration {
    // Unset by default, which differs from false. Here null_for_absent in the record's options
    // covers both members, so neither needs the NullWhenAbsent wrapper.
    std::optional<bool> review_on_commit;
    std::optional<bool> show_notice;
    bool operator==(const AgentReviewConfiguration&) const = default;
};
CORVO_UC_SECTION(AgentReviewConfiguration, (review_on_commit, show_notice))

struct AskUserQuestionConfiguration {
    bool enabled = true;
    // Starts off while enabled starts on. The record does not tie the two together, so each
    // combination can be stored.
    bool available = false;
    bool operator==(const AskUserQuestionConfiguration&) const = default;
};
CORVO_UC_SECTION(AskUserQuestionConfiguration, (enabled, available))

struct InitCommandConfiguration {
    bool enabled = true;
    bool available = false;
    bool operator==(const InitCommandConfiguration&) const = default;
};
CORVO_UC_SECTION(InitCommandConfiguration, (enabled, available))

struct SlashCommandsConfiguration {
    bool enabled = true;
    bool available = false;
    bool operator==(const SlashCommandsConfiguration&) const = default;
};
CORVO_UC_SECTION(SlashCommandsConfiguration, (enabled, available))

struct ChatMemoryConfiguration {
    bool enabled = true;
    bool available = false;
    bool with_history_enabled = true;
    bool operator==(const ChatMemoryConfiguration&) const = default;
};
CORVO_UC_SECTION(ChatMemoryConfiguration, (enabled, available, with_history_enabled))

struct ChatInputCompletionConfiguration {
    bool enabled = true;
    bool operator==(const ChatInputCompletionConfiguration&) const = default;
};
CORVO_UC_SECTION(ChatInputCompletionConfiguration, (enabled))

struct ChatSuggestConfiguration {
    bool enabled = true;
    bool operator==(const ChatSuggestConfiguration&) const = default;
};
CORVO_UC_SECTION(ChatSuggestConfiguration, (enabled))

struct PastChatsConfiguration {
    bool enabled = true;
    bool operator==(const PastChatsConfiguration&) const = default;
};
CORVO_UC_SECTION(PastChatsConfiguration, (enabled))

struct KnowledgesConfiguration {
    // Off by default, whether the switch or the whole section is omitted.
    bool enabled = false;
    bool operator==(const KnowledgesConfiguration&) const = default;
};
CORVO_UC_SECTION(KnowledgesConfiguration, (enabled))

struct ForkChatConfiguration {
    bool enabled = true;
    bool operator==(const ForkChatConfiguration&) const = default;
};
CORVO_UC_SECTION(ForkChatConfiguration, (enabled))

struct VisualEditorConfiguration {
    bool enabled = true;
    bool available = false;
    bool operator==(const VisualEditorConfiguration&) const = default;
};
CORVO_UC_SECTION(VisualEditorConfiguration, (enabled, available))

struct JetBrainsGoEnhanceConfiguration {
    bool helper_enabled = true;
    bool operator==(const JetBrainsGoEnhanceConfiguration&) const = default;
};
CORVO_UC_SECTION(JetBrainsGoEnhanceConfiguration, (helper_enabled))

struct RevaVeduConfiguration {
    bool enabled = true;
    bool operator==(const RevaVeduConfiguration&) const = default;
};
CORVO_UC_SECTION(RevaVeduConfiguration, (enabled))

struct VondTeamConfiguration {
    // Off by default; an omitted switch and an omitted section give the same result.
    bool enabled = false;
    bool operator==(const VondTeamConfiguration&) const = default;
};
CORVO_UC_SECTION(VondTeamConfiguration, (enabled))

// "enabled" is false when a present section leaves it out; an absent section is enabled (see the document).
struct FileOpOutsideWorkspaceConfiguration {
    // Differs from the document's initialiser for this section. Without the section enabled is
    // true; with an empty section it is false; with only available set to true, enabled is false
    // and available is true.
    bool enabled = false;
    bool available = false;
    bool operator==(const FileOpOutsideWorkspaceConfiguration&) const = default;
};
CORVO_UC_SECTION(FileOpOutsideWorkspaceConfiguration, (enabled, available))

struct PreventSleepConfiguration {
    bool enabled = false;
    bool operator==(const PreventSleepConfiguration&) const = default;
};
CORVO_UC_SECTION(PreventSleepConfiguration, (enabled))

struct HalvaneInternalCodingSkillConfiguration {
    // Without an initialiser, unset remains distinguishable from a stored false. As a plain
    // optional it is left out when unset, not written as null.
    std::optional<bool> enabled;
    bool notification_shown = false;
    bool operator==(const HalvaneInternalCodingSkillConfiguration&) const = default;
};
CORVO_UC_SECTION(HalvaneInternalCodingSkillConfiguration, (enabled, notification_shown))

struct UserConfigurationItem {
    // The one section that detail::sections does not list, so it is the only one not marked as
    // omissible.
    ShallowMementoConfiguration shallow_memento;
    TodoListConfiguration todo_list;
    LintErrorAutoFixConfiguration lint_error_autofix;
    CoreMemoryConfiguration core_memory;
    ResourceDiagnosisConfiguration resource_diagnosis;
    StuckChatDiagnosisConfiguration stuck_chat_diagnosis;
    RefactorAgentConfiguration refactor_agent;
    AgentReviewConfiguration agent_review;
    AskUserQuestionConfiguration ask_user_question;
    InitCommandConfiguration init_command;
    SlashCommandsConfiguration slash_commands;
    ChatMemoryConfiguration chat_memory;
    ChatInputCompletionConfiguration chat_input_completion;
    ChatSuggestConfiguration chat_suggest;
    PastChatsConfiguration past_chats;
    KnowledgesConfiguration knowledges;
    ForkChatConfiguration fork_chat;
    VisualEditorConfiguration visual_editor;
    JetBrainsGoEnhanceConfiguration jetbrains_go_enhance;
    // The JSON key follows this member, not the type, so renaming the member would change the
    // stored form while renaming the type would not.
    RevaVeduConfiguration deep_wiki;
    VondTeamConfiguration vond_team;
    // Positional values in the order enabled, available. They override the section's own default
    // of false for enabled, and reordering the members of that struct would silently swap their
    // meaning.
    FileOpOutsideWorkspaceConfiguration file_op_outside_workspace{true, false};
    PreventSleepConfiguration prevent_sleep;
    HalvaneInternalCodingSkillConfiguration halvane_internal_coding_skill;
    // Compares member by member through the sections, so an unset optional and an explicit false
    // make two documents unequal.
    bool operator==(const UserConfigurationItem&) const = default;
};
// Has to be kept in step with the struct above: a section added only there would keep its default
// and not be stored.
CORVO_JSON_RECORD(UserConfigurationItem, (),
                  (shallow_memento, todo_list, lint_error_autofix, core_memory, resource_diagnosis, stuck_chat_diagnosis,
                   refactor_agent, agent_review, ask_user_question, init_command, slash_commands, chat_memory,
                   chat_input_completion, chat_suggest, past_chats, knowledges, fork_chat, visual_editor,
                   jetbrains_go_enhance, deep_wiki, vond_team, file_op_outside_workspace, prevent_sleep,
                   halvane_internal_coding_skill))

#undef CORVO_UC_SECTION

// Members that a present section may leave out, per record.
namespace detail {
// Shared by the records whose single switch is enabled. These arrays have static storage, so the
// options returned by value below can keep referring to them.
inline constexpr std::string_view enabled_only[] = {"enabled"};
inline constexpr std::string_view todo[] = {"vond_enabled"};
inline constexpr std::string_view ce[] = {"ce"};
// The names are those of the C++ members, in snake_case, even for records whose JSON keys are
// camelCase.
inline constexpr std::string_view refactor[] = {"enabled", "mode", "custom_preference"};
inline constexpr std::string_view review[] = {"review_on_commit", "show_notice"};
inline constexpr std::string_view pair[] = {"enabled", "available"};
inline constexpr std::string_view memory[] = {"enabled", "available", "with_history_enabled"};
inline constexpr std::string_view helper[] = {"helper_enabled"};
inline constexpr std::string_view halvane[] = {"enabled", "notification_shown"};
// Holds 23 of the 24 sections. A new section that documents already stored do not contain belongs
// here too, or it is not marked as omissible when they are read.
inline constexpr std::string_view sections[] = {
    "todo_list", "lint_error_autofix", "core_memory", "resource_diagnosis", "stuck_chat_diagnosis", "refactor_agent",
    "agent_review", "ask_user_question", "init_command", "slash_commands", "chat_memory", "chat_input_completion",
    "chat_suggest", "past_chats", "knowledges", "fork_chat", "visual_editor", "jetbrains_go_enhance", "deep_wiki",
    "vond_team", "file_op_outside_workspace", "prevent_sleep", "halvane_internal_coding_skill"};
}  // namespace detail

// The pointer parameter is unnamed and serves only to pick the overload by record type, so no
// record object is needed. The overloads sit in the records' own namespace, where
// argument-dependent lookup finds them.
constexpr json::RecordOptions corvo_json_options(const TodoListConfiguration*) { return {.defaulted = detail::todo}; }
constexpr json::RecordOptions corvo_json_options(const CoreMemoryConfiguration*) { return {.defaulted = detail::ce}; }
// Covers the records that need only a list of omissible members; those with other naming or null
// handling have their overloads written out below.
#define CORVO_UC_DEFAULTED(T, list) \
    constexpr json::RecordOptions corvo_json_options(const T*) { return {.defaulted = detail::list}; }
CORVO_UC_DEFAULTED(ResourceDiagnosisConfiguration, enabled_only)
CORVO_UC_DEFAULTED(StuckChatDiagnosisConfiguration, enabled_only)
CORVO_UC_DEFAULTED(AskUserQuestionConfiguration, pair)
CORVO_UC_DEFAULTED(InitCommandConfiguration, pair)
CORVO_UC_DEFAULTED(SlashCommandsConfiguration, pair)
CORVO_UC_DEFAULTED(ChatMemoryConfiguration, memory)
CORVO_UC_DEFAULTED(ChatInputCompletionConfiguration, enabled_only)
CORVO_UC_DEFAULTED(ChatSuggestConfiguration, enabled_only)
CORVO_UC_DEFAULTED(PastChatsConfiguration, enabled_only)
CORVO_UC_DEFAULTED(KnowledgesConfiguration, enabled_only)
CORVO_UC_DEFAULTED(ForkChatConfiguration, enabled_only)
CORVO_UC_DEFAULTED(VisualEditorConfiguration, pair)
CORVO_UC_DEFAULTED(RevaVeduConfiguration, enabled_only)
CORVO_UC_DEFAULTED(VondTeamConfiguration, enabled_only)
CORVO_UC_DEFAULTED(FileOpOutsideWorkspaceConfiguration, pair)
CORVO_UC_DEFAULTED(PreventSleepConfiguration, enabled_only)
#undef CORVO_UC_DEFAULTED
constexpr json::RecordOptions corvo_json_options(const RefactorAgentConfiguration*) {
    // Gives keys such as customPreference for custom_preference. The section's own key stays
    // refactor_agent, because the document's options set no naming.
    return {.naming = json::Naming::camel_case, .defaulted = detail::refactor};
}
constexpr json::RecordOptions corvo_json_options(const AgentReviewConfiguration*) {
    // The keys become reviewOnCommit and showNotice, and null_for_absent applies to both optionals
    // of the record.
    return {.naming = json::Naming::camel_case, .null_for_absent = true, .defaulted = detail::review};
}
constexpr json::RecordOptions corvo_json_options(const JetBrainsGoEnhanceConfiguration*) {
    // The single key becomes helperEnabled.
    return {.naming = json::Naming::camel_case, .defaulted = detail::helper};
}
constexpr json::RecordOptions corvo_json_options(const HalvaneInternalCodingSkillConfiguration*) {
    // Sets no null_for_absent, so an unset enabled is left out, while notificationShown, a plain
    // bool, has a value to write.
    return {.naming = json::Naming::camel_case, .defaulted = detail::halvane};
}
// Sets omissions but no naming, so snake_case section keys can hold camelCase members, as in
// refactor_agent with customPreference.
constexpr json::RecordOptions corvo_json_options(const UserConfigurationItem*) { return {.defaulted = detail::sections}; }

// The document every new user starts with.
inline UserConfigurationItem default_configuration() { return UserConfigurationItem{}; }

}  // namespace corvo::user_configuration

namespace corvo::json {

// Must be declared before a use that would instantiate it, so it stands ahead of the macro for
// UserConfigurationItem at the end, whose refactor_agent section contains a NullWhenAbsent<bool>.
template <class T>
struct Codec<user_configuration::NullWhenAbsent<T>> {
    static Result<user_configuration::NullWhenAbsent<T>> decode(const bj::value& v, DecodeContext& ctx) {
        // Reading is left to the codec of the optional; its error is passed on unchanged and its
        // result, set or empty, is wrapped.
        auto r = Codec<std::optional<T>>::decode(v, ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        return user_configuration::NullWhenAbsent<T>{std::move(*r)};
    }
    static bj::value encode(const user_configuration::NullWhenAbsent<T>& v) {
        // The wrapper adds no level of its own to the JSON: a set true is written as true, not as
        // an object with a value member.
        return Codec<std::optional<T>>::encode(v.value);
    }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::user_configuration::UserConfigurationItem);
