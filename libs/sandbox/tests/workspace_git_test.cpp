// git run in a repository that names programs in its own config and attributes: none of them runs,
// what git prints is what a plain repository prints, and a git that hangs or writes without end
// is stopped.
#include "corvo/sandbox/workspace_git.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using corvo::sandbox::run_captured;
using corvo::sandbox::run_workspace_git;
using Clock = std::chrono::steady_clock;

// Gives each test its own folder tree: the repository, the hooks, and a marks folder that works as
// the detector. Programs planted in the repository's configuration create a file in marks when
// they run, so an empty marks folder means that none of them was started.
class WorkspaceGit : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes that run side by side apart. Removing
        // the folder first clears what an earlier process with the same id may have left.
        root_ = fs::temp_directory_path() / ("workspace-git-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(repo());
        fs::create_directories(marks());
        fs::create_directories(root_ / "hooks");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path repo() const { return root_ / "repo"; }
    fs::path marks() const { return root_ / "marks"; }
    // The temporary stream is flushed and closed at the end of the statement, so a git or shell
    // started next sees the whole file.
    void write(const fs::path& file, const std::string& text) const { std::ofstream(file, std::ios::binary) << text; }

    // git as the test's own tool, outside the code under test.
    std::string git(std::vector<std::string> args) const {
        // The `-c` options come before the subcommand, as git requires. They supply an identity
        // and turn signing off, so that commits do not depend on the configuration of the machine.
        std::vector<std::string> all{"-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                     "-c", "commit.gpgsign=false"};
        all.insert(all.end(), args.begin(), args.end());
        auto run = run_captured({.program = "git", .args = all, .stdin_from_null = true, .working_dir = repo().string()},
                                Clock::now() + std::chrono::seconds(60));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a string. After a failure the test goes on with whatever was
        // printed.
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
        return run.out;
    }

    // A program that leaves a file named `name` in the marks folder, reads its input and ends.
    std::string marker(const std::string& name) const {
        // The script sits beside the marks folder, not in it, so creating a marker does not count
        // as a run.
        const fs::path script = root_ / ("mark-" + name);
        // `cat` drains the input so that a git feeding data to the program does not hit a closed
        // pipe. The mark is made first and so exists even if the program is stopped while reading.
        write(script, "#!/bin/sh\ntouch '" + (marks() / name).string() + "'\ncat >/dev/null 2>&1\nexit 0\n");
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    }

    // Directory order is unspecified, so a comparison with more than one expected name would need
    // sorting first.
    std::vector<std::string> marked() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(marks())) names.push_back(entry.path().filename().string());
        return names;
    }

    // Two commits, the second one signed, a changed working tree, and every program the
    // repository may name pointed at a marker.
    void make_hostile_repository() {
        git({"init", "-q"});
        write(repo() / "a.txt", "one\n");
        git({"add", "a.txt"});
        git({"commit", "-q", "-m", "first"});
        write(repo() / "a.txt", "one\ntwo\n");
        // Assigns the "evil" drivers to every path. The drivers have no configuration yet, so the
        // add and commit below treat the files as plain ones.
        write(repo() / ".gitattributes", "* diff=evil filter=evil\n");
        git({"add", "."});
        git({"commit", "-q", "-m", "second"});
        // rev-parse ends its output with a newline; the first 40 characters are the bare SHA-1 id.
        const std::string tree = git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
        const std::string parent = git({"rev-parse", "HEAD"}).substr(0, 40);
        // A commit object written by hand, so no signing key is needed. Continuation lines of the
        // gpgsig header start with a space, and the first truly empty line ends the headers. It
        // reuses its parent's tree, and its committer time is the 1700000000 that the log check
        // expects.
        write(root_ / "signed",
              "tree " + tree + "\nparent " + parent +
                  "\nauthor t <t@example.invalid> 1700000000 +0000\ncommitter t <t@example.invalid> 1700000000 +0000\n"
                  "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n\nsigned\n");
        const std::string signed_commit = git({"hash-object", "-t", "commit", "-w", (root_ / "signed").string()});
        // The signed commit becomes the third in the history, so HEAD~2 is "first" and
        // HEAD~2..HEAD covers the change from "one" to "one, two".
        git({"update-ref", "HEAD", signed_commit.substr(0, 40)});
        write(repo() / "a.txt", "changed in the working tree\n");

        for (const auto& hook : {"post-index-change", "reference-transaction", "pre-auto-gc"}) {
            write(root_ / "hooks" / hook, "#!/bin/sh\ntouch '" + (marks() / hook).string() + "'\n");
            fs::permissions(root_ / "hooks" / hook, fs::perms::owner_all);
        }
        // Applied last, because the set-up above runs ordinary git in this same repository: with
        // these keys in place its own add and commit could start the markers and leave marks
        // before the test begins. log.showSignature makes a plain log call gpg.program, and
        // color.ui=always would put escape codes even into captured output.
        const std::vector<std::pair<std::string, std::string>> config = {
            {"core.fsmonitor", marker("fsmonitor")},
            {"core.pager", marker("pager")},
            {"pager.log", marker("pager-log")},
            {"core.hooksPath", (root_ / "hooks").string()},
            {"diff.external", marker("diff-external")},
            {"diff.evil.command", marker("diff-command")},
            {"diff.evil.textconv", marker("textconv")},
            {"filter.evil.clean", marker("clean")},
            {"filter.evil.smudge", marker("smudge")},
            {"log.showSignature", "true"},
            {"gpg.program", marker("gpg")},
            {"color.ui", "always"},
        };
        for (const auto& [key, value] : config) git({"config", key, value});
    }

    // Parent of everything a test writes. Helper files such as the marker scripts and "signed" lie
    // here, outside the repository, so `git add .` does not pick them up.
    fs::path root_;
};

