/*
 * Turns the command line into an Options record and builds the help text. parse_options walks the
 * words once from left to right: it splits off a value joined by '=', then the branch for the name
 * takes a value through value() or refuses one through flag(), and the first error ends the walk
 * as text. It opens no file and prints nothing itself. usage_text stands apart from this and ends
 * with the built-in boot record, laid out by record_text.
 */
#include "options.hpp"

#include "boot_service.hpp"

#include "corvo/base/deadline.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <fmt/core.h>

#include <charconv>
#include <string_view>

namespace corvo::host {

namespace {

// The record as JSON text with one top-level member per line, ready to be saved as a file.
std::string record_text(const boost::json::object& record) {
    // The text is longer than its opening brace only once a member is in it, so the size check
    // puts a separator before each member but the first. An empty record gives {}.
    std::string text = "{";
    for (const auto& member : record) {
        if (text.size() > 1) text += ",\n ";
        // The key is serialized as a JSON string for its quotes and escapes, so a key holding a
        // quote still gives valid JSON.
        text += boost::json::serialize(boost::json::string(member.key()));
        text += ':';
        text += boost::json::serialize(member.value());
    }
    return text + "}";
}

}  // namespace

std::string usage_text() {
    // The defaults named here are plain text: 5000 and 1800000 repeat the initial values in
    // Options and must be changed together with them. The record at the end is built at each call,
    // so it follows BootService.
    return "usage: corvo-host [options]\n"
           "       corvo-host --probe NAME...\n"
           "       corvo-host sql --data-dir DIR \"SELECT ...\"   rows of the agent database as JSON lines\n"
           "       corvo-host chat --workspace DIR [--data-dir DIR] [--model FILE] [--yes] \"message\"\n"
           "                          one chat turn with your OpenAI-compatible model, its key in\n"
           "                          CORVO_CHAT_API_KEY (corvo-host chat --help)\n"
           "  --lib PATH              plug-in library (default: ../lib/libcorvo.so beside this program)\n"
           "  --data-dir DIR          data folder for the library (default: KESTO_MODULAR_DATA_DIR, else a fresh\n"
           "                          temporary folder that is removed at exit)\n"
           "  --boot-config FILE      boot configuration JSON; a change to the file is pushed to the library\n"
           "  --commands FILE         JSON object mapping IDE command ids to their payloads; a payload of\n"
           "                          {\"$corvo_host\": {\"reply\": \"stall\" | \"error\" | \"missing_results\" | \"late\"}}\n"
           "                          scripts the reply instead (\"late\": sent after the next reply);\n"
           "                          {\"reply\": \"cases\", \"cases\": [{\"when\": {...}, \"payload\": ...}, ...]} gives the\n"
           "                          payload of the first case whose \"when\" members the command's arguments hold\n"
           "  --workspace DIR         plays the IDE on the folder: reads, writes, renames and deletes files, searches\n"
           "                          (ripgrep: RG_PATH, else /usr/bin/rg) and runs commands on pseudo-terminals\n"
           "                          (\"sandbox\": through vemo-sandbox exec); a path outside it is refused (4005);\n"
           "                          an id in --commands is answered from there instead\n"
           "  --editors FILE          with --workspace: JSON object mapping file paths to {\"content\", \"dirty\",\n"
           "                          \"encoding\"}: readFile answers a file with content as an open editor's,\n"
           "                          one without content by its encoding label; other files are \"utf8\"\n"
           "  --ckg HOST:PORT         offers the IPC server \"ckg\" and sets CKG_USE_ZUKA_IPC=1 (unless set): each\n"
           "                          connection the library opens to it is a TCP connection to a JSON-RPC code\n"
           "                          graph service, one JSON text per line each way\n"
           "  --command-timeout-ms N  a command still running after N ms loses its process group (default 1800000)\n"
           "  --drain-timeout-ms N    at end of input, wait at most N ms for outstanding replies (default 5000)\n"
           "  --ws                    no IPC server table: the library serves WebSocket; runs until SIGINT/SIGTERM\n"
           "  --direct-network        offer no host network table (BB_ZUKANET_SERVER;1.0): the library's back-end\n"
           "                          calls use its own HTTP client\n"
           "  --probe NAME...         print whether BP_GetInterface returns a table for each NAME, then exit\n"
           "Default mode: one JSON-RPC message per line on standard input; the library's messages on standard output.\n"
           "The host's notes and everything the library prints or logs go to standard error. The end of input\n"
           "(default mode), SIGINT or SIGTERM stops the host.\n"
           "\n"
           "Environment:\n"
           "  KESTO_CORVO_LOG_LEVEL           the library's log level: trace, debug, info, warn, error or off (default info)\n"
           "  KESTO_MODULAR_DATA_DIR          the data folder when --data-dir is not given; the library keeps its\n"
           "                                  encrypted database in <folder>/corvo/database.db\n"
           "  CORVO_WS_TOKEN                  --ws: the token a WebSocket client sends as \"Authorization: Bearer <token>\"\n"
           "                                  (default: a random one); written to ws-token in the data folder\n"
           "  HOST0, PORT0                    --ws: address and port of the library's WebSocket server\n"
           "                                  (default 127.0.0.1 and 40005)\n"
           "  CORVO_DB_KEY_MATERIAL           passphrase the database key is derived from (default: a built-in value)\n"
           "  CORVO_DB_KEY_SALT               32 hexadecimal digits: the salt of that derivation (default: a built-in\n"
           "                                  value); set both for a real installation, as changing either makes\n"
           "                                  existing databases unreadable\n"
           "  KESTO_ENABLE_DATABASE_BACKUP    any value but \"\", 0, f or false backs the database up to\n"
           "                                  <folder>/corvo/database.backup.db (default off)\n"
           "  KESTO_DATABASE_BACKUP_INTERVAL  milliseconds between backups (default 300000)\n"
           "  VEMO_CONFIG_CHANNEL             name of the boot configuration channel (default vemo-config-channel)\n"
           "\n"
           "Boot configuration (--boot-config FILE): one JSON object with the sections agent, ckg, quenby, drelm\n"
           "and ws, and optionally userInfo (the signed-in user; without it nobody is signed in), pylox and glimbo.\n"
           "A request other than a health check waits up to 3 s for a record whose userInfo.userId is its\n"
           "user_info.user_id (an empty user_id matches a record without userInfo).\n"
           "Without --boot-config the host serves this record:\n" +
           record_text(BootService::builtin_record()) + "\n";
}

// Expects the words after the program name and copies what it keeps, so the result does not refer
// to args. A value option given twice keeps its last value, while the names of repeated --probe
// options add up.
std::expected<Options, std::string> parse_options(std::span<char* const> args) {
    Options options;
    // The index is shared: value() and the --probe loop move it past the words they take, so those
    // words are not read again as options.
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::optional<std::string_view> inline_value;
        if (arg.starts_with("--")) {
            // The first '=' splits, so --lib=a=b gives the name --lib and the value a=b. A word
            // with a single dash is not split, which leaves -h=x an unknown argument.
            if (auto eq = arg.find('='); eq != std::string_view::npos) {
                inline_value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        // A joined value comes first and leaves the next word for the following round. Without one
        // the next word is taken as it is, even with two dashes in front: --lib --ws sets lib to
        // "--ws".
        auto value = [&]() -> std::expected<std::string, std::string> {
            if (inline_value) return std::string(*inline_value);
            if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
            return std::string(args[++i]);
        };
        // Refuses a joined value, so --ws=0 is an error instead of switching the mode on.
        auto flag = [&]() -> std::expected<void, std::string> {
            if (inline_value) return std::unexpected(fmt::format("{} takes no value", arg));
            return {};
        };
        // Starts out as success; only the options without a value assign it, for the check at the
        // end of the round.
        std::expected<void, std::string> ok;
        if (arg == "--lib" || arg == "--data-dir" || arg == "--boot-config" || arg == "--commands" ||
            arg == "--workspace" || arg == "--editors" || arg == "--drain-timeout-ms" || arg == "--command-timeout-ms" ||
            arg == "--ckg") {
            auto text = value();
            if (!text) return std::unexpected(text.error());
            // Catches both --lib= and an empty word after --lib, so a text option that is set is
            // never empty.
            if (text->empty()) return std::unexpected(fmt::format("{} needs a non-empty value", arg));
            if (arg == "--lib") options.lib = *text;
            else if (arg == "--data-dir") options.data_dir = *text;
            else if (arg == "--boot-config") options.boot_config = *text;
            else if (arg == "--commands") options.commands = *text;
            else if (arg == "--workspace") options.workspace = *text;
            else if (arg == "--editors") options.editors = *text;
            else if (arg == "--ckg") options.ckg = *text;
            else {
                // Only the two timeouts are left here. A name added to the list above needs its
                // own branch before this one, or its value would be read as a number and stored as
                // the command timeout.
                unsigned long long ms = 0;
                auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
                // The number must fill the whole text: 250 passes, while 5s stops at the s, -5 is
                // no unsigned number, and one too large for the type sets ec.
                if (ec != std::errc() || end != text->data() + text->size())
                    return std::unexpected(fmt::format("{}: not a number of milliseconds: {}", arg, *text));
                (arg == "--drain-timeout-ms" ? options.drain_timeout : options.command_timeout) =
                    base::wait_of_ms(ms);
            }
        } else if (arg == "--ws") {
            // The field is set before the result of flag() is looked at; on an error the check
            // after the branches returns and options is dropped.
            ok = flag();
            options.ws = true;
        } else if (arg == "--direct-network") {
            ok = flag();
            options.direct_network = true;
        } else if (arg == "--help" || arg == "-h") {
            // Help does not end the parsing, so a wrong argument after it is still reported as an
            // error.
            ok = flag();
            options.help = true;
        } else if (arg == "--probe") {
            ok = flag();
            options.probe = true;
            // Names run up to the next word with two dashes: --probe A B --ws takes A and B and
            // leaves --ws for the next round. A word with one dash, such as -h, counts as a name.
            while (i + 1 < args.size() && !std::string_view(args[i + 1]).starts_with("--"))
                options.probe_names.emplace_back(args[++i]);
            if (options.probe_names.empty()) return std::unexpected(std::string("--probe needs at least one NAME"));
        } else {
            return std::unexpected(fmt::format("unknown argument: {}", arg));
        }
        if (!ok) return std::unexpected(ok.error());
    }
    // Tested after the loop, so the pair is refused in either order.
    if (options.probe && options.ws) return std::unexpected(std::string("--probe and --ws cannot be combined"));
    return options;
}

}  // namespace corvo::host
