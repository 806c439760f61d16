// The v3 ApplyPatch tool over a real temporary folder standing in for the IDE's files: adding,
// updating, moving and deleting files, the per-section outcomes and the call's status, the
// snapshot records and their rollbacks, skipped sections and virtual product paths.
#include "domain/agent_v3/tools/apply_patch_tool.hpp"
#include "domain/toolcall/tools/apply_patch_format.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using framework::tool::FileAction;
using framework::tool::FileToolcallDataChange;
using toolcall::FileChangeStatus;
using toolcall::ToolcallStatus;

// Starts the coroutine on the task runtime's io context and blocks the calling thread until it
// finishes. An exception that leaves the coroutine is carried by the future and rethrown by get(),
// so it shows up in the test that called run.
template <class T>
T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(base::task_runtime().io(), std::move(a), boost::asio::use_future).get();
}

// The files of a temporary folder as the IDE would read and write them, and a snapshot that keeps
// each recorded change so that a rollback restores the old text.
class FolderFiles final : public ApplyPatchEnvironment {
public:
    // Both path() and the workspace folder are built from this, so a relative name in a patch and
    // the same name given to path() lead to one file.
    fs::path root;
    bool virtual_paths = false;
    bool fuzzy = true;
    // Holds full paths as path() builds them, because read_file_text compares them with the path
    // the tool passes in. A bare name like "locked.txt" would not match.
    std::set<std::string> unreadable;     // exist but cannot be read
    // Also full paths. Checked by write_change and delete_file before they touch the disk, so a
    // refused change leaves the file as it was.
    std::set<std::string> unwritable;     // writes fail
    bool snapshot_fails = false;
    // One line per logged call, a verb and its argument, in the order the tool made the calls.
    // Tests use it to check order, and an empty log to show that the tool asked for nothing.
    std::vector<std::string> log;
    // Keyed by the key the tool passes, which the tests expect to be the call's id and the
    // section's position: "call-7-0" for the first section of a patch.
    std::map<std::string, std::vector<FileToolcallDataChange>> snapshots;

