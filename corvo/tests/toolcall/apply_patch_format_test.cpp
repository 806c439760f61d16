// The multi-file patch text: parsing, its error texts, and the line matching of updates.
#include "domain/toolcall/tools/apply_patch.hpp"
#include "domain/toolcall/tools/apply_patch_format.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace corvo::toolcall {
namespace {

// Parses the text and returns the chunks of its first section, which must be an update: std::get
// throws on an add or delete section. ASSERT macros can't be used in a function that returns a
// value, so a parse error is recorded with EXPECT and an empty list is returned, which keeps the
// code from reading a result that isn't there.
std::vector<UpdateFileChunk> chunks_of(const std::string& patch) {
    auto hunks = parse_patch(patch);
    EXPECT_TRUE(hunks) << hunks.error();
    if (!hunks || hunks->empty()) return {};
    return std::get<UpdateFileHunk>(hunks->front()).chunks;
}

// The body has to end with a newline, otherwise "*** End Patch" would be glued to its last line
// and no longer stand as a line of its own.
std::string update(const std::string& body) { return "*** Begin Patch\n*** Update File: a.txt\n" + body + "*** End Patch"; }

TEST(PatchText, ParsesSectionsInOrderAndUnwrapsHeredocs) {
    // The second added line, "two", has no plus sign on purpose, and the update section combines a
    // move, a context header, one line of each kind and the end-of-file marker.
    const std::string bare =
        "*** Begin Patch\n*** Add File: new.txt\n+one\ntwo\n*** Delete File: gone.txt\n*** Update File: a.txt\n"
        "*** Move to: b.txt\n@@ fn main\n ctx\n-old\n+new\n*** End of File\n*** End Patch";
    // The same patch must parse alike when bare, inside a shell heredoc, and with blank lines and
    // a carriage return around it.
    for (const std::string& text : {bare, "<<'EOF'\n" + bare + "\nEOF", "  \n" + bare + "\r\n\n"}) {
        auto hunks = parse_patch(text);
        ASSERT_TRUE(hunks) << hunks.error();
        ASSERT_EQ(hunks->size(), 3u);
        // "+one" loses its plus, the unmarked "two" is taken as it stands, and each line gets a
        // newline, so the content is "one\ntwo\n".
        EXPECT_EQ(std::get<AddFileHunk>((*hunks)[0]), (AddFileHunk{"new.txt", "one\ntwo\n"}));
        EXPECT_EQ(std::get<DeleteFileHunk>((*hunks)[1]).path, "gone.txt");
        const auto& u = std::get<UpdateFileHunk>((*hunks)[2]);
        EXPECT_EQ(u.move_path, "b.txt");
        ASSERT_EQ(u.chunks.size(), 1u);
        EXPECT_EQ(u.chunks[0].change_context, "fn main");
        // A context line counts on both sides: " ctx" loses its leading space and goes into
        // old_lines and new_lines, while "-old" and "+new" each go into one. Replacing old_lines
        // by new_lines therefore leaves the context in place.
        EXPECT_EQ(u.chunks[0].old_lines, (std::vector<std::string>{"ctx", "old"}));
        EXPECT_EQ(u.chunks[0].new_lines, (std::vector<std::string>{"ctx", "new"}));
        EXPECT_TRUE(u.chunks[0].is_end_of_file);
    }
    // A patch with both markers and nothing between them is a success with no hunks, not an error,
    // so callers must check for empty before taking front().
    auto empty = parse_patch("*** Begin Patch\n*** End Patch");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// When both ends are wrong, the first line is the one reported: the heredoc case has a begin
// marker inside but no end marker, and its error still speaks of the outer first line. Empty text
// has no first line to judge and is reported by its missing end. An empty line where a header is
// expected is refused too, and quoted as ''.
TEST(PatchText, RefusesMalformedPatchesWithTheirTexts) {
    // Two errors for empty updates are kept apart: a section with nothing under its header names
    // the path, while an "@@" with no lines after it does not. An end-of-file marker is not
    // counted as a line, so "@@" followed by it gives the second error.
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "The last line of the patch must be '*** End Patch'"},
        {"*** Begin Patch\n*** Add File: a", "The last line of the patch must be '*** End Patch'"},
        {"hello\n*** End Patch", "The first line of the patch must be '*** Begin Patch'"},
        {"<<'EOF'\n*** Begin Patch\nEOF", "The first line of the patch must be '*** Begin Patch'"},
        {"*** Begin Patch\n\n*** Add File: a\n*** End Patch",
         "'' is not a valid hunk header. Valid hunk headers: '*** Add File: {path}', '*** Delete File: {path}', "
         "'*** Update File: {path}'"},
        {"*** Begin Patch\n*** Update File: a\n*** End Patch", "Update file hunk for path 'a' is empty"},
        {"*** Begin Patch\n*** Update File: a\n@@\n*** End Patch", "Update hunk does not contain any lines"},
        {"*** Begin Patch\n*** Update File: a\n@@\n*** End of File\n*** End Patch",
         "Update hunk does not contain any lines"},
        {"*** Begin Patch\n*** Update File: a\nbad\n*** End Patch",
         "Unexpected line found in update hunk: 'bad'. Every line should start with ' ' (context line), '+' (added "
         "line), or '-' (removed line)"},
    };
    for (const auto& c : cases) {
        auto r = parse_patch(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(PatchText, UpdatesMatchLooselyAndKeepTheFilesOwnContextLines) {
    // Context lines come out as the file has them and added lines as the patch has them: plain
    // quotes match the curly ones without replacing them, and in the CRLF case "a" keeps its
    // carriage return while the new "c" has none. With the end-of-file marker, "k, v" matches the
    // last pair of k, v, k, v, not the first.
    struct Case {
        std::string name, file, body, expected;
    } cases[] = {
        {"later occurrence wins", "x\nb\nx\n", "@@ b\n-x\n+y\n", "x\nb\ny\n"},
        {"earlier only still matches", "x\nb\nc\n", " b\n-c\n+d\n@@\n-x\n+z\n", "z\nb\nd\n"},
        {"typographic quotes keep the file's form", "say \u201chi\u201d\nend\n", " say \"hi\"\n-end\n+stop\n",
         "say \u201chi\u201d\nstop\n"},
        {"missing final newline gains one", "a\nb", "-b\n+c\n", "a\nc\n"},
        {"blank last line goes", "a\nb\n\n", "-a\n+z\n", "z\nb\n"},
        {"crlf lines match and keep their cr", "a\r\nb\r\n", " a\n-b\n+c\n", "a\r\nc\n"},
        {"pure addition replaces a blank file", "  \n\n", "+new\n", "new\n"},
        {"end of file anchors at the end", "k\nv\nk\nv\n", "-k\n+K\n v\n*** End of File\n", "k\nv\nK\nv\n"},
    };
    for (const auto& c : cases) {
        // If the body failed to parse, chunks_of has already recorded the failure and hands over
        // an empty list here.
        auto out = compute_new_content("a.txt", c.file, chunks_of(update(c.body)));
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        EXPECT_EQ(*out, c.expected) << c.name;
    }
}

TEST(PatchText, UpdatesThatCannotBePlacedSayWhy) {
    // The error quotes the lines that were searched for, here "zzz", and names the file twice so
    // that the reader knows what to read again.
    auto nowhere = compute_new_content("a.txt", "a\n", chunks_of(update("-zzz\n+y\n")));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "Failed to find expected lines in a.txt:\nzzz\nPlease read a.txt and try again.");
    // The "-a" would match the file, yet the error names the header: a context that can't be found
    // stops the chunk before its old lines matter.
    auto context = compute_new_content("a.txt", "a\n", chunks_of(update("@@ nope\n-a\n+b\n")));
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(), "Failed to find context 'nope'");
    // The file holds real text, so an addition without context has no place to go. The table above
    // shows the one case where it is accepted, a file with nothing but whitespace.
    auto addition = compute_new_content("a.txt", "text\n", chunks_of(update("+new\n")));
    ASSERT_FALSE(addition);
    EXPECT_EQ(addition.error(),
              "Patch invalid: UpdateFile hunk must include context (' ') or removals ('-') unless the file is empty");
    // The similar-region search is asked only after every line pass failed.
    int asked = 0;
    // The finder gets the chunk's old lines as one block without a final newline, and returns the
    // stretch of the file that should be replaced in its place.
    SimilarRegionFinder finder = [&](std::string_view, std::string_view old_block, std::string_view) {
        ++asked;
        EXPECT_EQ(old_block, "int  f() {");
        return std::optional<std::string>("int f( ) {");
    };
    // The patch and the file differ in spacing inside the line, "int  f() {" against "int f( ) {".
    // The returned region is replaced by the new line, and the "}" after it stays.
    auto fuzzy = compute_new_content("a.c", "int f( ) {\n}\n", chunks_of(update("-int  f() {\n+int g() {\n")), finder);
    ASSERT_TRUE(fuzzy) << fuzzy.error();
    EXPECT_EQ(*fuzzy, "int g() {\n}\n");
    EXPECT_EQ(asked, 1);
}

// A relative path that starts with the folder's own name isn't doubled: "proj/src/a.rs" becomes
// /w/proj/src/a.rs. Dot segments are folded before the result is judged, so "src/../b.rs" passes
// while "src/../../x" would end at /w/x and is refused. Without a folder a relative path has no
// base and is refused, while an absolute one is returned.
TEST(PatchPaths, ResolveInsideTheirFolderOnly) {
    const std::vector<std::string> one{"/w/proj"};
    struct Case {
        std::vector<std::string> folders;
        std::string path;
        std::optional<std::string> expected;  // none: refused
    } cases[] = {
        {one, "proj/src/a.rs", "/w/proj/src/a.rs"},
        {one, "src/a.rs", "/w/proj/src/a.rs"},
        {one, "/w/proj/./src/../a.rs", "/w/proj/a.rs"},
        {one, "src/../b.rs", "/w/proj/b.rs"},
        {one, "../x", std::nullopt},
        {one, "src/../../x", std::nullopt},
        {one, "proj/../../x", std::nullopt},
        {{}, "src/a.rs", std::nullopt},
        {{}, "/abs/a.rs", "/abs/a.rs"},
    };
    for (const auto& c : cases) {
        auto r = resolve_patch_path(c.folders, c.path);
        if (c.expected) {
            ASSERT_TRUE(r) << c.path << ": " << r.error();
            EXPECT_EQ(*r, *c.expected) << c.path;
        } else {
            // The message reads *r only when the expectation fails, which is just when r holds a
            // path.
            EXPECT_FALSE(r) << c.path << " resolved to " << *r;
        }
    }
    // The patch text is found under "input" here and under "patch" in the split test below. The
    // delete header counts despite the spaces around it, the move target is not listed, and the
    // absolute /x/b is listed as it stands.
    auto listed = apply_patch_target_files(
        boost::json::parse(R"({"input":"*** Begin Patch\n*** Add File: a\n*** Move to: m\n *** Delete File: /x/b \n*** End Patch"})"),
        one);
    EXPECT_EQ(listed, (std::vector<std::string>{"/w/proj/a", "/x/b"}));
    // Parameters without a patch give an empty list, not an error.
    EXPECT_TRUE(apply_patch_target_files(boost::json::parse("{}"), one).empty());
}

TEST(PatchSplit, GivesOneSingleFileItemPerSectionWithItsOwnOutcome) {
    chat::AgentContext context;
    // The patch names its files relative to this folder, while the recorded changes below carry
    // full paths, so the two only meet once the patch paths are resolved.
    context.workspace_folders = std::vector<std::string>{"/w/proj"};
    // Skip indices count sections from zero, so 1 means b.txt.
    const auto params = boost::json::parse(
        R"({"patch":"*** Begin Patch\n*** Add File: a.txt\n+x\n*** Update File: b.txt\n-y\n+z\n*** Delete File: c.txt\n*** End Patch",)"
        R"("_skip_indices":[1]})");
    using framework::tool::FileAction;
    // Builds one recorded change with its optional note. The old content matters to the split: it
    // goes into the file's own result.
    auto entry = [](std::string path, FileAction action, std::string old_text, std::optional<std::string> note) {
        FileToolcallDataChangeWithStatus e;
        e.error_message = std::move(note);
        framework::tool::FileToolcallDataChange c;
        c.file_path = std::move(path);
        c.file_action = action;
        c.old_content = std::move(old_text);
        e.change = std::move(c);
        return e;
    };
    // One entry per section, in the order of the patch. The skipped file is recorded as unchanged
    // with a note.
    FileToolcallDataChangesWithStatus data;
    data.changes = {entry("/w/proj/a.txt", FileAction::modified, "o", std::nullopt),
                    entry("/w/proj/b.txt", FileAction::unchanged, "", "Skipped by user"),
                    entry("/w/proj/c.txt", FileAction::deleted, "c", std::nullopt)};
    const auto result =
        toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data)));
    auto items = split_apply_patch_call(context, "t1", params, result);
    ASSERT_TRUE(items) << items.error().display();
    ASSERT_EQ(items->size(), 3u);
    // Add, update and delete sections turn into calls of three different single-file tools.
    const ToolName tools[] = {ToolName::write_to_file, ToolName::edit_file_update, ToolName::delete_file};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*items)[i].index, i);
        EXPECT_EQ((*items)[i].tool, tools[i]);
        ASSERT_TRUE((*items)[i].result) << i;
    }
    EXPECT_EQ((*items)[0].params.at("rewrite"), true);  // the file existed
    EXPECT_EQ((*items)[0].params.at("file_path"), "/w/proj/a.txt");
    EXPECT_EQ((*items)[0].result->at("status"), "success");
    // The section is both listed in the skip indices and noted as skipped, and it must not show up
    // as a success although the whole call succeeded.
    EXPECT_EQ((*items)[1].result->at("status"), "skipped");
    // Every item's result carries its own change alone, so c.txt, the third section, sits at
    // position 0 of its list. Its path is given in a file_paths array, whereas the write item uses
    // a single file_path.
    EXPECT_EQ((*items)[2].result->at("data").at("changes").at(0).at("old_content"), "c");
    EXPECT_EQ((*items)[2].params.at("file_paths").at(0), "/w/proj/c.txt");

    // While the call still runs only the parameters are split; no begin marker is an error.
    auto running = split_apply_patch_call(context, "t1", params, boost::json::parse(R"({"status":"running","data":null})"));
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->front().result);
    // Whether an add overwrote a file is known only from the recorded change. Without a result the
    // flag stays false, though the same section gave true above.
    EXPECT_EQ(running->front().params.at("rewrite"), false);
    auto unmarked = split_apply_patch_call(context, "t1", boost::json::parse(R"({"patch":"*** Add File: a"})"), {});
    ASSERT_FALSE(unmarked);
    EXPECT_EQ(unmarked.error().display(), "invalid params: Patch does not contain begin marker");
    // A failed call gives every file the same failure; a missing entry fails that file alone.
    EXPECT_EQ(derive_file_result("/p", framework::tool::FileAction::added, 0, ToolcallStatus::failed, {}).error_message,
              "process failed");
    EXPECT_EQ(derive_file_result("/p", framework::tool::FileAction::added, 0, ToolcallStatus::success, {}).status,
              ToolcallStatus::failed);
}

}  // namespace
}  // namespace corvo::toolcall