TEST_F(WorkspaceGit, NoProgramTheRepositoryNamesRuns) {
    make_hostile_repository();
    const std::vector<std::vector<std::string>> commands = {
        {"rev-parse", "HEAD"},
        {"rev-parse", "--is-inside-work-tree"},
        {"ls-files"},
        {"ls-tree", "-r", "--long", "HEAD"},
        {"log", "-1", "--format=%ct"},
        {"log", "--name-only", "--pretty=format:", "-n", "100"},
        {"diff", "--numstat", "-z", "HEAD~2..HEAD"},
        {"diff", "--name-only", "-z", "HEAD~2..HEAD"},
        {"diff", "HEAD~2..HEAD", "--", "a.txt"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front() + " " + args.back());
        auto run = run_workspace_git(repo().string(), args, Clock::now() + std::chrono::seconds(60));
        EXPECT_EQ(run.start_error, 0);
        // Success is required as well as empty marks, since a git that failed early would also
        // have started nothing.
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
        EXPECT_EQ(marked(), std::vector<std::string>{});
        // Emptied after each command, so that a mark is reported against the command that caused
        // it and not against the ones after it.
        fs::remove_all(marks());
        fs::create_directories(marks());
    }
    // What the callers parse is git's own text, not a driver's or a signature checker's.
    auto listed = run_workspace_git(repo().string(), {"ls-files"}, Clock::now() + std::chrono::seconds(60));
    // Index entries are sorted by byte value, and "." comes before "a".
    EXPECT_EQ(listed.out, ".gitattributes\na.txt\n");
    auto time = run_workspace_git(repo().string(), {"log", "-1", "--format=%ct"}, Clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(time.out, "1700000000\n");
    auto patch = run_workspace_git(repo().string(), {"diff", "HEAD~2..HEAD", "--", "a.txt"},
                                   Clock::now() + std::chrono::seconds(60));
    // The added line after its unchanged context shows the built-in diff ran; the external command
    // and textconv markers print nothing.
    EXPECT_NE(patch.out.find("\n one\n+two\n"), std::string::npos) << patch.out;
    // The escape character would appear if color.ui=always from the repository took effect.
    EXPECT_EQ(patch.out.find('\033'), std::string::npos) << patch.out;
}

// A clone that lacks an object fetches it from its promisor remote when a command needs it; the
// remote's transport is the repository's to name (core.sshCommand, remote.<name>.uploadpack).
TEST_F(WorkspaceGit, AMissingObjectIsNotFetchedThroughTheRepositorysTransport) {
    git({"init", "-q"});
    write(repo() / "f", "one\n");
    git({"add", "f"});
    git({"commit", "-q", "-m", "one"});
    // The id of the first version of the file, which the diff below needs for its old side.
    const std::string blob = git({"rev-parse", "HEAD:f"}).substr(0, 40);
    write(repo() / "f", "two\n");
    git({"commit", "-q", "-a", "-m", "two"});
    // A fresh commit stores loose objects, each in a folder named by the first two hex digits of
    // its id with the other 38 as the file name. Deleting that file makes the object missing.
    fs::remove(repo() / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2));
    // Git honours the extensions section only from repository format version 1, so without this
    // the partial clone setting would not take full effect.
    git({"config", "core.repositoryformatversion", "1"});
    git({"config", "extensions.partialClone", "origin"});
    git({"config", "remote.origin.promisor", "true"});
    // Each case pairs a URL with the program its transport would start: an ssh URL uses
    // core.sshCommand, a local path uses the remote's uploadpack. c_str() gives both tuples the
    // same type, which the initializer list needs.
    for (const auto& [url, key, name] : {std::tuple{"ssh://example.invalid/x", "core.sshCommand", "ssh"},
                                         std::tuple{root_.c_str(), "remote.origin.uploadpack", "uploadpack"}}) {
        SCOPED_TRACE(name);
        git({"config", "remote.origin.url", url});
        git({"config", key, marker(name)});
        auto run = run_workspace_git(repo().string(), {"diff", "HEAD~1..HEAD", "--", "f"},
                                     Clock::now() + std::chrono::seconds(60));
        // Git has to give up by itself: the missing blob makes the diff fail, and running into the
        // deadline would mean that it was waiting on something.
        EXPECT_FALSE(run.timed_out);
        EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        EXPECT_EQ(marked(), std::vector<std::string>{});
    }
}