    FolderFiles() {
        // The process id keeps parallel test processes apart and the counter keeps two instances
        // in one process apart. Several tests hold a second environment next to the first, and it
        // must start with an empty folder of its own.
        root = fs::temp_directory_path() / ("v3_apply_patch_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        fs::create_directories(root);
    }
    // The folder lives as long as the last shared_ptr to the environment, so a test must look at
    // its files while it still holds one.
    ~FolderFiles() override { fs::remove_all(root); }
    static int& counter() {
        static int n = 0;
        return n;
    }

    std::string path(const std::string& name) const { return (root / name).string(); }
    // Creates the parent folders first, since an ofstream does not, and writes in binary mode so
    // that line feeds reach the disk unchanged on every platform.
    void put(const std::string& name, const std::string& text) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name, std::ios::binary) << text;
    }
    // Nothing means the file could not be opened, which the tests read as "not there". An empty
    // file gives an empty string instead, so the two cases stay distinct.
    std::optional<std::string> get(const std::string& name) const {
        std::ifstream in(root / name, std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string toolcall_id() const override { return "call-7"; }
    // The root is the only workspace folder, so a relative patch path such as "a.txt" is expected
    // to end up as path("a.txt").
    std::vector<std::string> workspace_folders() const override { return {root.string()}; }
    boost::asio::awaitable<bool> virtual_paths_enabled() override { co_return virtual_paths; }
    boost::asio::awaitable<std::expected<std::string, std::string>> resolve_virtual_path(std::string p) override {
        log.push_back("resolve " + p);
        if (p.find("bad") != std::string::npos) co_return std::unexpected(std::string("no such product"));
        co_return path("docs/" + p.substr(std::string("vemo://").size()));
    }
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text(std::string p) override {
        log.push_back("read " + p);
        // Comes before the file is opened, so that a file which is really on disk can still answer
        // with kind other. A file that is absent gives not_found below, and the tool has to treat
        // these two differently when it adds a file.
        if (unreadable.contains(p)) co_return std::unexpected(FileReadError{FileReadError::Kind::other, "permission denied"});
        std::ifstream in(p, std::ios::binary);
        if (!in) co_return std::unexpected(FileReadError{FileReadError::Kind::not_found, "File does not exist."});
        std::stringstream s;
        s << in.rdbuf();
        co_return s.str();
    }
    bool fuzzy_match_enabled() const override { return fuzzy; }
    // Hands the search to the tool's own white-space-blind matcher and ignores the third argument,
    // so the tests run the real search and not a scripted answer.
    std::optional<std::string> find_similar_block(std::string_view file, std::string_view old_block,
                                                  std::string_view) const override {
        return find_block_ignoring_white_space(file, old_block);
    }
    // Stores the changes under the key, replacing what an earlier call left there. With
    // snapshot_fails set it returns before storing, so nothing is left under the key.
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::string key, std::vector<FileToolcallDataChange> changes) override {
        log.push_back("snapshot " + key);
        if (snapshot_fails) co_return std::unexpected(std::string("update snapshot failed, err: disk full"));
        snapshots[key] = std::move(changes);
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> rollback_snapshot(std::string key) override {
        log.push_back("rollback " + key);
        // Undoes by the recorded action: a file that was added is removed, and for the others the
        // old text is written back to file_path. A key that was not recorded gives an empty list
        // here, and the loop does nothing.
        for (const auto& c : snapshots[key]) {
            if (c.file_action == FileAction::added) fs::remove(c.file_path);
            else std::ofstream(c.file_path, std::ios::binary) << c.old_content;
        }
        co_return;
    }
    boost::asio::awaitable<bool> can_show_diff(std::string) override { co_return true; }
    boost::asio::awaitable<void> file_diff_count(FileToolcallDataChange& change) override {
        change.diff_info.delete_line_count = 1;
        co_return;
    }
    boost::asio::awaitable<std::expected<void, std::string>> write_change(FileToolcallDataChange& change) override {
        log.push_back("write " + change.file_path);
        // Refuses before a folder is made or a file opened, so the old text is still on disk when
        // the tool goes on to roll back.
        if (unwritable.contains(change.file_path)) co_return std::unexpected(std::string("write refused"));
        // For a move the new text goes to the new name and the old file is removed only after
        // that. For old.txt moved to moved.txt, moved.txt is written first, then old.txt goes.
        // Without a rename the target is the file itself.
        const std::string target = change.rename_file_path.value_or(change.file_path);
        fs::create_directories(fs::path(target).parent_path());
        std::ofstream(target, std::ios::binary) << change.new_content;
        if (change.rename_file_path) fs::remove(change.file_path);
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<void, std::string>> delete_file(std::string p) override {
        log.push_back("delete " + p);
        // Returns with the file still in place, so a test can check that a refused delete kept the
        // text.
        if (unwritable.contains(p)) co_return std::unexpected(std::string("delete refused"));
        fs::remove(p);
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::string> format_result(toolcall::ToolcallResult) override { co_return "summary"; }
};

// Pairs the raw result with its data decoded into the per-section entries, so that tests can check
// the call's status and each section side by side.
struct Outcome {
    toolcall::ToolcallResult result;
    toolcall::FileToolcallDataChangesWithStatus data;
};

// Runs one call with the patch text and any extra arguments. An unexpected value means the call
// itself ended with an error. A patch that merely failed still comes back as an Outcome whose
// status says so.
std::expected<Outcome, std::string> patch_files(std::shared_ptr<FolderFiles> env, const std::string& patch,
                                          bj::object extra = {}) {
    bj::object args = std::move(extra);
    args["patch"] = patch;
    auto out = run(execute_apply_patch(env->toolcall_id(), bj::value(std::move(args)), env));
    if (!out) return std::unexpected(out.error());
    auto data = json::from_value<toolcall::FileToolcallDataChangesWithStatus>(out->data);
    // Data that does not decode fails the test here but does not stop it. The caller then gets an
    // Outcome without entries, which is why tests check the number of entries before they index
    // them.
    EXPECT_TRUE(data);
    return Outcome{*out, data ? *data : toolcall::FileToolcallDataChangesWithStatus{}};
}

// The body must end with a line feed, or the end marker would be glued to its last line. An empty
// body leaves just the two envelope lines.
std::string patch(const std::string& body) { return "*** Begin Patch\n" + body + "*** End Patch"; }

TEST(V3ApplyPatch, AddsUpdatesMovesAndDeletesFilesInPatchOrder) {
    // The four files cover what the sections need: one to edit, one to move, one to delete, and
    // exists.txt, which an Add section will meet although it is already there.
    auto env = std::make_shared<FolderFiles>();
    env->put("a.txt", "one\ntwo\nthree\n");
    env->put("old.txt", "keep\nx\n");
    env->put("gone.txt", "bye\n");
    env->put("exists.txt", "before\n");
    auto out = patch_files(env, patch("*** Add File: new/b.txt\n+hello\n+world\n"
                                "*** Update File: a.txt\n@@ one\n-two\n+TWO\n"
                                "*** Update File: old.txt\n*** Move to: moved.txt\n keep\n-x\n+y\n"
                                "*** Delete File: gone.txt\n"
                                "*** Add File: exists.txt\n+after\n"));
    ASSERT_TRUE(out) << out.error();
    // A call is a full success only with all five sections done, and it then carries no message of
    // its own.
    EXPECT_EQ(out->result.status, ToolcallStatus::success);
    EXPECT_EQ(out->result.error_message, "");
    EXPECT_EQ(env->get("new/b.txt"), "hello\nworld\n");
    // "@@ one" only places the chunk. The line "one" is not part of the replaced text, so just the
    // second line changes and "three" stays.
    EXPECT_EQ(env->get("a.txt"), "one\nTWO\nthree\n");
    EXPECT_EQ(env->get("moved.txt"), "keep\ny\n");
    EXPECT_FALSE(env->get("old.txt"));
    EXPECT_FALSE(env->get("gone.txt"));
    EXPECT_EQ(env->get("exists.txt"), "after\n");

    // An ASSERT, because the loop and the checks after it index up to entry 4.
    ASSERT_EQ(out->data.changes.size(), 5u);
    // Listed in the order of the sections. The last one is modified and not added, although the
    // patch says Add File: exists.txt was there before, so undoing the change must bring its old
    // text back and not remove it.
    const FileAction actions[] = {FileAction::added, FileAction::modified, FileAction::modified, FileAction::deleted,
                                  FileAction::modified};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& e = out->data.changes[i];
        EXPECT_EQ(e.status, FileChangeStatus::Success) << i;
        ASSERT_TRUE(e.change) << i;
        EXPECT_EQ(e.change->file_action, actions[i]) << i;
        EXPECT_TRUE(e.change_time) << i;
        EXPECT_EQ(e.can_show_diff, true) << i;
        // The number in the key is the section's position in the patch, so each section has a
        // record that can be rolled back alone.
        EXPECT_TRUE(env->snapshots.contains("call-7-" + std::to_string(i))) << i;
    }
    // The new name is given as a full path, although the patch wrote it relative to the workspace.
    EXPECT_EQ(out->data.changes[2].change->rename_file_path, env->path("moved.txt"));
    EXPECT_EQ(out->data.changes[3].change->old_content, "bye\n");
    EXPECT_EQ(out->data.changes[4].change->old_content, "before\n");
    // A deleted file's text is recorded before the file goes.
    auto at = [&](const std::string& line) { return std::find(env->log.begin(), env->log.end(), line) - env->log.begin(); };
    // A line that is not in the log yields the log's size, so a snapshot that was not taken would
    // fail this comparison too.
    EXPECT_LT(at("snapshot call-7-3"), at("delete " + env->path("gone.txt")));
}

TEST(V3ApplyPatch, AnAddedFileThatCannotBeReadIsNotTakenAsNew) {
    // Only a file that does not exist is new; one that exists but cannot be read fails its section
    // and is left alone, so no recorded "creation" can later delete it on a revert.
    auto env = std::make_shared<FolderFiles>();
    env->put("locked.txt", "precious\n");
    // The file is on disk with its text, but reading it answers "permission denied" with kind
    // other, not not_found.
    env->unreadable.insert(env->path("locked.txt"));
    auto out = patch_files(env, patch("*** Add File: locked.txt\n+overwritten\n*** Add File: fresh.txt\n+new\n"));
    ASSERT_TRUE(out) << out.error();
    // One section failed and one went through, which makes the whole call a partial success.
    // fresh.txt comes second to show that the tool goes on after the failure.
    EXPECT_EQ(out->result.status, ToolcallStatus::partial_success);
    ASSERT_EQ(out->data.changes.size(), 2u);
    EXPECT_EQ(out->data.changes[0].status, FileChangeStatus::Failed);
    EXPECT_EQ(out->data.changes[0].error_message, "Read file " + env->path("locked.txt") + " failed: permission denied");
    // The read fails before the record is made, so there is nothing under this key that a rollback
    // could act on.
    EXPECT_FALSE(env->snapshots.contains("call-7-0"));
    EXPECT_EQ(env->get("locked.txt"), "precious\n");
    EXPECT_EQ(out->data.changes[1].change->file_action, FileAction::added);
    EXPECT_EQ(env->get("fresh.txt"), "new\n");
}

TEST(V3ApplyPatch, FailedSectionsSayWhyAndDoNotStopTheOthers) {
    auto env = std::make_shared<FolderFiles>();
    env->put("a.txt", "alpha\n");
    env->put("w.txt", "w\n");
    env->put("d.txt", "d\n");
    // Both files can be read, so their sections get past the read and the snapshot and fail only
    // at the last step.
    env->unwritable = {env->path("w.txt"), env->path("d.txt")};
    // Each of the first four sections fails at a different point: lines not found, file absent,
    // write refused, delete refused. The fifth edits a.txt again with lines that do match.
    auto out = patch_files(env, patch("*** Update File: a.txt\n-missing\n+x\n"
                                "*** Update File: nothere.txt\n-a\n+b\n"
                                "*** Update File: w.txt\n-w\n+W\n"
                                "*** Delete File: d.txt\n"
                                "*** Update File: a.txt\n-alpha\n+beta\n"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->result.status, ToolcallStatus::partial_success);
    // In a partial success the reasons stand in the entries only, and the call's own message stays
    // empty.
    EXPECT_EQ(out->result.error_message, "");
    const std::string a = env->path("a.txt");
    // In the order of the sections. A failed match or write starts with the path and a colon,
    // while a failed read or delete names the operation first.
    const std::string expected[] = {
        a + ": Failed to find expected lines in " + a + ":\nmissing\nPlease read " + a + " and try again.",
        "Read file " + env->path("nothere.txt") + " failed: File does not exist.",
        env->path("w.txt") + ": write refused",
        "Delete file " + env->path("d.txt") + " failed: delete refused",
    };
    // Stops at 4 because the fifth section succeeds.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out->data.changes[i].status, FileChangeStatus::Failed) << i;
        EXPECT_EQ(out->data.changes[i].error_message, expected[i]) << i;
        // A change time is set only for a section that was carried out, as the first test shows
        // for the successful ones.
        EXPECT_FALSE(out->data.changes[i].change_time) << i;
    }
    // The refused write and delete were recorded first and rolled back.
    EXPECT_NE(std::find(env->log.begin(), env->log.end(), "rollback call-7-2"), env->log.end());
    EXPECT_NE(std::find(env->log.begin(), env->log.end(), "rollback call-7-3"), env->log.end());
    EXPECT_EQ(env->get("d.txt"), "d\n");
    // The failed first section on a.txt did not block the later one on the same file: "alpha" was
    // still there to match, and became "beta".
    EXPECT_EQ(env->get("a.txt"), "beta\n");

    // With every section failed the call fails with their texts, line by line.
    auto env2 = std::make_shared<FolderFiles>();
    // The folder is empty, so both sections fail at the read. The delete does too, since it needs
    // the old text before it can remove the file.
    auto all = patch_files(env2, patch("*** Delete File: x\n*** Update File: y\n-a\n+b\n"));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->result.status, ToolcallStatus::failed);
    EXPECT_EQ(all->result.error_message, "Read file " + env2->path("x") + " failed: File does not exist.\nRead file " +
                                             env2->path("y") + " failed: File does not exist.");
}

TEST(V3ApplyPatch, SkippedSectionsCountAsDoneAndTouchNothing) {
    auto env = std::make_shared<FolderFiles>();
    env->put("a.txt", "a\n");
    // Three sections with positions 0, 1 and 2. Skipping 1 leaves out the update of a.txt, which
    // lies between the two added files.
    const std::string three = patch("*** Add File: one.txt\n+1\n*** Update File: a.txt\n-a\n+b\n*** Add File: three.txt\n+3\n");
    auto out = patch_files(env, three, bj::object{{"_skip_indices", bj::array{1}}});
    ASSERT_TRUE(out);
    // A skipped section does not lower the status: two done and one skipped is still a success,
    // not a partial one.
    EXPECT_EQ(out->result.status, ToolcallStatus::success);
    EXPECT_EQ(out->data.changes[1].error_message, "Skipped by user");
    // The entry keeps its place in the list, so later entries do not shift. It names the resolved
    // file but reports no change to it.
    EXPECT_EQ(out->data.changes[1].change->file_action, FileAction::unchanged);
    EXPECT_EQ(out->data.changes[1].change->file_path, env->path("a.txt"));
    EXPECT_FALSE(out->data.changes[1].change_time);
    // Empty even though this environment answers true to can_show_diff, because there is no change
    // to show.
    EXPECT_FALSE(out->data.changes[1].can_show_diff);
    EXPECT_EQ(env->get("a.txt"), "a\n");
    EXPECT_EQ(env->get("one.txt"), "1\n");
    EXPECT_EQ(env->get("three.txt"), "3\n");

    auto env2 = std::make_shared<FolderFiles>();
    // With all three sections skipped the call is still a success, and no record is made, as there
    // would be nothing to roll back.
    auto skipped = patch_files(env2, three, bj::object{{"_skip_indices", bj::array{0, 1, 2}}});
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->result.status, ToolcallStatus::success);
    EXPECT_TRUE(env2->snapshots.empty());
    // An index list that does not read skips nothing.
    EXPECT_TRUE(patch_skip_indices(bj::parse(R"({"_skip_indices":[0,-1]})")).empty());
    // A string is not a list, even if it holds a number. In the line above, the -1 voids the whole
    // list, so the valid 0 beside it is dropped as well.
    EXPECT_TRUE(patch_skip_indices(bj::parse(R"({"_skip_indices":"0"})")).empty());
    // The result is a set, so the order in which the positions were sent does not matter.
    EXPECT_EQ(patch_skip_indices(bj::parse(R"({"_skip_indices":[2,0]})")), (std::set<std::size_t>{0, 2}));
}

