/*
 * Checks how an `rm` that goes to the trash is wired into a user's shell: the environment switch,
 * picking the shell from its path, the rewritten shell arguments, and the script folders on disk.
 * The argument tests compare text only, so the script paths they pass need not exist and no shell
 * is started. The folder tests work on real files inside a TempDir, which has to outlive the
 * loader created in it. Tests that depend on an environment variable set it through ScopedEnv
 * before the call that reads it.
 */
#include "corvo/sandbox/trash_rm.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvo::sandbox {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// An unset variable counts as on. Once set, "1" and "true" in either case turn it on, while "yes"
// and the empty string turn it off. A lone 0xff byte, which is not valid UTF-8, is expected to
// leave it on.
TEST(TrashRm, Switch) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    for (const Case& c : {Case{std::nullopt, true}, Case{"1", true}, Case{"TRUE", true}, Case{"true", true},
                          Case{"yes", false}, Case{"0", false}, Case{"", false}, Case{"false", false},
                          Case{"\xff", true}}) {
        // Lives for one pass of the loop, so the old value is back before the next case sets its
        // own.
        ScopedEnv env("VEMO_SANDBOX_USE_TRASH", c.value);
        EXPECT_EQ(is_trash_rm_enabled(), c.enabled) << c.value.value_or("<unset>");
    }
}

TEST(TrashRm, ShellTypeFromPath) {
    struct Case {
        const char* path;
        std::optional<ShellType> type;
    };
    // The last path component decides, ignoring case, a trailing slash and an extension such as
    // ".exe". The match is on the whole name: "bash5" gives no type.
    for (const Case& c : {Case{"/bin/sh", ShellType::Sh}, Case{"/usr/local/bin/ZSH", ShellType::Zsh},
                          Case{"C:/tools/zsh.exe", ShellType::Zsh}, Case{"bash", ShellType::Bash},
                          Case{"/opt/fish/", ShellType::Fish}, Case{"/bin/bash5", std::nullopt},
                          Case{"/usr/bin/pwsh", std::nullopt}, Case{"", std::nullopt}, Case{"/", std::nullopt},
                          Case{"/x/..", std::nullopt}}) {
        EXPECT_EQ(shell_type_from_path(c.path), c.type) << c.path;
    }
    EXPECT_EQ(shell_stem("/usr/local/bin/PowerShell"), "powershell");
    // A leading dot belongs to the name and does not start an extension.
    EXPECT_EQ(shell_stem("/x/.bashrc"), ".bashrc");
    EXPECT_EQ(shell_stem("/x/\xff"), "");
}

TEST(TrashRm, CommandAfterC) {
    // Everything after the first "-c" is joined with single spaces. A later "-c" is ordinary text,
    // so {"-l", "-c", "a", "-c", "b"} yields "a -c b".
    EXPECT_EQ(extract_command_after_c({"-c", "echo", "hi"}), "echo hi");
    EXPECT_EQ(extract_command_after_c({"-x", "-c"}), "");
    EXPECT_EQ(extract_command_after_c({"-i"}), "");
    EXPECT_EQ(extract_command_after_c({"-l", "-c", "a", "-c", "b"}), "a -c b");
}

TEST(TrashRm, ShellArgsPerShell) {
    TempDir dir;
    auto loader = TrashRmLoader::create(dir.path());
    fs::path script = "/s/trash_rm.x";
    std::vector<std::string> with_c = {"-c", "ls -l"};
    std::vector<std::string> without_c = {"-l"};

    auto sh = loader.get_shell_args(ShellType::Sh, script, with_c);
    EXPECT_EQ(sh.args, (std::vector<std::string>{"-c", ". \"/s/trash_rm.x\" && ls -l"}));
    EXPECT_EQ(loader.get_shell_args(ShellType::Sh, script, without_c).args,
              (std::vector<std::string>{"-c", ". \"/s/trash_rm.x\" && "}));
    EXPECT_EQ(loader.get_shell_args(ShellType::Bash, script, with_c).args,
              (std::vector<std::string>{"-c", "source \"/s/trash_rm.x\" && ls -l"}));
    // With no command to prefix, bash gets the script through its start-up file option, and the
    // caller's own arguments follow.
    EXPECT_EQ(loader.get_shell_args(ShellType::Bash, script, without_c).args,
              (std::vector<std::string>{"--init-file", "/s/trash_rm.x", "-l"}));
    EXPECT_EQ(loader.get_shell_args(ShellType::Zsh, script, with_c).args,
              (std::vector<std::string>{"-c", "source \"/s/trash_rm.x\" && ls -l"}));
    // Fish runs the init command before anything else, so the caller's arguments stay as they
    // were, with or without "-c".
    EXPECT_EQ(loader.get_shell_args(ShellType::Fish, script, with_c).args,
              (std::vector<std::string>{"--init-command", "source \"/s/trash_rm.x\"", "-c", "ls -l"}));
    EXPECT_EQ(loader.get_shell_args(ShellType::Fish, script, without_c).args,
              (std::vector<std::string>{"--init-command", "source \"/s/trash_rm.x\"", "-l"}));
    EXPECT_TRUE(sh.env.empty());

    // A script path cannot turn into shell code.
    EXPECT_EQ(loader.get_shell_args(ShellType::Bash, "/s/$(x)`y`\"z\\", with_c).args[1],
              "source \"/s/\\$(x)\\`y\\`\\\"z\\\\\" && ls -l");
    // Index 1 is the text after "--init-command". Inside double quotes `$` and `"` would end or
    // expand the string, so both need a backslash.
    EXPECT_EQ(loader.get_shell_args(ShellType::Fish, "/s/$x\"", with_c).args[1], "source \"/s/\\$x\\\"\"");
}

