/*
 * Turns command-line arguments into either a typed command or a ready exit with its text and
 * status, and builds the sandbox configuration and start options from what was parsed. One static
 * table of subcommands drives the usage lines, the help texts and the parsing, so the three agree.
 * parse_command_line settles help requests and unknown names, then hands the arguments to
 * parse_subcommand, which checks them against the table entry before filling a command struct. The
 * remaining functions print commands and results in a nested debug form.
 */
#include "cli.hpp"

#include "corvo/base/env.hpp"
#include "corvo/sandbox/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace corvo::vemo_sandbox {

using sandbox::debug_quote;

namespace {

constexpr std::string_view program_name = "vemo-sandbox";

// The table fills these fields by position, so their order matters. The views point at string
// literals and stay valid for the whole run.
struct OptionSpec {
    std::string_view name;
    std::string_view value_name;  // empty for a switch
    bool required = false;
    bool repeatable = false;
    std::string_view help;
    std::string_view default_text = {};
};

struct SubcommandSpec {
    std::string_view name;
    std::string_view about;
    std::vector<OptionSpec> options;
};

const OptionSpec storage_path_opt{"storage-path", "STORAGE_PATH", true, false, "Configuration file storage directory"};
const OptionSpec config_name_opt{"config-name", "CONFIG_NAME", true, false, "Configuration file name"};
// A switch, so a password typed after it is rejected as an unexpected argument; the parsed command
// records only that the switch was given.
const OptionSpec password_opt{"password", "", false, false, "Root password"};

const std::vector<SubcommandSpec>& subcommands() {
    // Built once on first use and never changed. find_subcommand returns pointers into it, and the
    // parser's map keys are views of its option names.
    static const std::vector<SubcommandSpec> specs = {
        {"environment-check", "Check the sandbox environment configuration", {storage_path_opt, config_name_opt}},
        {"install-dependency", "Install sandbox dependencies", {storage_path_opt, password_opt}},
        {"upsert-config",
         "Generate/update the sandbox configuration file and compile the sandbox",
         {storage_path_opt,
          config_name_opt,
          {"file-perm-inherit-user", "FILE_PERM_INHERIT_USER", false, true,
           "File paths to inherit the user permission from the host"},
          {"file-perm-readonly", "FILE_PERM_READONLY", false, true, "File paths to set readonly permission in the sandbox"},
          {"file-perm", "FILE_PERM", false, true, "File paths to inherit or readonly permission in the sandbox"},
          {"net-perm", "NET_PERM", false, true, "Network rules to allow or deny in the sandbox (allow:HOST or deny:HOST)"},
          password_opt,
          {"check-and-recovery-env", "", false, false, "Check and recover the sandbox environment if it is corrupted",
           "false"}}},
        {"exec",
         "Run command in the sandbox",
         {storage_path_opt,
          config_name_opt,
          {"shell-path", "SHELL_PATH", true, false,
           "Shell path to use in the sandbox (e.g., \"/bin/bash\", \"/bin/sh\")"},
          {"command-line", "COMMAND_LINE", true, false, "Command line arguments for the process to start"},
          {"dry-run", "", false, false, "Dry run mode - only log what would be executed without actually running",
           "false"}}},
    };
    return specs;
}

std::string option_usage(const OptionSpec& opt) {
    if (opt.value_name.empty()) return fmt::format("--{}", opt.name);
    return fmt::format("--{} <{}>", opt.name, opt.value_name);
}

std::string subcommand_usage(const SubcommandSpec& spec) {
    std::string usage = fmt::format("Usage: {} {}", program_name, spec.name);
    // Optional options are summed up as [OPTIONS], while required ones are spelled out. With none
    // optional, environment-check reads "Usage: vemo-sandbox environment-check --storage-path
    // <STORAGE_PATH> --config-name <CONFIG_NAME>".
    bool has_optional = std::any_of(spec.options.begin(), spec.options.end(), [](const auto& o) { return !o.required; });
    if (has_optional) usage += " [OPTIONS]";
    for (const auto& opt : spec.options) {
        if (opt.required) usage += " " + option_usage(opt);
    }
    return usage;
}

std::string program_usage() { return fmt::format("Usage: {} <COMMAND>", program_name); }

std::string program_help() {
    std::string text = "A lightweight terminal sandbox executor\n\n" + program_usage() + "\n\nCommands:\n";
    // The column is 18 wide because "install-dependency", the longest name, has 18 characters; a
    // longer one would push its description out of line.
    for (const auto& spec : subcommands()) text += fmt::format("  {:<18}  {}\n", spec.name, spec.about);
    text += fmt::format("  {:<18}  {}\n", "help", "Print this message or the help of the given subcommand(s)");
    text += "\nOptions:\n  -h, --help  Print help\n";
    return text;
}

std::string subcommand_help(const SubcommandSpec& spec) {
    std::string text = fmt::format("{}\n\n{}\n\nOptions:\n", spec.about, subcommand_usage(spec));
    std::size_t width = std::string_view("-h, --help").size();
    // The 4 extra columns are the indent that stands where "-h, " stands in the help row, so all
    // long names line up. "--storage-path <STORAGE_PATH>" has 29 characters and so needs a width
    // of 33.
    for (const auto& opt : spec.options) width = std::max(width, option_usage(opt).size() + 4);
    for (const auto& opt : spec.options) {
        std::string help(opt.help);
        if (!opt.default_text.empty()) help += fmt::format(" [default: {}]", opt.default_text);
        text += fmt::format("  {:<{}}  {}\n", "    " + option_usage(opt), width, help);
    }
    text += fmt::format("  {:<{}}  {}\n", "-h, --help", width, "Print help");
    return text;
}

ParseExit usage_error(std::string_view message, std::string_view usage) {
    // Errors carry true and status 2, while help that was asked for carries false and 0.
    return ParseExit{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage), true, 2};
}

