/*
 * Turns the argument lists of the chat and revert commands into one ChatOptions, and the user's
 * model file into a ChatModel. Each parser walks its arguments once from left to right, keeps the
 * required ones in locals and checks them after the loop, so options may stand in any order.
 * Failures come back as a text inside std::expected, and nothing is printed here. Both parsers may
 * return with only the help flag to go by, so a caller must look at it before it uses the other
 * fields. The model file is read on its own, from a given path or the default one under the home
 * folder.
 */
#include "chat_options.hpp"

#include "json_file.hpp"

#include "corvo/base/env.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace corvo::host {
namespace json = boost::json;

// The text and parse_chat_options are not tied together: an option added, renamed or dropped there
// has to be changed here by hand as well.
std::string chat_usage_text() {
    return "usage: corvo-host chat --workspace DIR [--data-dir DIR] [--continue | --session ID] [--model FILE] [--yes]\n"
           "                       [--v2] [--agent ID] [--commands FILE] [--request-info FILE] [--mention FILE]...\n"
           "                       [--mention-doc FILE]... [--ckg HOST:PORT] [--lib PATH]\n"
           "                       \"message\"\n"
           "One chat turn of the builder agent (or of a stored custom agent, --agent) (the v3 agent process) on the\n"
           "folder DIR with a user-configured OpenAI-compatible model;\n"
           "the answer and a line per tool call stream to standard output.\n"
           "  --workspace DIR   the folder the agent reads, edits and runs commands in (sandboxed)\n"
           "  --data-dir DIR    data folder of the library, kept (default: a temporary folder removed at exit);\n"
           "                    the library's log is chat.log in it\n"
           "  --continue        go on with the newest session of DIR in the data folder: the turn sees its history\n"
           "  --session ID      go on with that session of DIR in the data folder (each run prints its session's id\n"
           "                    on standard error at its end)\n"
           "  --model FILE      {\"provider\": \"openai\", \"base_url\": \"https://...\", \"model\": \"NAME\"} and\n"
           "                    optionally \"config_name\" and \"extra_config\" (the model's settings, such as\n"
           "                    \"v3_custom_rules_max_chars\") (default: ~/.config/corvo/model.json)\n"
           "  --yes             approve every tool call that asks for confirmation (default: ask y/N);\n"
           "                    running a command outside the sandbox (one it refused, or any while it is\n"
           "                    unavailable) is still asked\n"
           "  --v2              keep the session on the v2 agent process (its plan loop)\n"
           "  --agent ID        the turn runs the custom agent ID of the data folder (as the \"agent\" service\n"
           "                    stores it for the signed-in user) with its tool groups, members and MCP servers;\n"
           "                    the IDE runs MCP servers, so --commands answers\n"
           "                    kesto.common.commands.tooling.getAllAgentExtensions (the servers and their tools)\n"
           "                    and ...runAgentExtension (a tool's result); the model calls mcp_<server>_<tool>\n"
           "  --commands FILE   JSON object mapping IDE command ids to their payloads (scripts as in\n"
           "                    corvo-host --help); an id there is answered from it, not from the folder\n"
           "  --request-info FILE  {\"user_info\": {...}, \"client_info\": {...}}: members set in every request's\n"
           "                    user and client information (a tenant's scope, its \"security_rules\")\n"
           "  --mention FILE    the message mentions this file of DIR (relative to DIR, or absolute), as a\n"
           "                    \"#\" mention in the IDE; may be given more than once\n"
           "  --mention-doc FILE  a JSON object: a document set the message mentions, as the IDE's \"#\" doc\n"
           "                    mention (\"entry_point\", \"prefix\", \"doc_type\", \"project_id\", ...); repeatable\n"
           "  --ckg HOST:PORT   a JSON-RPC code graph service, reached as the IPC server \"ckg\" (corvo-host --help)\n"
           "  --direct-network  offer no host network table: the library's back-end calls use its own HTTP client\n"
           "  --lib PATH        plug-in library (default: ../lib/libcorvo.so beside this program)\n"
           "Environment:\n"
           "  CORVO_CHAT_API_KEY   the model endpoint's API key (required; never printed or logged, and not\n"
           "                       passed on to commands the agent runs)\n"
           "  CORVO_CHAT_WAIT_MS   the longest wait for the model catalogue and each set-up reply (default 60000)\n"
           "Exit status: 0 when the turn completed, 1 when it failed (the error's code and message are printed),\n"
           "2 for bad arguments.\n";
}

