// Large tool outputs saved as files, the folder's safety rules, and the start-up clean-up.
#include "domain/history_v2/token_estimation.hpp"
#include "domain/toolcall/toolcall_output_file.hpp"

#include "toolcall_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace corvo::toolcall {
namespace {

namespace fs = std::filesystem;
using test::run;

// Saves tool outputs of chosen sizes and compares the returned record with what is on disk. SetUp
// points TMPDIR at an empty root before a case body runs, so the output folder lands under it, and
// TearDown puts the variable back and deletes the root. Other cases put a bad folder in the way of
// a save or run the clean-up over files of chosen ages. Several sizes and ages sit right on a
// limit, so a changed comparison shows.
class OutputFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Worked out before TMPDIR is changed, because temp_directory_path() reads that variable.
        root = fs::temp_directory_path() / ("toolcall-out-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run with the same process id may have left files here, and the checks that
        // nothing was created need an empty root.
        fs::remove_all(root);
        fs::create_directories(root);
        // Copied into a string, since setenv() may invalidate the pointer from getenv(). An empty
        // optional means TMPDIR was unset, and TearDown then unsets it again.
        if (const char* old = std::getenv("TMPDIR")) previous = old;
        ::setenv("TMPDIR", root.c_str(), 1);
    }
    void TearDown() override {
        if (previous) ::setenv("TMPDIR", previous->c_str(), 1);
        else ::unsetenv("TMPDIR");
        fs::remove_all(root);
    }
    fs::path root;
    std::optional<std::string> previous;
};

// Uses lstat(), so a link would show its own bits and not its target's. If the call fails, the
// zeroed struct gives 0, which equals none of the wanted modes.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(OutputFile, OnlyContentsAboveTheThresholdAreSavedPrivately) {
    EXPECT_EQ(toolcall_output_dir(), root / "vemo" / "toolcall-output");
    // The default limit is exclusive: 500 bytes are not saved and 501 below are. A limit passed in
    // works the same way, so 10 bytes against 10 save nothing.
    EXPECT_FALSE(run(save_large_toolcall_result(std::nullopt, "run_mcp", std::string(500, 'x'))));
    EXPECT_FALSE(fs::exists(root / "vemo"));
    EXPECT_FALSE(run(save_large_toolcall_result(10, "run_mcp", std::string(10, 'x'))));

    auto saved = run(save_large_toolcall_result(std::nullopt, "run_mcp", std::string(501, 'x')));
    ASSERT_TRUE(saved);
    fs::path file = saved->file_path;
    EXPECT_EQ(file.parent_path(), toolcall_output_dir());
    EXPECT_EQ(file.filename().string().size(), 40u);
    EXPECT_EQ(file.extension(), ".txt");
    EXPECT_EQ(fs::file_size(file), 501u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(toolcall_output_dir()), 0700u);
    EXPECT_EQ(saved->size_display, "0.5 KB");
    EXPECT_EQ(saved->line_count, 1u);

    auto two_k = run(save_large_toolcall_result(std::nullopt, "t", std::string(2000, 'a')));
    EXPECT_EQ(two_k->size_display, "2.0 KB");
    EXPECT_EQ(two_k->preview.size(), 2000u);
    EXPECT_EQ(two_k->line_count, 1u);

    std::string wide;
    for (int i = 0; i < 1500; ++i) wide += "\xC3\xA9";
    auto chars = run(save_large_toolcall_result(std::nullopt, "t", wide));
    EXPECT_EQ(chars->preview, wide);  // 3000 bytes but only 1500 characters

    // 3001 bytes, shown as 2.9 KB. The preview stops after 2048 characters, and the empty text
    // after the last break counts as the second line.
    std::string lines = std::string(3000, 'b') + "\n";
    auto cut = run(save_large_toolcall_result(std::nullopt, "t", lines));
    EXPECT_EQ(cut->preview, std::string(2048, 'b'));
    EXPECT_EQ(cut->line_count, 2u);
    EXPECT_EQ(persisted_output_text(*cut),
              "<persisted-output>\nOutput too large (2.9 KB, 2 lines). Full output saved to: " + cut->file_path +
                  "\n\nPreview (first 2.0 KB):\n" + std::string(2048, 'b') + "\n...\n</persisted-output>");
}

TEST_F(OutputFile, SizeTexts) {
    EXPECT_EQ(size_display_of(1536), "1.5 KB");
    EXPECT_EQ(size_display_of(600), "0.6 KB");
    EXPECT_EQ(size_display_of(2097152), "2.0 MB");
    EXPECT_EQ(size_display_of(1048576), "1.0 MB");
    // The unit is chosen from the byte count before rounding: one byte under 1 MB stays in KB, and
    // 1023.999 rounds to 1024.0.
    EXPECT_EQ(size_display_of(1048575), "1024.0 KB");
}