// Returns null for an unknown name. "help" is not in the table, so callers deal with it
// themselves.
const SubcommandSpec* find_subcommand(std::string_view name) {
    for (const auto& spec : subcommands()) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

// Gives an empty view for an absent option, the same as for an option with an empty value. The
// view points into the map and must not outlive it.
std::string_view single(const std::map<std::string_view, std::vector<std::string>>& values, std::string_view name) {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? std::string_view() : std::string_view(it->second.front());
}

std::vector<std::string> all(const std::map<std::string_view, std::vector<std::string>>& values,
                             std::string_view name) {
    auto it = values.find(name);
    return it == values.end() ? std::vector<std::string>{} : it->second;
}

std::variant<Cli, ParseExit> parse_subcommand(const SubcommandSpec& spec, const std::vector<std::string>& args) {
    std::string usage = subcommand_usage(spec);
    // Keyed by the names in the table rather than by text from the arguments. An option has an
    // entry exactly when it was given, which the checks for repeats, required options and switches
    // all use.
    std::map<std::string_view, std::vector<std::string>> values;
    std::vector<SandboxFilePerm> file_perms;
    std::vector<NetPerm> net_perms;

    // Starts at 1 because args[0] is the subcommand's own name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help wins over missing required options, as those are checked after the loop, but an
        // error in an earlier argument is reported first.
        if (arg == "-h" || arg == "--help") return ParseExit{subcommand_help(spec), false, 0};
        // Subcommands take no positional arguments. The length test also turns away a bare "--",
        // which has no option name.
        if (arg.size() <= 2 || !arg.starts_with("--")) {
            return usage_error(fmt::format("unexpected argument '{}' found", arg), usage);
        }
        std::string_view body = std::string_view(arg).substr(2);
        auto eq = body.find('=');
        // Only the first equals sign divides name from value: "--command-line=A=1" gives
        // "command-line" and "A=1". Without one, eq is npos and substr returns the whole body.
        std::string_view name = body.substr(0, eq);
        auto opt = std::find_if(spec.options.begin(), spec.options.end(), [&](const auto& o) { return o.name == name; });
        if (opt == spec.options.end()) {
            return usage_error(fmt::format("unexpected argument '--{}' found", name), usage);
        }
        if (!opt->repeatable && values.contains(opt->name)) {
            return usage_error(fmt::format("the argument '{}' cannot be used multiple times", option_usage(*opt)), usage);
        }
        std::string value;
        // A switch is true by being present, so "--dry-run=false" is an error rather than a way to
        // turn it off.
        if (opt->value_name.empty()) {
            if (eq != std::string_view::npos) {
                return usage_error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                               body.substr(eq + 1), name),
                                   usage);
            }
            value = "true";
        } else if (eq != std::string_view::npos) {
            // "--shell-path=" supplies an empty value, which still counts as given in the check
            // for required options.
            value = std::string(body.substr(eq + 1));
        } else if (i + 1 < args.size()) {
            // Takes the next argument whatever it looks like, so "--command-line --help" passes
            // "--help" as the value. Advancing i keeps the loop from reading it again as an
            // option.
            value = args[++i];
        } else {
            return usage_error(fmt::format("a value is required for '{}' but none was supplied", option_usage(*opt)),
                               usage);
        }
        // Permission rules are parsed as they are met, so a bad one is reported with its own text
        // and the parser's reason. The typed lists keep the order of the command line.
        if (opt->name == "file-perm") {
            auto perm = file_perm_from_str(value);
            if (!perm) {
                return usage_error(
                    fmt::format("invalid value '{}' for '{}': {}", value, option_usage(*opt), perm.error()), usage);
            }
            file_perms.push_back(std::move(*perm));
        } else if (opt->name == "net-perm") {
            auto perm = net_perm_from_str(value);
            if (!perm) {
                return usage_error(
                    fmt::format("invalid value '{}' for '{}': {}", value, option_usage(*opt), perm.error()), usage);
            }
            net_perms.push_back(std::move(*perm));
        }
        // Typed rules are stored here as raw text too, though the command is built from the parsed
        // lists. The value is moved only now because the error messages above still quote it.
        values[opt->name].push_back(std::move(value));
    }

    // Collects all missing options so that one run reports them together, in table order.
    std::string missing;
    for (const auto& opt : spec.options) {
        if (opt.required && !values.contains(opt.name)) missing += "\n  " + option_usage(opt);
    }
    if (!missing.empty()) {
        return usage_error("the following required arguments were not provided:" + missing, usage);
    }

    // Copies out of the map, because the returned command outlives it.
    auto text = [&](std::string_view name) { return std::string(single(values, name)); };
    auto flag = [&](std::string_view name) { return values.contains(name); };
    if (spec.name == "environment-check") return Cli{EnvironmentCheck{text("storage-path"), text("config-name")}};
    if (spec.name == "install-dependency") return Cli{InstallDependency{text("storage-path"), flag("password")}};
    if (spec.name == "upsert-config") {
        return Cli{UpsertConfig{text("storage-path"), text("config-name"), all(values, "file-perm-inherit-user"),
                                all(values, "file-perm-readonly"), std::move(file_perms), std::move(net_perms),
                                flag("password"), flag("check-and-recovery-env")}};
    }
    // The other names in the table have returned above, so this is exec. A new subcommand needs
    // its own branch before this line, or it would come back as an Exec.
    return Cli{Exec{text("storage-path"), text("config-name"), text("shell-path"), text("command-line"),
                    flag("dry-run")}};
}