// A failed parse returns at the first bad argument, so what earlier arguments set is dropped.
// Workspace and message are held as optionals because the plain strings in ChatOptions could not
// tell "not given" from "given empty".
std::expected<ChatOptions, std::string> parse_chat_options(std::span<char* const> args) {
    ChatOptions options;
    std::optional<std::string> workspace;
    std::optional<std::string> message;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::optional<std::string_view> inline_value;
        if (arg.starts_with("--")) {
            // The split is at the first "=", so "--model=a=b" gives the name "--model" and the
            // value "a=b". Words that do not start with "--" are left alone, which keeps a message
            // such as "set x=1" whole.
            if (auto eq = arg.find('='); eq != std::string_view::npos) {
                inline_value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        if (arg == "--workspace" || arg == "--data-dir" || arg == "--model" || arg == "--lib" || arg == "--session" ||
            arg == "--agent" || arg == "--commands" || arg == "--request-info" || arg == "--mention" ||
            arg == "--mention-doc" || arg == "--ckg") {
            std::string value;
            // An inline value wins; otherwise the next argument is consumed whatever it looks
            // like. "--model --yes" therefore makes "--yes" the model file and does not set the
            // flag.
            if (inline_value) value = std::string(*inline_value);
            else if (i + 1 < args.size()) value = args[++i];
            else return std::unexpected(fmt::format("{} needs a value", arg));
            // Catches both "--model=" and a separate empty argument, so an optional field that is
            // set here holds at least one character.
            if (value.empty()) return std::unexpected(fmt::format("{} needs a non-empty value", arg));
            // A repeated option keeps its last value, except the two mention options, which
            // collect theirs in the order given. The closing else stands for --lib: a new name
            // added to the condition above without a branch of its own would end up as the library
            // path.
            if (arg == "--workspace") workspace = std::move(value);
            else if (arg == "--data-dir") options.data_dir = std::move(value);
            else if (arg == "--model") options.model_file = std::move(value);
            else if (arg == "--session") options.session = std::move(value);
            else if (arg == "--agent") options.agent = std::move(value);
            else if (arg == "--commands") options.commands = std::move(value);
            else if (arg == "--request-info") options.request_info = std::move(value);
            else if (arg == "--mention") options.mentions.push_back(std::move(value));
            else if (arg == "--mention-doc") options.mention_docs.push_back(std::move(value));
            else if (arg == "--ckg") options.ckg = std::move(value);
            else options.lib = std::move(value);
        } else if (arg == "--yes" || arg == "--v2" || arg == "--continue" || arg == "--direct-network" ||
                   arg == "--help" || arg == "-h") {
            // "--yes=1" is refused rather than read as true, so nobody can write "--yes=no" and
            // get the opposite. The chain below picks the bool to set by reference; its last case
            // serves both --help and -h.
            if (inline_value) return std::unexpected(fmt::format("{} takes no value", arg));
            (arg == "--yes"        ? options.yes
             : arg == "--v2"       ? options.v2
             : arg == "--direct-network" ? options.direct_network
             : arg == "--continue" ? options.continue_newest
                                   : options.help) = true;
        } else if (arg.starts_with("--")) {
            // Comes after the known names, so it catches just the rest. Any "=value" part was cut
            // off above and does not appear in the error. A word with a single dash other than -h
            // is not an option here and goes on to be the message.
            return std::unexpected(fmt::format("unknown argument: {}", arg));
        } else if (message) {
            // A second free word most likely means an unquoted message: chat --workspace d fix the
            // bug fails at "the" instead of sending "fix" alone.
            return std::unexpected(std::string("give the message as one argument (quote it)"));
        } else {
            // An empty argument still counts as the message being given; the check after the loop
            // is what refuses it.
            message = std::string(arg);
        }
    }
    // Help goes out before the required options are checked, so "--help" alone succeeds, with
    // workspace and message still empty. A bad argument anywhere in the list still fails first, as
    // the loop runs to its end.
    if (options.help) return options;
    if (!workspace) return std::unexpected(std::string("--workspace DIR is required"));
    // Checked after the loop so that the clash is found whichever of the two came first.
    if (options.continue_newest && options.session)
        return std::unexpected(std::string("give --continue or --session ID, not both"));
    // A message of nothing but white space is refused, but one that passes is kept as typed, with
    // its leading and trailing spaces.
    if (!message || message->find_first_not_of(" \t\r\n") == std::string::npos)
        return std::unexpected(std::string("the message is missing or empty"));
    options.workspace = std::move(*workspace);
    options.message = std::move(*message);
    return options;
}

std::string revert_usage_text() {
    return "usage: corvo-host revert --workspace DIR [--data-dir DIR] [--lib PATH] SESSION MESSAGE\n"
           "Sets the files of DIR back to where they stood before the user message MESSAGE of the chat session\n"
           "SESSION (ids as corvo-host chat prints and `corvo-host sql` lists them), as the IDE does: the files the\n"
           "session's snapshots changed since are written back or removed, then the snapshots follow. One line per\n"
           "file on standard output (\"restored PATH\" or \"removed PATH\"). A revert can itself be undone: the\n"
           "snapshot store tags the state it leaves \"revert-from-\" + MESSAGE + \"-\" + the time in Unix ms.\n"
           "  --workspace DIR   the session's folder\n"
           "  --data-dir DIR    the data folder of the chat runs (required in practice: a temporary one has no sessions)\n"
           "  --lib PATH        plug-in library (default: ../lib/libcorvo.so beside this program)\n"
           "Exit status: 0 when the files and snapshots were reverted, 1 when it failed, 2 for bad arguments.\n";
}

// Fills the same ChatOptions as the chat parser but with simpler rules: there is no "--name=value"
// form, so "--workspace=d" is an unknown argument, and help returns at once without reading what
// follows.
std::expected<ChatOptions, std::string> parse_revert_options(std::span<char* const> args) {
    ChatOptions options;
    std::optional<std::string> workspace;
    std::vector<std::string> ids;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--workspace" || arg == "--data-dir" || arg == "--lib") {
            // Tests for a next argument before looking at it, and refuses an empty one with the
            // same message.
            if (i + 1 >= args.size() || std::string_view(args[i + 1]).empty())
                return std::unexpected(fmt::format("{} needs a value", arg));
            std::string value = args[++i];
            if (arg == "--workspace") workspace = std::move(value);
            else if (arg == "--data-dir") options.data_dir = std::move(value);
            else options.lib = std::move(value);
        } else if (arg.starts_with("--")) {
            return std::unexpected(fmt::format("unknown argument: {}", arg));
        } else {
            // Free words are only gathered here; their number is judged once all arguments are
            // read, so options may stand between or after the two ids.
            ids.emplace_back(arg);
        }
    }
    if (!workspace) return std::unexpected(std::string("--workspace DIR is required"));
    // Exactly two non-empty ids are needed, and their order carries the meaning: the first is the
    // session, the second the user message in it. Swapped ids cannot be noticed here.
    if (ids.size() != 2 || ids[0].empty() || ids[1].empty())
        return std::unexpected(std::string("give the SESSION and the MESSAGE to revert to"));
    options.workspace = std::move(*workspace);
    options.session = std::move(ids[0]);
    options.revert_message = std::move(ids[1]);
    // Revert has no --yes of its own on the command line, so the shared field is set for it here.
    options.yes = true;
    return options;
}

