/*
 * Tests the path from the argument list to the configuration and the start-up options, and then
 * the report printed after a run. Arguments go through parse_command_line, which gives either a
 * Cli or a ParseExit; parse_ok and parse_exit unwrap the side a test wants and record a failure
 * for the other. Parsed commands are mostly compared through debug_string, so one text covers all
 * the printed fields, their order and their escaping. The start-up options are read from
 * environment variables, which belong to the whole process, so that test sets and clears them
 * around its calls. The report tests capture stderr and compare it with the returned status.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace corvo::vemo_sandbox {
namespace {

// Records a non-fatal failure and returns a default Cli when parsing stops, because the fatal
// ASSERT macros cannot be used in a function that returns a value. The test goes on after that, so
// the first failure printed is the one to read.
Cli parse_ok(const std::vector<std::string>& args) {
    auto parsed = parse_command_line(args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        ADD_FAILURE() << "parse failed: " << exit->text;
        return Cli{};
    }
    return std::get<Cli>(parsed);
}

// The counterpart of parse_ok. A request for help also ends in a ParseExit, with status 0, so
// getting one here does not by itself mean a usage error.
ParseExit parse_exit(const std::vector<std::string>& args) {
    auto parsed = parse_command_line(args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
    ADD_FAILURE() << "parsed although it should not: " << debug_string(std::get<Cli>(parsed));
    return {};
}

// The first colon splits type from path and later ones belong to the path: "ro:/a:b" gives "/a:b".
// Type names are case-sensitive, and an empty path is accepted.
TEST(FilePerm, TextForm) {
    EXPECT_EQ(file_perm_from_str("ro:/a:b"), SandboxFilePerm(ReadOnly{"/a:b"}));
    EXPECT_EQ(file_perm_from_str("inherit:"), SandboxFilePerm(Inherit{""}));
    EXPECT_EQ(file_perm_from_str("i:/x"), SandboxFilePerm(Inherit{"/x"}));
    EXPECT_EQ(file_perm_from_str("readonly:/x"), SandboxFilePerm(ReadOnly{"/x"}));
    EXPECT_EQ(file_perm_from_str("RO:/x").error(), "Unknown permission type 'RO'. Supported types: inherit, ro");
    // With a colon but nothing before it, the type is empty and reported as unknown; without any
    // colon, as in the next case, the format itself is rejected.
    EXPECT_EQ(file_perm_from_str(":/x").error(), "Unknown permission type ''. Supported types: inherit, ro");
    EXPECT_EQ(file_perm_from_str("/x").error(), "Invalid format '/x'. Expected 'type:path'");
    // Network permissions also split at the first colon, so the port stays with the host:
    // "example.com:443".
    EXPECT_EQ(net_perm_from_str("allow:example.com:443"), (NetPerm{true, "example.com:443"}));
    EXPECT_EQ(net_perm_from_str("deny:10.0.0.1"), (NetPerm{false, "10.0.0.1"}));
    EXPECT_FALSE(net_perm_from_str("block:x"));
}

TEST(CommandLine, ParsesEachSubcommand) {
    // Covers both ways to give a value, after a space and after "=". A value that starts with a
    // dash, here "-rf x", must still be taken as the value of --command-line and not as options.
    auto exec = parse_ok({"exec", "--storage-path", "/s", "--config-name=c", "--shell-path", "/bin/sh",
                          "--command-line", "-rf x"});
    EXPECT_EQ(debug_string(exec), "Cli { command: Exec { storage_path: \"/s\", config_name: \"c\", shell_path: "
                                  "\"/bin/sh\", command_line: \"-rf x\", dry_run: false } }");
    // --dry-run takes no value, so the --storage-path right after it must still be read as an
    // option.
    auto dry = parse_ok({"exec", "--dry-run", "--storage-path", "/s", "--config-name", "c", "--shell-path", "/bin/sh",
                         "--command-line", "x"});
    EXPECT_TRUE(std::get<Exec>(dry.command).dry_run);

    // Repeated --file-perm options add up in the order given, while the two longer forms fill
    // lists of their own.
    auto upsert = parse_ok({"upsert-config", "--storage-path", "/s", "--config-name", "c", "--file-perm", "i:/a",
                            "--file-perm", "ro:/b", "--file-perm-readonly", "/r", "--file-perm-inherit-user", "/u",
                            "--password", "--check-and-recovery-env"});
    EXPECT_EQ(debug_string(upsert),
              "Cli { command: UpsertConfig { storage_path: \"/s\", config_name: \"c\", file_perm_inherit_user: "
              "[\"/u\"], file_perm_readonly: [\"/r\"], file_perm: [Inherit(\"/a\"), ReadOnly(\"/b\")], password: "
              "true, check_and_recovery_env: true } }");

    auto install = parse_ok({"install-dependency", "--storage-path", "/s"});
    EXPECT_EQ(debug_string(install),
              "Cli { command: InstallDependency { storage_path: \"/s\", password: false } }");
    auto check = parse_ok({"environment-check", "--config-name", "q\"\\\t\n\r\x01", "--storage-path", "/s"});
    EXPECT_EQ(debug_string(check), "Cli { command: EnvironmentCheck { storage_path: \"/s\", config_name: "
                                   "\"q\\\"\\\\\\t\\n\\r\\u{1}\" } }");
}

// Usage errors end with status 2 and text for stderr, requested help with status 0 and text for
// stdout. An empty command line shows the usage too, but counts as an error.
TEST(CommandLine, UsageErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool to_stderr;
        // Looked up as a substring, so a row fixes just the part of the message that matters to
        // it.
        const char* text_part;
    };
    const std::vector<std::string> exec_args = {"exec", "--storage-path", "/s", "--config-name", "c",
                                                "--shell-path", "/bin/sh", "--command-line", "x"};
    // Appends to a complete, valid exec command, so the added arguments are the sole reason for
    // the error.
    auto with = [&](std::vector<std::string> extra) {
        auto args = exec_args;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    for (const Case& c : {
             Case{{}, 2, true, "Usage: vemo-sandbox <COMMAND>"},
             Case{{"--help"}, 0, false, "A lightweight terminal sandbox executor"},
             Case{{"help"}, 0, false, "environment-check   Check the sandbox environment configuration"},
             Case{{"help", "exec"}, 0, false, "Run command in the sandbox"},
             Case{{"exec", "-h"}, 0, false, "Shell path to use in the sandbox (e.g., \"/bin/bash\", \"/bin/sh\")"},
             Case{{"upsert-config", "--help"}, 0, false, "[default: false]"},
             Case{{"frobnicate"}, 2, true, "unrecognized subcommand 'frobnicate'"},
             Case{{"--version"}, 2, true, "unexpected argument '--version'"},
             Case{with({"--dry-run", "true"}), 2, true, "unexpected argument 'true'"},
             Case{with({"--dry-run=true"}), 2, true, "unexpected value 'true' for '--dry-run'"},
             Case{with({"--storage-path", "/t"}), 2, true, "cannot be used multiple times"},
             Case{{"install-dependency", "--storage-path", "/s", "--config-name", "c"}, 2, true,
                  "unexpected argument '--config-name'"},
             Case{{"exec", "--storage-path", "/s"}, 2, true, "--config-name <CONFIG_NAME>\n  --shell-path <SHELL_PATH>"},
             Case{{"exec", "--storage-path"}, 2, true, "a value is required for '--storage-path <STORAGE_PATH>'"},
             Case{{"upsert-config", "--storage-path", "/s", "--config-name", "c", "--file-perm", "RO:/x"}, 2, true,
                  "Unknown permission type 'RO'. Supported types: inherit, ro"},
             Case{{"upsert-config", "--storage-path", "/s", "--config-name", "c", "--net-perm", "maybe:x"}, 2, true,
                  "Unknown network permission type 'maybe'"},
             Case{{"environment-check", "--storage-path", "/s\xff", "--config-name", "c"}, 2, true, "invalid UTF-8"},
         }) {
        ParseExit exit = parse_exit(c.args);
        // The rows have no names, so the text is streamed into each check to show which one
        // failed.
        EXPECT_EQ(exit.status, c.status) << exit.text;
        EXPECT_EQ(exit.to_stderr, c.to_stderr) << exit.text;
        EXPECT_NE(exit.text.find(c.text_part), std::string::npos) << exit.text;
    }
}

TEST(CommandLine, RenderingsOfRecords) {
    // The pretty form puts the value on an indented line of its own with a trailing comma; the
    // debug form below stays on one line.
    EXPECT_EQ(pretty_string(SandboxFilePerm(ReadOnly{"/etc"})), "ReadOnly(\n    \"/etc\",\n)");
    EXPECT_EQ(debug_string(SandboxFilePerm(Inherit{"/a\"b"})), "Inherit(\"/a\\\"b\")");
    sandbox::EnvironmentCheckResult result{true, true, false, false, true, false};
    EXPECT_EQ(pretty_string(result),
              "EnvironmentCheckResult {\n    supported: true,\n    kernel_ready: true,\n    dependencies_installed: "
              "false,\n    needs_privilege_for_deps: false,\n    needs_privilege_for_config: true,\n    configured: "
              "false,\n}");
}

TEST(CommandLine, ConfigurationFromOptions) {
    auto cli = parse_ok({"upsert-config", "--storage-path", "/s", "--config-name", "c", "--file-perm-inherit-user",
                         "/u", "--net-perm", "deny:udp://8.8.8.8:53", "--file-perm", "ro:/etc",
                         "--file-perm-readonly", "/r", "--net-perm", "allow:example.com"});
    // The result is ordered by option, not by position on the command line: --file-perm, then
    // --file-perm-inherit-user, then --file-perm-readonly, then --net-perm. So "/etc" comes before
    // "/u" although "/u" was given first, and the two network rules keep their own order.
    auto config = make_config(std::get<UpsertConfig>(cli.command));
    using sandbox::PermissionKind;
    EXPECT_EQ(config, (sandbox::SandboxConfig{"c",
                                              {{PermissionKind::file_read_only, "/etc"},
                                               {PermissionKind::file_inherit_user, "/u"},
                                               {PermissionKind::file_read_only, "/r"},
                                               {PermissionKind::network_deny, "udp://8.8.8.8:53"},
                                               {PermissionKind::network_allow, "example.com"}}}));
}

TEST(InitOptions, ParentFoldersAndTraceFile) {
    // The parent is taken from the text alone: a bare name has an empty parent, while "/" and the
    // empty string have none.
    for (auto [path, parent] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"/opt/tools/vemo-sandbox", "/opt/tools"},
             {"./vemo-sandbox", "."},
             {"vemo-sandbox", ""},
             {"/vemo-sandbox", "/"},
             {"/", std::nullopt},
             {"", std::nullopt}}) {
        EXPECT_EQ(textual_parent(path), parent) << path;
    }

    // mkdtemp replaces the six X in place, so base must be a modifiable string and holds the real
    // folder name afterwards.
    std::string base = (std::filesystem::temp_directory_path() / "corvo-init-options-XXXXXX").string();
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    // Neither "deep" nor "er" exists yet, so the call below has to create both before it can
    // create the file.
    std::string trace = base + "/deep/er/trace.log";
    ::setenv("VEMO_SANDBOX_TRACE_FILE", trace.c_str(), 1);
    ::setenv("VEMO_SANDBOX_CLI_PATH", "/opt/tools/vemo-sandbox", 1);
    ::setenv("VEMO_SANDBOX_LOG_DIR", "/logs", 1);
    ::unsetenv("VEMO_SANDBOX_DUMP_DIR");
    // VEMO_SANDBOX_CLI_PATH wins over the program path passed in: the folder is "/opt/tools", not
    // "./elsewhere".
    auto options = get_init_options(true, "./elsewhere/vemo-sandbox");
    EXPECT_EQ(options.cli_dir, "/opt/tools");
    EXPECT_EQ(options.log_dir, "/logs");
    EXPECT_EQ(options.dump_dir, std::nullopt);
    EXPECT_EQ(options.trace_file, trace);
    EXPECT_TRUE(options.for_exec);
    EXPECT_TRUE(std::filesystem::is_regular_file(trace));
    EXPECT_EQ(std::filesystem::file_size(trace), 0u);

    ::unsetenv("VEMO_SANDBOX_CLI_PATH");
    ::setenv("VEMO_SANDBOX_TRACE_FILE", "/proc/forbidden/trace.log", 1);
    // With the variable cleared, the argument decides the folder. No folder can be made under
    // /proc, yet the call must still return and keep the configured trace path.
    options = get_init_options(false, "./vemo-sandbox");
    EXPECT_EQ(options.cli_dir, ".");
    EXPECT_EQ(options.trace_file, "/proc/forbidden/trace.log");
    EXPECT_FALSE(get_init_options(false, std::nullopt).cli_dir);
    ::unsetenv("VEMO_SANDBOX_TRACE_FILE");
    ::unsetenv("VEMO_SANDBOX_LOG_DIR");
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace corvo::vemo_sandbox

#include "launcher.hpp"

namespace corvo::vemo_sandbox {
namespace {

TEST(ExecReport, RestrictedResourcesAndExitStatus) {
    using sandbox::FileWrite;
    using sandbox::NetworkDeny;
    const std::string hint =
        "  Hint: You can configure sandbox rules via Settings -> Conversation -> Custom Sandbox Configuration.\n";
    struct Case {
        sandbox::SandboxExecResult result;
        std::string err;
        int status;
    };
    std::vector<sandbox::RestrictedResource> mixed = {FileWrite{"/etc/x"}, NetworkDeny{"tcp://1.2.3.4:80"},
                                                      NetworkDeny{"udp://8.8.8.8:53"}, NetworkDeny{"10.0.0.1"},
                                                      FileWrite{"/etc/y"}};
    // A restricted run that ended with 0 is turned into 1 when a resource list is present, even an
    // empty one. Without a list it stays 0 and the hint is left out; a status such as 9 or -1 is
    // passed through. In the last case "/c,d" stays bare because the separator is a comma plus a
    // space.
    for (const Case& c : std::vector<Case>{
             {{0, 0, true, mixed, std::nullopt},
              "VEMO Sandbox Error: hit restricted\n  Not allow operate files: /etc/x, /etc/y\n  Not allow tcp network "
              "access: 1.2.3.4:80, 10.0.0.1\n  Not allow udp network access: 8.8.8.8:53\n" + hint,
              1},
             {{9, 0, true, mixed, std::nullopt}, "", 9},
             {{0, 0, true, std::vector<sandbox::RestrictedResource>{}, std::nullopt},
              "VEMO Sandbox Error: hit restricted\n" + hint, 1},
             {{0, 0, true, std::nullopt, std::nullopt}, "VEMO Sandbox Error: hit restricted\n", 0},
             {{-1, 9, false, std::vector<sandbox::RestrictedResource>{}, std::nullopt}, "", -1},
             // A path that holds the separator (or starts with a quote) is quoted; the paths left out are counted.
             {{0, 0, true, std::vector<sandbox::RestrictedResource>{FileWrite{"/a, b"}, FileWrite{"\"q\"\\\\"},
                                                                   FileWrite{"/c,d"}},
               std::nullopt, 7},
              "VEMO Sandbox Error: hit restricted\n  Not allow operate files: \"/a, b\", \"\\\"q\\\"\\\\\", /c,d, and 7 more\n" +
                  hint,
              1},
         }) {
        ::testing::internal::CaptureStderr();
        int status = report_exec_result(c.result);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        // An empty err means the text is not compared, so the rows with status 9 and -1 check the
        // status alone.
        if (!c.err.empty()) {
            EXPECT_EQ(err, c.err);
        }
    }
}

}  // namespace
}  // namespace corvo::vemo_sandbox