TEST(TrashRm, InteractiveZshGetsItsOwnZdotdir) {
    TempDir dir;
    // Must be set before the arguments are built, since the old value has to be handed on in the
    // environment.
    ScopedEnv zdotdir("ZDOTDIR", "/home/me/zdot");
    auto loader = TrashRmLoader::create(dir.path());
    auto args = loader.get_shell_args(ShellType::Zsh, "/s/a\"b.zsh", {"-i"});
    EXPECT_EQ(args.args, (std::vector<std::string>{"-i"}));
    auto folder = loader.script_folder() / "zdotdir";
    // Zsh reads .zshrc from ZDOTDIR, so redirecting that variable loads the script while the
    // arguments stay unchanged.
    EXPECT_EQ(args.env.at("ZDOTDIR"), folder.string());
    EXPECT_EQ(args.env.at("VEMO_ORIGINAL_ZDOTDIR"), "/home/me/zdot");
    std::ifstream rc(folder / ".zshrc");
    std::stringstream text;
    text << rc.rdbuf();
    EXPECT_TRUE(text.str().starts_with("# Load original user .zshrc if exists\n"));
    EXPECT_TRUE(text.str().ends_with("\n\n# Load trash_rm script\nsource \"/s/a\\\"b.zsh\"\n")) << text.str();
}

TEST(TrashRm, EachLoaderOwnsItsFolderAndRemovesIt) {
    TempDir dir;
    // Declared outside the block so that the path can still be checked after both loaders are
    // destroyed.
    fs::path kept;
    {
        auto first = TrashRmLoader::create(dir.path());
        auto second = TrashRmLoader::create(dir.path());
        ASSERT_NE(first.script_folder(), second.script_folder());
        EXPECT_EQ(first.script_folder().parent_path(), dir.path() / "trash_rm_scripts");
        for (auto type : {ShellType::Sh, ShellType::Bash, ShellType::Zsh, ShellType::Fish}) {
            auto script = first.create_script(type);
            ASSERT_TRUE(script);
            EXPECT_EQ(script->filename(), script_file_name(type));
        }
        ASSERT_TRUE(second.create_script(ShellType::Bash));
        ASSERT_TRUE(first.cleanup());
        EXPECT_FALSE(fs::exists(first.script_folder()));
        EXPECT_TRUE(fs::exists(second.script_folder() / "trash_rm.bash"));  // untouched by the other run
        // Cleaning up twice counts as success, so an explicit call and a later one do not
        // conflict.
        EXPECT_TRUE(first.cleanup());                                       // nothing left to remove
        kept = second.script_folder();
    }
    EXPECT_FALSE(fs::exists(kept));  // removed when the loader went away
    // The shared parent folder is expected to go too once no loader's folder is left in it.
    EXPECT_FALSE(fs::exists(dir.path() / "trash_rm_scripts"));
}

TEST(TrashRm, CreateScriptReportsIoErrors) {
    TempDir dir;
    // The temporary stream closes at the end of this statement, so a regular file already occupies
    // the folder's name when the loader is created. Creating the loader still works; the error
    // shows up in create_script.
    std::ofstream(dir.path() / "trash_rm_scripts") << "a file where the folder should be";
    auto loader = TrashRmLoader::create(dir.path());
    EXPECT_FALSE(loader.create_script(ShellType::Sh));
}

}  // namespace
}  // namespace corvo::sandbox