// A repository whose files make git wait (its config a FIFO nobody writes) ends at the deadline;
// one whose tree expands without end stops at the output cap.
TEST_F(WorkspaceGit, AGitThatHangsOrWritesWithoutEndIsStopped) {
    git({"init", "-q"});
    write(repo() / "a", "a\n");
    git({"add", "a"});
    git({"commit", "-q", "-m", "one"});
    // A tree of 64 entries of the one below, four deep: 16 million paths from a few objects.
    std::string tree = git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    // Each pass wraps the previous tree in 64 identical entries. The innermost tree holds one
    // file, so four passes give 64 * 64 * 64 * 64 = 16,777,216 paths while adding only four tree
    // objects.
    for (int level = 0; level < 4; ++level) {
        std::string listing;
        // The line format mktree reads: mode, type and id separated by spaces, then a tab and the
        // name. 040000 is the mode of a folder.
        for (int i = 0; i < 64; ++i) listing += "040000 tree " + tree + "\td" + std::to_string(i) + "\n";
        write(root_ / "listing", listing);
        // Goes through a shell for the redirection, as run_captured is asked here to give the
        // program a null input.
        auto made = run_captured({.program = "sh",
                                  .args = {"-c", "git mktree < '" + (root_ / "listing").string() + "'"},
                                  .stdin_from_null = true,
                                  .working_dir = repo().string()},
                                 Clock::now() + std::chrono::seconds(60));
        tree = made.out.substr(0, 40);
    }
    const auto started = Clock::now();
    // The byte cap is 1 MiB and the line cap is out of reach, so only bytes can stop it. A full
    // listing would take over 60 bytes for each path, about 1 GB in all.
    auto listed = run_workspace_git(repo().string(), {"ls-tree", "-r", "--long", tree},
                                    Clock::now() + std::chrono::seconds(60), {.bytes = 1 << 20, .lines = SIZE_MAX});
    EXPECT_TRUE(listed.truncated);
    EXPECT_LE(listed.out.size(), std::size_t{1} << 20);
    // Half of the 60 second deadline, which shows that the cap ended the run and not the clock.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));

    // The regular file has to go first, as mkfifo fails on an existing name. This part stays last
    // in the test: from here on any git started in the repository blocks when it opens its config.
    fs::remove(repo() / ".git" / "config");
    ASSERT_EQ(::mkfifo((repo() / ".git" / "config").c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer and none ever comes, so a short deadline is
    // enough.
    auto waited = run_workspace_git(repo().string(), {"rev-parse", "HEAD"}, Clock::now() + std::chrono::milliseconds(500));
    EXPECT_TRUE(waited.timed_out);
}

}  // namespace
