// The log message, terminal and slash command resolvers: they reshape what the request carries.

#include "domain/context_resolver/resolvers.hpp"

#include "corvo/base/log.hpp"

namespace corvo::context_resolver {

namespace {

// Renders an optional text for the log so that a missing value, None, can be told from an empty
// one, which appears inside Some(...).
std::string debug_option(const std::optional<std::string>& text) {
    return text ? "Some(" + json::debug_form(*text) + ")" : std::string("None");
}

// The names are more than log text: the slash command resolver also copies them into its result,
// so changing one changes the data that is handed on.
std::string_view command_type_name(chat::SlashCommandType type) {
    switch (type) {
        case chat::SlashCommandType::skill: return "Skill";
        case chat::SlashCommandType::command: return "Command";
        case chat::SlashCommandType::builtin: return "Builtin";
        case chat::SlashCommandType::action: return "Action";
    }
    // Reached when the value matches none of the enumerators above, which a cast from a number can
    // produce.
    return "Skill";
}

}  // namespace

// Copies the mentioned logs and their messages in order. A list that is present but empty still
// yields a result, whereas an absent one yields nullopt.
Resolve LogMessageResolver::resolve(OptionalContext context) const {
    if (!context || !context->mention_context || !context->mention_context->hash_logs) co_return std::nullopt;
    std::vector<context::LogMessageVariable> logs;
    for (const auto& log : *context->mention_context->hash_logs) {
        context::LogMessageVariable v{log.source, {}, log.extra};
        for (const auto& m : log.messages) v.messages.push_back({m.level, m.message});
        logs.push_back(std::move(v));
    }
    add_resolver_timing_mark("rs_06_resolver_log_message");
    ContextResolverResult result;
    result.id = "log_message";
    result.render_context.emplace().hash_log_messages = std::move(logs);
    co_return result;
}

// Builds two parallel lists from the same selections: references that point at the terminal, and
// render data with the command and the selected lines. Entry i in one belongs to entry i in the
// other.
Resolve TerminalContextResolver::resolve(OptionalContext context) const {
    if (!context || !context->terminal_context) co_return std::nullopt;
    std::vector<context::ContextResolverReference> references;
    std::vector<context::TerminalSelection> selections;
    for (const auto& t : *context->terminal_context) {
        context::ContextResolverReference r;
        r.terminal_id = t.terminal_id;
        // The line number passes through a signed 64-bit value on its way to the unsigned field,
        // so a negative one would wrap: -1 becomes 18446744073709551615.
        r.start_line = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.start_line));
        r.end_line = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.end_line));
        r.reference_type = context::ReferenceType{8};
        references.push_back(std::move(r));
    }
    for (const auto& t : *context->terminal_context)
        selections.push_back({t.command.value_or(""), t.selection_lines, t.start_line, t.end_line});
    add_resolver_timing_mark("rs_06_resolver_terminal");
    ContextResolverResult result;
    result.id = "terminal_context";
    result.references = std::move(references);
    result.render_context.emplace().terminal_selections = std::move(selections);
    co_return result;
}

// Passes on the commands of the Command and Builtin types. Every early exit writes its own log
// line, which shows which part of the request was absent.
Resolve SlashCommandResolver::resolve(OptionalContext context) const {
    CORVO_LOG_INFO("[SlashCommandResolver] resolve called");
    if (!context) {
        CORVO_LOG_INFO("[SlashCommandResolver] context is None");
        co_return std::nullopt;
    }
    if (!context->mention_context) {
        CORVO_LOG_INFO("[SlashCommandResolver] mention_context is None");
        co_return std::nullopt;
    }
    const auto& commands = context->mention_context->hash_slash_command;
    // Tests for presence, not for content: an empty list goes on and ends in a result with no
    // commands.
    if (!commands) {
        CORVO_LOG_INFO("[SlashCommandResolver] hash_slash_command is None");
        co_return std::nullopt;
    }
    CORVO_LOG_INFO("[SlashCommandResolver] Found {} slash commands in mention_context", commands->size());
    // Logged before the filter, so commands of the types dropped below can still be found in the
    // log.
    for (const auto& c : *commands)
        CORVO_LOG_INFO("[SlashCommandResolver] SlashCommand: name={}, command_type={}, full_content={}", c.name,
                       command_type_name(c.command_type), debug_option(c.full_content));
    std::vector<context::ResolvedSlashCommandDTO> kept;
    // Skill and Action commands are left out and the rest keep their order. The content stays
    // optional, so a kept command may come without it.
    for (const auto& c : *commands)
        if (c.command_type == chat::SlashCommandType::command || c.command_type == chat::SlashCommandType::builtin)
            kept.push_back({c.name, std::string(command_type_name(c.command_type)), c.full_content});
    CORVO_LOG_INFO("[SlashCommandResolver] After filtering: {} Command/Builtin type slash commands with full_content",
                   kept.size());
    CORVO_LOG_INFO("[SlashCommandResolver] Returning {} resolved slash commands", kept.size());
    add_resolver_timing_mark("rs_06_resolver_slash_command");
    ContextResolverResult result;
    result.id = "slash_command";
    result.render_context.emplace().resolved_slash_commands = std::move(kept);
    co_return result;
}

}  // namespace corvo::context_resolver