std::string list_string(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out + "]";
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

// std::visit needs an overload for each command type, so a new command does not compile until it
// has one here. Doubled braces in the formats print as single ones.
struct DebugVisitor {
    std::string operator()(const EnvironmentCheck& c) const {
        return fmt::format("EnvironmentCheck {{ storage_path: {}, config_name: {} }}", debug_quote(c.storage_path),
                           debug_quote(c.config_name));
    }
    std::string operator()(const InstallDependency& c) const {
        return fmt::format("InstallDependency {{ storage_path: {}, password: {} }}", debug_quote(c.storage_path),
                           bool_text(c.password));
    }
    std::string operator()(const UpsertConfig& c) const {
        auto quoted = [](const std::vector<std::string>& items) {
            std::vector<std::string> out;
            for (const auto& item : items) out.push_back(debug_quote(item));
            return list_string(out);
        };
        std::vector<std::string> perms;
        for (const auto& perm : c.file_perm) perms.push_back(debug_string(perm));
        std::string net;
        // Network rules appear only when there are some, unlike the file lists, which print as []
        // when empty.
        if (!c.net_perm.empty()) {
            std::vector<std::string> rules;
            for (const auto& rule : c.net_perm) {
                rules.push_back(fmt::format("{}({})", rule.allow ? "Allow" : "Deny", debug_quote(rule.target)));
            }
            net = fmt::format(", net_perm: {}", list_string(rules));
        }
        return fmt::format(
            "UpsertConfig {{ storage_path: {}, config_name: {}, file_perm_inherit_user: {}, file_perm_readonly: {}, "
            "file_perm: {}{}, password: {}, check_and_recovery_env: {} }}",
            debug_quote(c.storage_path), debug_quote(c.config_name), quoted(c.file_perm_inherit_user),
            quoted(c.file_perm_readonly), list_string(perms), net, bool_text(c.password),
            bool_text(c.check_and_recovery_env));
    }
    std::string operator()(const Exec& c) const {
        return fmt::format(
            "Exec {{ storage_path: {}, config_name: {}, shell_path: {}, command_line: {}, dry_run: {} }}",
            debug_quote(c.storage_path), debug_quote(c.config_name), debug_quote(c.shell_path),
            debug_quote(c.command_line), bool_text(c.dry_run));
    }
};

const std::string& perm_path(const SandboxFilePerm& perm) {
    // The explicit return type matters: without it the lambda would return a copy, and this
    // function a reference to a dead temporary. The result is valid as long as perm is.
    return std::visit([](const auto& p) -> const std::string& { return p.path; }, perm);
}

std::string_view perm_name(const SandboxFilePerm& perm) {
    return std::holds_alternative<Inherit>(perm) ? "Inherit" : "ReadOnly";
}

}  // namespace