TEST_F(OutputFile, AFolderThatIsALinkForeignOrOpenIsMadePrivateOrRefused) {
    const std::string big(600, 'z');
    // a symbolic link in place of the output folder: nothing is saved, nothing written through it
    fs::create_directories(root / "vemo");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "vemo" / "toolcall-output");
    EXPECT_FALSE(run(save_large_toolcall_result(std::nullopt, "t", big)));
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    fs::remove(root / "vemo" / "toolcall-output");

    // an existing folder that others may read is made 0700
    fs::create_directory(root / "vemo" / "toolcall-output");
    ::chmod((root / "vemo" / "toolcall-output").c_str(), 0777);
    EXPECT_TRUE(run(save_large_toolcall_result(std::nullopt, "t", big)));
    EXPECT_EQ(mode_of(root / "vemo" / "toolcall-output"), 0700u);

    // a folder of another user is refused (only root can make one here)
    if (::geteuid() == 0) {
        ::chown((root / "vemo" / "toolcall-output").c_str(), 65534, 65534);
        EXPECT_FALSE(run(save_large_toolcall_result(std::nullopt, "t", big)));
        ::chown((root / "vemo" / "toolcall-output").c_str(), 0, 0);
    }

    // a temporary folder that cannot hold the folder: logged, nothing returned
    ::setenv("TMPDIR", (root / "missing" / "deeper").c_str(), 1);
    EXPECT_FALSE(run(save_large_toolcall_result(std::nullopt, "t", big)));
}

// The time is set last, because writing updates it. The stream is a temporary that closes at the
// end of its statement, so no late flush can move the time.
void touch(const fs::path& p, fs::file_time_type when) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::last_write_time(p, when);
}

TEST_F(OutputFile, CleanupRemovesExpiredFilesAndTheFoldersItEmpties) {
    const auto now = fs::file_time_type::clock::now();
    const auto age = std::chrono::duration_cast<fs::file_time_type::duration>(output_max_age);
    fs::path dir = root / "out";
    EXPECT_EQ(cleanup_output_folder(dir, now, output_max_age).removed, 0u);  // no folder yet

    // One nanosecond past the age is removed, while edge.txt at exactly the age stays.
    touch(dir / "old.txt", now - age - std::chrono::nanoseconds(1));
    touch(dir / "edge.txt", now - age);
    touch(dir / "new.txt", now - std::chrono::hours(1));
    touch(dir / "future.txt", now + std::chrono::hours(1));
    touch(dir / "sub" / "old1.txt", now - age - std::chrono::hours(1));
    touch(dir / "sub" / "deep" / "old2.txt", now - age - std::chrono::hours(1));
    touch(dir / "kept" / "new.txt", now);
    // The clean-up removes its target and leaves the link dangling, so it is checked with
    // is_symlink() and not exists().
    fs::create_symlink(dir / "old.txt", dir / "link");

    auto counts = cleanup_output_folder(dir, now, output_max_age);
    // These are old.txt, old1.txt and old2.txt; the folders sub and deep go too but are not in the
    // count.
    EXPECT_EQ(counts.removed, 3u);
    EXPECT_EQ(counts.retained, 3u);
    EXPECT_FALSE(fs::exists(dir / "old.txt"));
    EXPECT_TRUE(fs::exists(dir / "edge.txt"));
    EXPECT_TRUE(fs::exists(dir / "future.txt"));
    EXPECT_FALSE(fs::exists(dir / "sub"));
    EXPECT_TRUE(fs::exists(dir / "kept" / "new.txt"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));

    run(cleanup_toolcall_output_files());  // no output folder under TMPDIR: logged and done
}

// The empty text already costs 8 and the characters add to that: two Chinese characters add 2, and
// 100 spaces add 20.
TEST(TokenEstimate, WeightsPerCodePoint) {
    struct Case {
        std::string text;
        std::int32_t tokens;
    } cases[] = {{"", 8}, {"abc", 9}, {"hello world", 12}, {"\xE4\xB8\xAD\xE6\x96\x87", 10}, {"[]", 9},
                 {"\v", 9}, {std::string(100, ' '), 28}};
    for (const auto& c : cases) EXPECT_EQ(history_v2::estimate_text_tokens(c.text), c.tokens) << c.text;
}

}  // namespace
}  // namespace corvo::toolcall
