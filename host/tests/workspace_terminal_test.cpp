// Commands that corvo-host runs for the IDE: output, exit codes, bounded output, input, stopping,
// time-outs, the sandbox launcher and the environment the children get.

#include "workspace_commands.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using corvo::host::WorkspaceCommands;
using corvo::host::WorkspaceSettings;
using namespace std::chrono_literals;

constexpr std::string_view tooling = "kesto.common.commands.tooling.";

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("host-terminal-" + std::to_string(::getpid()));
        fs::create_directories(base_ / "ws" / "sub");
    }
    void TearDown() override {
        workspace_.reset();
        fs::remove_all(base_);
    }

    WorkspaceCommands& workspace(WorkspaceSettings settings = WorkspaceCommands::default_settings()) {
        workspace_ = std::make_unique<WorkspaceCommands>(base_ / "ws", std::move(settings));
        return *workspace_;
    }

    json::value call(std::string_view name, const json::object& args) {
        return *workspace_->perform(std::string(tooling) + std::string(name), args);
    }

    // Starts a shell command line; its reply's data.
    json::object start(const std::string& line, json::object extra = {}) {
        json::object args{{"toolCallId", "call-1"}, {"command", line}, {"args", json::array()}, {"isShell", true},
                          {"execEnv", "host"}};
        for (auto& [k, v] : extra) args[k] = v;
        auto reply = call("runCommandInTerminal", args);
        EXPECT_EQ(reply.at("code"), 0) << reply;
        return reply.at("data").as_object();
    }

    json::object status(const json::object& started, std::int64_t characters = 1000) {
        auto reply = call("checkRunCommandStatus", {{"commandId", started.at("commandId")},
                                                   {"outputCharacterCount", characters},
                                                   {"outputPriority", "bottom"}});
        EXPECT_EQ(reply.at("code"), 0) << reply;
        return reply.at("data").as_object();
    }

    // The command's end, waited for generously (a busy machine).
    json::object finished(const json::object& started, std::int64_t characters = 1000) {
        EXPECT_TRUE(workspace_->wait_command(std::string(started.at("commandId").as_string()), 60s));
        return status(started, characters);
    }

    fs::path base_;
    std::unique_ptr<WorkspaceCommands> workspace_;
};

bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0; }

TEST_F(Terminal, RunsCommandsAndReportsOutputAndExitCodes) {
    workspace();
    struct Case {
        const char* line;
        int exit_code;
        const char* output;
    };
    for (const Case& c : {Case{"echo hi", 0, "hi\n"}, Case{"echo out; exit 3", 3, "out\n"}, Case{"pwd", 0, nullptr},
                          Case{"printf 'a\\nb'", 0, "a\nb"}, Case{"kill -TERM $$", 128 + SIGTERM, ""}}) {
        auto started = start(c.line);
        EXPECT_EQ(started.at("commandId").as_string().empty(), false);
        EXPECT_GT(started.at("pid").as_int64(), 0);
        auto end = finished(started);
        EXPECT_EQ(end.at("status"), "Exited") << c.line;
        EXPECT_EQ(end.at("exitCode"), c.exit_code) << c.line;
        if (c.output) EXPECT_EQ(end.at("stdout"), c.output) << c.line;
        else EXPECT_EQ(end.at("stdout"), json::value(fs::canonical(base_ / "ws").string() + "\n"));
    }
    // Not a shell line: the program with its arguments, in the folder asked for.
    auto args = call("runCommandInTerminal", {{"command", "pwd"}, {"args", json::array()}, {"isShell", false}, {"cwd", "sub"}});
    ASSERT_EQ(args.at("code"), 0);
    EXPECT_EQ(finished(args.at("data").as_object()).at("stdout"), json::value(fs::canonical(base_ / "ws" / "sub").string() + "\n"));
    EXPECT_EQ(call("runCommandInTerminal", {{"command", "pwd"}, {"cwd", "../"}}).at("code"), 4005);
    auto missing = call("runCommandInTerminal", {{"command", "no-such-program-here"}, {"isShell", false}});
    EXPECT_EQ(missing.at("code"), 1);
    EXPECT_NE(missing.at("errorMessage").as_string().find("No such file or directory"), std::string::npos) << missing;
    EXPECT_EQ(call("checkRunCommandStatus", {{"commandId", "cmd-999"}}).at("data").at("status"), "CommandIdNotFound");
    EXPECT_EQ(call("checkRunCommandStatus", {{"commandId", ""}}).at("code"), 4008);
}

TEST_F(Terminal, LargeOutputKeepsItsNewestPartBehindAMarker) {
    auto settings = WorkspaceCommands::default_settings();
    settings.terminal.output_bytes = 64 * 1024;
    settings.terminal.file_bytes = 1024 * 1024;
    workspace(settings);
    // 50 MB of output, then a last line.
    auto started = start("head -c 50000000 /dev/zero | tr '\\0' x; echo; echo last-line",
                         {{"enableToolCallResultFile", true}, {"toolCallResultFileThreshold", 1000}});
    auto end = finished(started, 10'000'000);
    ASSERT_EQ(end.at("status"), "Exited");
    std::string out(end.at("stdout").as_string());
    EXPECT_TRUE(out.starts_with("[... ")) << out.substr(0, 80);
    EXPECT_NE(out.find(" bytes of earlier output dropped ...]\n"), std::string::npos);
    EXPECT_LE(out.size(), 64u * 1024 + 100);
    EXPECT_TRUE(out.ends_with("x\nlast-line\n"));
    EXPECT_EQ(std::string(end.at("terminalCursor").as_string()), std::to_string(50000000 + 1 + 10));
    // The result file holds the output from its start, capped.
    ASSERT_TRUE(end.at("toolCallResultFilePath").is_string());
    std::string file(end.at("toolCallResultFilePath").as_string());
    EXPECT_EQ(fs::file_size(file), 1024u * 1024);
    fs::remove(file);
    // A window of the newest characters.
    EXPECT_EQ(status(started, 10).at("stdout"), "last-line\n");
}