TEST(V3ApplyPatch, WholeCallOutcomes) {
    auto env = std::make_shared<FolderFiles>();
    // A patch that does not parse is a failed result with no entries; nothing is read.
    auto bad = patch_files(env, "*** Begin Patch\n*** Frobnicate: a\n*** End Patch");
    // The call returns a value here: a parse error is part of the result, with status failed, and
    // not an error of the call.
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->result.status, ToolcallStatus::failed);
    EXPECT_EQ(bad->result.error_message,
              "Patch format error: '*** Frobnicate: a' is not a valid hunk header. Valid hunk headers: '*** Add File: "
              "{path}', '*** Delete File: {path}', '*** Update File: {path}'");
    EXPECT_TRUE(bad->data.changes.empty());
    // The log is still empty, so the patch was parsed before the tool asked the environment to
    // read, record or write.
    EXPECT_TRUE(env->log.empty());
    // Only the envelope: success without entries.
    auto empty = patch_files(env, patch(""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->result.status, ToolcallStatus::success);
    EXPECT_TRUE(empty->data.changes.empty());
    // "input" stands in for "patch".
    auto input = run(execute_apply_patch("c", bj::parse(R"({"input":"*** Begin Patch\n*** Add File: i.txt\n+i\n*** End Patch"})"), env));
    ASSERT_TRUE(input);
    EXPECT_EQ(env->get("i.txt"), "i\n");
    // Arguments that do not decode end the call with the decoder's text.
    auto wrong = run(execute_apply_patch("c", bj::parse(R"({"patch":5})"), env));
    // Unlike a patch that does not parse, arguments of the wrong type give no result at all, only
    // an error.
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("invalid params: deserialize params error: ")) << wrong.error();
    // A snapshot that cannot be recorded ends the call: nothing is written or deleted.
    env->put("keep.txt", "k\n");
    // Set only now, so the sections run earlier in this test could still be recorded.
    env->snapshot_fails = true;
    auto failed = patch_files(env, patch("*** Delete File: keep.txt\n*** Add File: later.txt\n+l\n"));
    // A failed section lets the others go on, but a failed record stops everything, since a change
    // without a record could not be undone. The Add section after the delete is therefore not
    // reached either.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "update snapshot failed, err: disk full");
    EXPECT_EQ(env->get("keep.txt"), "k\n");
    EXPECT_FALSE(env->get("later.txt"));
}