// Without a home folder there is no default: joining onto an empty path would give
// ".config/corvo/model.json" relative to the current folder. The file itself is not looked for, so
// a path returned here may not exist.
std::optional<std::string> default_chat_model_path() {
    auto home = base::read_env_bytes(base::env::home);
    if (!home || home->empty()) return std::nullopt;
    return (std::filesystem::path(*home) / ".config" / "corvo" / "model.json").string();
}

// Checks each member as it is met, then what the whole must have, so the members may come in any
// order. The first fault ends the reading.
std::expected<ChatModel, std::string> read_chat_model(const std::string& path) {
    auto file = read_json_object_file(path);
    if (!file) return std::unexpected(file.error());
    ChatModel model;
    for (const auto& member : *file) {
        const std::string_view key = member.key();
        // Handled ahead of the others because it is the one member that holds an object; the text
        // rule below would refuse it.
        if (key == "extra_config") {
            const auto* settings = member.value().if_object();
            if (!settings) return std::unexpected(std::string("\"extra_config\" must be an object"));
            model.extra_config = *settings;
            continue;
        }
        const auto* text = member.value().if_string();
        std::string* target = key == "provider"      ? &model.provider
                              : key == "base_url"    ? &model.base_url
                              : key == "model"       ? &model.model
                              : key == "config_name" ? &model.config_name
                                                     : nullptr;
        // Tested before the value's type, so a stray member gets this hint whatever it holds. The
        // error names the member but leaves out its value, so a key put into the file by mistake
        // is not echoed.
        if (!target)
            return std::unexpected(fmt::format("unknown member \"{}\" (the key comes from CORVO_CHAT_API_KEY, never "
                                               "from the file)",
                                               key));
        // This holds for "config_name" too: to get its default the member must be left out, not
        // set to "".
        if (!text || text->empty()) return std::unexpected(fmt::format("\"{}\" must be a non-empty text", key));
        *target = std::string(*text);
    }
    // Empty values were refused in the loop, so an empty field at this point means that the member
    // was absent.
    for (auto [name, value] : {std::pair{"provider", &model.provider}, {"base_url", &model.base_url}, {"model", &model.model}})
        if (value->empty()) return std::unexpected(fmt::format("\"{}\" is missing", name));
    if (model.provider != "openai")
        return std::unexpected(fmt::format("provider \"{}\": only \"openai\" (an OpenAI-compatible endpoint) is served",
                                           model.provider));
    if (!model.base_url.starts_with("http://") && !model.base_url.starts_with("https://"))
        return std::unexpected(fmt::format("base_url \"{}\" is not an http:// or https:// address", model.base_url));
    // Filled in last, when the model's name is known to be there, so callers get a non-empty
    // config_name in each model returned.
    if (model.config_name.empty()) model.config_name = model.model;
    return model;
}

}  // namespace corvo::host
