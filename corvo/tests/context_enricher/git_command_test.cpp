// git run by argument list in a folder: its output, the changed names of a diff, the errors, and a
// child environment without the library's secrets.
#include "domain/context_enricher/git_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvo::context_enricher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A limit for commands that are expected to finish, long enough that a slow machine does not turn
// them into timeouts.
constexpr auto generous = 30s;

// Sets an environment variable, or unsets it when value is null, for the life of the object, then
// puts back what was there. The environment belongs to the whole process, so overrides of the same
// variable must end in reverse order.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value) : name_(name) {
        // The old value is copied, because the text getenv points to may change with the setenv
        // that follows. An empty optional means the variable was not set, which differs from set
        // but empty.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvOverride() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly after a later change.
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object, as the destructor reads it
    // again.
    const char* name_;
    std::optional<std::string> old_;
};

class GitCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // folders; the removal below clears what an earlier process with the same id may have
        // left.
        dir_ = fs::temp_directory_path() / ("git-command-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string folder() const { return dir_.string(); }
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
    // The -c options must stand before the subcommand. They supply an identity and turn signing
    // off, so commits work whatever the user's own git settings are. A failure is reported and
    // gives an empty string.
    std::string git(std::vector<std::string> args) const {
        std::vector<std::string> all{"-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c",
                                     "commit.gpgsign=false"};
        all.insert(all.end(), args.begin(), args.end());
        auto out = run_git(folder(), all, generous);
        EXPECT_TRUE(out) << out.error();
        return out.value_or("");
    }

    fs::path dir_;
};

TEST_F(GitCommandTest, RunsInTheFolderAndListsTheChangedNames) {
    git({"init", "-q"});
    EXPECT_EQ(git({"rev-parse", "--is-inside-work-tree"}), "true\n");
    write("a.txt", "one");
    git({"add", "."});
    git({"commit", "-q", "-m", "first"});
    // The output keeps its trailing line feed; the first 40 characters are the SHA-1 hash alone.
    const std::string base = git({"rev-parse", "HEAD"}).substr(0, 40);
    write("a.txt", "two");
    write("name with space.txt", "x");
    git({"add", "."});
    git({"commit", "-q", "-m", "second"});
    const std::string head = git({"rev-parse", "HEAD"}).substr(0, 40);

    auto names = git_diff_names(folder(), base, head, generous);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "name with space.txt"}));
    // The child reads nothing from the caller's standard input.
    EXPECT_EQ(git({"-c", "alias.in=!cat", "in"}), "");
}

TEST_F(GitCommandTest, FailuresSayWhatWentWrong) {
    struct Case {
        std::string label;
        std::string folder;
        std::vector<std::string> args;
        std::chrono::milliseconds limit;
        std::string error;
    };
    // An alias starting with "!" runs in a shell, which lets a case choose its exit status or how
    // long it takes. A missing folder gives the same error as a missing git program, since both
    // stop the child before it starts.
    const std::vector<Case> cases = {
        {"not a repository", folder(), {"rev-parse", "HEAD"}, generous, "git exited with status 128"},
        {"exit code of its own", folder(), {"-c", "alias.no=!exit 3", "no"}, generous, "git exited with status 3"},
        {"missing folder", folder() + "/missing", {"--version"}, generous,
         "failed to start git: No such file or directory"},
        {"past the deadline", folder(), {"-c", "alias.slow=!sleep 3", "slow"}, 200ms, "git timed out"},
    };
    // Stops git from searching upwards past the test folder. If the temporary folder lay inside a
    // repository, "not a repository" would otherwise succeed.
    EnvOverride outside("GIT_CEILING_DIRECTORIES", dir_.parent_path().c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto out = run_git(c.folder, c.args, c.limit);
        ASSERT_FALSE(out) << *out;
        EXPECT_EQ(out.error(), c.error);
    }
    {
        // The scope limits the changed PATH to this one run.
        EnvOverride no_path("PATH", "/nonexistent");
        auto out = run_git(folder(), {"--version"}, generous);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "failed to start git: No such file or directory");
    }
}

TEST_F(GitCommandTest, TheChildDoesNotInheritTheLibrarySecrets) {
    const std::vector<std::string> secrets{"CORVO_DB_KEY_MATERIAL", "CORVO_DB_KEY_SALT", "CORVO_WS_TOKEN",
                                           "S_J_10_Y", "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY"};
    // EnvOverride cannot be copied or moved, so the vector holds pointers. It is declared after
    // secrets and destroyed before it, which keeps the name pointers valid during the restore.
    std::vector<std::unique_ptr<EnvOverride>> set;
    for (const auto& name : secrets) set.push_back(std::make_unique<EnvOverride>(name.c_str(), "secret-value-5f1"));
    // A control: an ordinary variable must reach the child, or the checks for absent names would
    // also pass on empty output.
    EnvOverride kept("GIT_COMMAND_TEST_KEPT", "kept-value");

    auto out = run_git(folder(), {"-c", "alias.showenv=!env", "showenv"}, generous);
    ASSERT_TRUE(out) << out.error();
    EXPECT_NE(out->find("GIT_COMMAND_TEST_KEPT=kept-value"), std::string::npos) << *out;
    EXPECT_EQ(out->find("secret-value-5f1"), std::string::npos) << *out;
    // Looks for the names as well, so a variable passed on with an empty value would be noticed
    // too.
    for (const auto& name : secrets) EXPECT_EQ(out->find(name + "="), std::string::npos) << name;
    EXPECT_STREQ(std::getenv("CORVO_DB_KEY_MATERIAL"), "secret-value-5f1");  // the caller keeps its own
}

}  // namespace
}  // namespace corvo::context_enricher