TEST(V3ApplyPatch, VirtualProductPathsResolveOnlyWhileEnabled) {
    auto env = std::make_shared<FolderFiles>();
    env->virtual_paths = true;
    // The two spaces after the name are deliberate. They must not become part of the path, and the
    // expected names below have none.
    auto out = patch_files(env, patch("*** Add File: vemo://spec.md  \n+doc\n"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(env->get("docs/spec.md"), "doc\n");
    ASSERT_TRUE(out->data.changes[0].change);
    // Shown under the name the model used.
    EXPECT_EQ(out->data.changes[0].change->file_path, "vemo://spec.md");

    auto bad = patch_files(env, patch("*** Update File: vemo://bad.md\n-a\n+b\n"));
    // A virtual path that cannot be resolved ends the whole call with an error. It is not reported
    // as one failed section.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Cannot write to virtual path vemo://bad.md: no such product");

    // Switched off: the text is passed on and resolved like any relative path.
    auto off = std::make_shared<FolderFiles>();
    // Called directly to see the rewritten text, which a full call does not show.
    auto text = run(resolve_virtual_patch_paths("*** Add File: vemo://x.md\n+x", *off));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "*** Add File: vemo://x.md\n+x");
    EXPECT_TRUE(off->log.empty());
    // Line feeds are kept as they were, a final one included.
    env->log.clear();
    // The first line ends in a carriage return and a line feed and is not a header, so it must
    // come out byte for byte. Only the path after "Move to" is replaced.
    auto kept = run(resolve_virtual_patch_paths("a\r\n*** Move to: vemo://m.md\n", *env));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, "a\r\n*** Move to: " + env->path("docs/m.md") + "\n");
    // The map leads from the real path back to the virtual name, which is what allows an entry to
    // show the name the model used.
    EXPECT_EQ(kept->virtual_paths.at(env->path("docs/m.md")), "vemo://m.md");
}