std::expected<SandboxFilePerm, std::string> file_perm_from_str(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(fmt::format("Invalid format '{}'. Expected 'type:path'", text));
    }
    std::string_view type = text.substr(0, colon);
    // Only the first colon divides, so the path may hold more: "ro:/data/a:b" gives a ReadOnly for
    // "/data/a:b".
    std::string path(text.substr(colon + 1));
    // Type names match exactly and in lower case, each with a short and a long form.
    if (type == "i" || type == "inherit") return Inherit{std::move(path)};
    if (type == "ro" || type == "readonly") return ReadOnly{std::move(path)};
    return std::unexpected(fmt::format("Unknown permission type '{}'. Supported types: inherit, ro", type));
}

std::expected<NetPerm, std::string> net_perm_from_str(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(fmt::format("Invalid format '{}'. Expected 'type:target'", text));
    }
    std::string_view type = text.substr(0, colon);
    // The rest after the first colon stays whole, so "allow:localhost:8080" keeps "localhost:8080"
    // as its target.
    std::string target(text.substr(colon + 1));
    if (type == "allow") return NetPerm{true, std::move(target)};
    if (type == "deny") return NetPerm{false, std::move(target)};
    return std::unexpected(fmt::format("Unknown network permission type '{}'. Supported types: allow, deny", type));
}

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
    // Runs before anything else, so a malformed argument is an error even next to --help, and the
    // messages built later quote only valid UTF-8.
    for (const auto& arg : args) {
        if (!sandbox::is_valid_utf8(arg)) {
            return usage_error("invalid UTF-8 was detected in one or more arguments", program_usage());
        }
    }
    // No arguments prints the same text as --help but counts as a usage error, with status 2
    // instead of 0.
    if (args.empty()) return ParseExit{program_help(), true, 2};
    const std::string& first = args.front();
    if (first == "-h" || first == "--help") return ParseExit{program_help(), false, 0};
    if (first == "help") {
        if (args.size() == 1) return ParseExit{program_help(), false, 0};
        const SubcommandSpec* spec = find_subcommand(args[1]);
        if (spec == nullptr) {
            // "help help" shows the general help. Words after the second are not looked at.
            if (args[1] == "help") return ParseExit{program_help(), false, 0};
            return usage_error(fmt::format("unrecognized subcommand '{}'", args[1]), program_usage());
        }
        return ParseExit{subcommand_help(*spec), false, 0};
    }
    // The two help flags were handled above, so any other dash before the subcommand is an unknown
    // option.
    if (first.starts_with("-")) return usage_error(fmt::format("unexpected argument '{}' found", first), program_usage());
    const SubcommandSpec* spec = find_subcommand(first);
    if (spec == nullptr) return usage_error(fmt::format("unrecognized subcommand '{}'", first), program_usage());
    return parse_subcommand(*spec, args);
}