TEST_F(Terminal, StoppedCommandsLoseTheirWholeProcessGroup) {
    workspace();
    auto started = start("sleep 600 & sleep 600; echo never");
    auto pgid = static_cast<pid_t>(started.at("pid").as_int64());
    EXPECT_EQ(started.at("status"), "Running");
    EXPECT_EQ(status(started).at("status"), "Running");
    EXPECT_TRUE(group_alive(pgid));
    EXPECT_EQ(call("killTerminalRunningCommand", {{"commandId", started.at("commandId")}}), json::parse(R"({"code":0,"data":null})"));
    auto end = finished(started);
    EXPECT_EQ(end.at("status"), "Exited");
    EXPECT_EQ(end.at("exitCode"), 128 + SIGTERM);
    // The background sleep went with the group.
    for (int i = 0; i < 100 && group_alive(pgid); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(group_alive(pgid));
    EXPECT_EQ(call("killTerminalRunningCommand", {{"commandId", "cmd-999"}}).at("code"), 4009);
}

TEST_F(Terminal, ACommandThatIgnoresTermIsKilledAfterItsTimeOut) {
    auto settings = WorkspaceCommands::default_settings();
    settings.terminal.timeout = 300ms;
    settings.terminal.kill_grace = 300ms;
    workspace(settings);
    auto started = start("trap '' TERM; sleep 600");
    auto end = finished(started);
    EXPECT_EQ(end.at("status"), "Exited");
    EXPECT_EQ(end.at("exitCode"), 128 + SIGKILL);
}

TEST_F(Terminal, CommandsStillRunningEndWithTheHost) {
    workspace();
    auto started = start("sleep 600");
    auto pgid = static_cast<pid_t>(started.at("pid").as_int64());
    workspace_->stop_commands();
    EXPECT_EQ(status(started).at("status"), "Exited");
    EXPECT_FALSE(group_alive(pgid));
}

TEST_F(Terminal, InputReachesTheCommand) {
    workspace();
    auto started = start("read line; echo got:$line");
    auto sent = call("sendToCommand", {{"commandId", started.at("commandId")}, {"text", "abc\n"}, {"lastTerminalCursor", nullptr}});
    EXPECT_EQ(sent, json::parse(R"({"code":0,"data":{"status":"success"}})"));
    auto end = finished(started);
    EXPECT_EQ(end.at("stdout"), "got:abc\n");
    EXPECT_EQ(call("sendToCommand", {{"commandId", started.at("commandId")}, {"text", "x"}}).at("code"), 5007);
    EXPECT_EQ(call("sendToCommand", {{"commandId", "cmd-999"}, {"text", "x"}}).at("code"), 4009);
}

TEST_F(Terminal, ChildrenGetTheCleanedEnvironment) {
    ::setenv("CORVO_DB_KEY_MATERIAL", "very-secret", 1);
    workspace();
    auto started = start("echo ${CORVO_DB_KEY_MATERIAL:-unset} $EXTRA", {{"env", {{"EXTRA", "given"}}}});
    EXPECT_EQ(finished(started).at("stdout"), "unset given\n");
    ::unsetenv("CORVO_DB_KEY_MATERIAL");
}

TEST_F(Terminal, SandboxedCommandsGoThroughTheLauncher) {
    // A stand-in launcher that prints the arguments it was given.
    auto launcher = base_ / "launcher.sh";
    std::ofstream(launcher) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n";
    fs::permissions(launcher, fs::perms::owner_all);
    auto settings = WorkspaceCommands::default_settings();
    settings.sandbox_program = launcher.string();
    workspace(settings);
    auto started = start("echo 'a b'", {{"execEnv", "sandbox"}, {"sandboxStoragePath", "/store"}, {"sandboxConfigName", "cfg"}});
    EXPECT_EQ(finished(started).at("stdout"),
              "[exec][--storage-path][/store][--config-name][cfg][--shell-path][/bin/bash][--command-line][echo 'a b']");
    auto program = call("runCommandInTerminal", {{"command", "ls"}, {"args", json::array{"-l", "a b"}}, {"isShell", false},
                                                 {"execEnv", "sandbox"}, {"sandboxStoragePath", "/s"}, {"sandboxConfigName", "c"}});
    EXPECT_TRUE(std::string(finished(program.at("data").as_object()).at("stdout").as_string()).ends_with("[--command-line][ls -l 'a b']"));
    EXPECT_EQ(call("runCommandInTerminal", {{"command", "ls"}, {"execEnv", "sandbox"}}).at("code"), 4001);
}

}  // namespace