TEST(V3ApplyPatch, TheLooseBlockSearchFollowsTheModelsSwitch) {
    auto env = std::make_shared<FolderFiles>();
    env->put("f.c", "int  main ( ) {\n  return 0;\n}\n");
    // The old lines differ from the file in white space only: "int main() {" against "int  main (
    // ) {", and an unindented "return 0;". The closing brace is not in the patch and has to
    // survive.
    const std::string p = patch("*** Update File: f.c\n-int main() {\n-return 0;\n+int main() {\n+  return 1;\n");
    env->fuzzy = false;
    auto off = patch_files(env, p);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->result.status, ToolcallStatus::failed);
    // The failed attempt left the file as it was, so the same patch can be tried again below with
    // the switch on.
    EXPECT_EQ(env->get("f.c"), "int  main ( ) {\n  return 0;\n}\n");
    env->fuzzy = true;
    auto on = patch_files(env, p);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->result.status, ToolcallStatus::success) << on->result.error_message;
    EXPECT_EQ(env->get("f.c"), "int main() {\n  return 1;\n}\n");

    // What comes back is the file's own text with its spaces, " b c" for "bc", because that is the
    // piece that has to be replaced in the file.
    EXPECT_EQ(find_block_ignoring_white_space("a\n b c\nd", "bc\nd"), " b c\nd");
    EXPECT_EQ(find_block_ignoring_white_space("a\nb", "z"), std::nullopt);
    // A block with more lines than the file cannot match, even though its first line does.
    EXPECT_EQ(find_block_ignoring_white_space("a", "a\nb"), std::nullopt);
}