std::string debug_string(const SandboxFilePerm& perm) {
    return fmt::format("{}({})", perm_name(perm), debug_quote(perm_path(perm)));
}

std::string debug_string(const Cli& cli) {
    return fmt::format("Cli {{ command: {} }}", std::visit(DebugVisitor{}, cli.command));
}

std::string pretty_string(const SandboxFilePerm& perm) {
    return fmt::format("{}(\n    {},\n)", perm_name(perm), debug_quote(perm_path(perm)));
}

std::string pretty_string(const sandbox::EnvironmentCheckResult& r) {
    return fmt::format(
        "EnvironmentCheckResult {{\n    supported: {},\n    kernel_ready: {},\n    dependencies_installed: {},\n"
        "    needs_privilege_for_deps: {},\n    needs_privilege_for_config: {},\n    configured: {},\n}}",
        bool_text(r.supported), bool_text(r.kernel_ready), bool_text(r.dependencies_installed),
        bool_text(r.needs_privilege_for_deps), bool_text(r.needs_privilege_for_config), bool_text(r.configured));
}

// Works on the text alone, without touching the file system, so links and ".." stay as written.
// "/usr/bin/tool/" gives "/usr/bin", "a//b" gives "a", "tool" gives an empty string, and both "/"
// and the empty path give nullopt.
std::optional<std::string> textual_parent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // The only slash was the leading one, as in "/tool", so the parent is the root.
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

sandbox::SandboxInitOptions get_init_options(bool for_exec, std::optional<std::string> argv0) {
    sandbox::SandboxInitOptions options;
    // The environment variable takes precedence over argv0. If neither is there, or the path has
    // no parent, cli_dir keeps its default.
    std::optional<std::string> program = base::read_env_var(base::env::sandbox_cli_path);
    if (!program) program = std::move(argv0);
    if (program) {
        if (auto parent = textual_parent(*program)) options.cli_dir = sandbox::utf8_lossy(*parent);
    }
    options.log_dir = base::read_env_var(base::env::sandbox_log_dir);
    options.dump_dir = base::read_env_var(base::env::sandbox_dump_dir);
    options.trace_file = base::read_env_var(base::env::sandbox_trace_file);
    if (options.trace_file) {
        // Failing to prepare the trace file is not an error here: the error code keeps
        // create_directories from throwing and is not read, and the options are returned with the
        // path either way.
        std::error_code ec;
        std::filesystem::path trace(*options.trace_file);
        if (trace.has_parent_path()) std::filesystem::create_directories(trace.parent_path(), ec);
        // Opened only to create the file or empty it, then closed at once. Each call wipes an
        // existing trace, so a call made after tracing has begun would lose what was written.
        int fd = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
    }
    options.for_exec = for_exec;
    return options;
}

sandbox::SandboxConfig make_config(const UpsertConfig& command) {
    using sandbox::PermissionKind;
    sandbox::SandboxConfig config;
    config.name = command.config_name;
    // Permissions are grouped by option, not by their place on the command line: typed file rules
    // first, then inherited paths, read-only paths and network rules. "--file-perm-readonly /a
    // --file-perm i:/b" therefore puts /b before /a. Within a group the given order stays, and
    // repeats are kept.
    for (const auto& perm : command.file_perm) {
        auto kind = std::holds_alternative<Inherit>(perm) ? PermissionKind::file_inherit_user : PermissionKind::file_read_only;
        config.permission.push_back({kind, perm_path(perm)});
    }
    for (const auto& path : command.file_perm_inherit_user) {
        config.permission.push_back({PermissionKind::file_inherit_user, path});
    }
    for (const auto& path : command.file_perm_readonly) {
        config.permission.push_back({PermissionKind::file_read_only, path});
    }
    for (const auto& rule : command.net_perm) {
        config.permission.push_back(
            {rule.allow ? PermissionKind::network_allow : PermissionKind::network_deny, rule.target});
    }
    return config;
}

}  // namespace corvo::vemo_sandbox