TEST(V3ApplyPatch, PatchTextEdges) {
    using toolcall::AddFileHunk;
    using toolcall::UpdateFileHunk;
    // e.txt has no content lines and becomes an empty file. In p.txt only the first plus of "++x"
    // is the mark, so "+x" stays, and "plain" is taken as content although it has no mark.
    auto parsed = toolcall::parse_patch(patch("*** Add File: e.txt\n*** Add File: p.txt\n++x\nplain\n"));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(std::get<AddFileHunk>((*parsed)[0]).contents, "");
    EXPECT_EQ(std::get<AddFileHunk>((*parsed)[1]).contents, "+x\nplain\n");
    // Indentation of the envelope line is not removed for the envelope check.
    auto indented = toolcall::parse_patch("*** Begin Patch\n  *** End Patch\n*** End Patch");
    ASSERT_FALSE(indented);
    // The message shows the line without its two leading spaces: it is trimmed when read as a
    // section header, but was not accepted as the end of the patch.
    EXPECT_EQ(indented.error(), "'*** End Patch' is not a valid hunk header. Valid hunk headers: '*** Add File: {path}', "
                                "'*** Delete File: {path}', '*** Update File: {path}'");

    // file is the text before the update and body is what follows the Update header. In the last
    // case "y" and "x" stand next to each other only in lines two and three, so the third line
    // changes and the first "x" stays.
    struct Case {
        std::string name, file, body;
        std::optional<std::string> expected;  // nothing: the update is refused
    } cases[] = {
        {"an emptied file has no line feed", "only\n", "-only\n", ""},
        {"a kept last line keeps its single line feed", "a\nb\n", "-a\n b\n", "b\n"},
        {"insertion into a blank file stops at its first chunk", " \n", "@@\n+a\n@@\n+b\n", "a\n"},
        {"insertion after a chunk with lines is refused", "\n", "-\n+x\n@@\n+b\n", std::nullopt},
        {"two occurrences: the one after the previous chunk", "x\ny\nx\ny\n", " y\n-x\n+X\n", "x\ny\nX\ny\n"},
    };
    for (const auto& c : cases) {
        auto hunks = toolcall::parse_patch(patch("*** Update File: f\n" + c.body));
        ASSERT_TRUE(hunks) << c.name << ": " << hunks.error();
        // Works on plain strings without an environment, so these cases do not depend on files or
        // on the loose block search.
        auto out = toolcall::compute_new_content("f", c.file, std::get<UpdateFileHunk>(hunks->front()).chunks);
        if (c.expected) {
            ASSERT_TRUE(out) << c.name << ": " << out.error();
            EXPECT_EQ(*out, *c.expected) << c.name;
        } else {
            EXPECT_FALSE(out) << c.name;
        }
    }
}

}  // namespace
}  // namespace corvo::agent_v3::tools
