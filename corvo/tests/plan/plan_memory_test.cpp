/*
 * Checks the plan memory kept on disk: how a workspace path becomes a project id, how the newest
 * JSON lines are read out of day folders, how a file is replaced and how old folders are deleted.
 * Tests that touch the disk build their own tree under a TempRoot, mostly through write, then call
 * the code and look at what is left. The day, the clock and the size limit are passed in as
 * arguments, so results do not depend on the real date. The once-a-day claim is different: its
 * state belongs to the process and outlives the test.
 */
#include "domain/plan/memory/memory_cleanup.hpp"
#include "domain/plan/memory/memory_store.hpp"
#include "domain/plan/util/plan_utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace corvo::plan::memory {
namespace {

namespace fs = std::filesystem;
using std::chrono::year_month_day;

// One object owns one directory and deletes it with everything inside when it ends. Pass it by
// reference, since the end of a copy would remove the directory under the original.
class TempRoot {
public:
    TempRoot() {
        std::string pattern = (fs::temp_directory_path() / "corvo-plan-memory-XXXXXX").string();
        // mkdtemp writes the chosen name over the six trailing X characters, so it needs a
        // writable buffer and not a literal.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempRoot() {
        // The overload with an error code does not throw, which matters in a destructor, where an
        // escaping exception would end the process.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates missing parent folders and replaces earlier content. The stream is a temporary that
// closes at the end of its statement, so the file is complete on return. Binary mode keeps the
// line ends exactly as the tests spell them.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string json_line(int i) { return "{\"n\":" + std::to_string(i) + "}"; }

// A failed read is recorded as a test failure and returned as an empty list, so the caller can go
// on to its own checks without touching a missing value.
std::vector<std::string> last_lines(const fs::path& path, std::size_t n) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    auto lines = read_last_n_lines(file.get(), n);
    EXPECT_TRUE(lines.has_value()) << (lines ? "" : lines.error());
    return lines ? *lines : std::vector<std::string>{};
}

// The fixed day behind the literal folder names below: 20260314 is yesterday and 20260301 is 14
// days ago.
constexpr year_month_day today{std::chrono::year{2026}, std::chrono::month{3}, std::chrono::day{15}};

TEST(PlanUtils, StepsToNextBoundaryCountsToTheNextStepAndIsNeverZero) {
    struct Case {
        std::uint64_t n;
        std::vector<std::uint64_t> steps;
        std::uint64_t distance;
    };
    // The last step repeats. Steps 5 and 10 put boundaries at 5, 15, 25 and 35, so 17 is 8 short
    // of 25 and 30 is 5 short of 35. A number on a boundary counts to the following one, as 15
    // does to 25. No steps, or a repeating step of 0, gives 1.
    const std::vector<Case> cases{{0, {5, 10}, 5},  {5, {5, 10}, 10},     {15, {5, 10}, 10}, {17, {5, 10}, 8},
                                  {3, {}, 1},       {40, {5, 0}, 1},      {2, {5, 0}, 3},    {7, {0, 4}, 1},
                                  {30, {5, 10}, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(steps_to_next_boundary(c.n, c.steps), c.distance) << "n=" << c.n << " steps=" << c.steps.size();
}

TEST(PlanMemory, ProjectIdsOfWorkspacePaths) {
    const std::string xs(96, 'x');
    // A drive followed by a separator becomes a lower-case letter after a dash, but a bare "C:"
    // keeps its capital. The two bytes of the accented letter give one dash. An id of 100
    // characters stays whole, while the 101 characters of "/srv/" plus 96 lose the leading dash
    // and gain a suffix.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/Users/dev/work/app", "-Users-dev-work-app"},
        {"C:\\Users\\dev\\app", "-c-Users-dev-app"},
        {"c:/Work/My App", "-c-Work-My-App"},
        {"\\\\server\\share\\proj", "--server-share-proj"},
        {"/home/caf\xc3\xa9", "-home-caf-"},
        {"/a/b/", "-a-b-"},
        {"/a/b", "-a-b"},
        {"C:", "C-"},
        {"/srv/" + xs, "srv-" + xs + "-hwj0lj"},
        {"/" + std::string(99, 'y'), "-" + std::string(99, 'y')},
    };
    for (const auto& [path, id] : cases) EXPECT_EQ(project_id_of_path(path), id) << path;

    chat::AgentContext context;
    context.workspace_folders = std::vector<std::string>{"C:\\Users\\dev\\app", "/other"};
    EXPECT_EQ(get_project_id_by_workspace_folder(context), "-c-Users-dev-app");
    // The single folder takes precedence over the list, which is still set at this point.
    context.workspace_folder = "/a/b";
    EXPECT_EQ(get_project_id_by_workspace_folder(context), "-a-b");
    context.workspace_folder = "";
    context.workspace_folders = std::vector<std::string>{""};
    EXPECT_EQ(get_project_id_by_workspace_folder(context), std::nullopt);
    context.workspace_folders.reset();
    EXPECT_EQ(get_project_id_by_workspace_folder(context), std::nullopt);
}

TEST(PlanMemory, LastLinesSkipBlankAndNonJsonLinesNewestFirst) {
    TempRoot root;
    std::string text;
    // Every fifth record is followed by a blank line and a line that is not JSON; the others end
    // in a carriage return and newline. The comparisons with json_line show that the carriage
    // return is stripped and the noise does not count towards the ten.
    for (int i = 0; i < 25; ++i) text += json_line(i) + (i % 5 == 0 ? "\n\n  not json\n" : "\r\n");
    write(root.path() / "small.jsonl", text);
    auto lines = last_lines(root.path() / "small.jsonl", 10);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), json_line(24));
    EXPECT_EQ(lines.back(), json_line(15));

    write(root.path() / "empty.jsonl", "");
    EXPECT_TRUE(last_lines(root.path() / "empty.jsonl", 10).empty());
    // A line must be JSON from end to end, so an object followed by other text is dropped too.
    write(root.path() / "junk.jsonl", "\n \nnope\n{\"a\":1} trailing\n");
    EXPECT_TRUE(last_lines(root.path() / "junk.jsonl", 10).empty());

    // In a small file a byte that is not UTF-8 fails the whole read, although a good line stands
    // before it. The large-file test below expects a replacement character for the same byte.
    write(root.path() / "bad.jsonl", json_line(1) + "\n\"\xff\"\n");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen((root.path() / "bad.jsonl").c_str(), "rb"),
                                                         &std::fclose);
    EXPECT_FALSE(read_last_n_lines(file.get(), 10).has_value());
}

TEST(PlanMemory, ALargeFileReadBackwardsGivesTheLinesOfAReadFromTheStart) {
    TempRoot root;
    // About 3 MiB of lines of varied length, with blanks, so that lines straddle the chunks.
    std::string text;
    std::vector<std::string> all;
    for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) {
        std::string line = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(static_cast<std::size_t>(i % 997), 'p') +
                           "\"}";
        text += line + "\n";
        all.push_back(line);
        if (i % 7 == 0) text += "   \n";
    }
    text += "\"\xff tail\"\n";  // replaced in a large file, not fatal
    write(root.path() / "big.jsonl", text);
    auto lines = last_lines(root.path() / "big.jsonl", 10);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "\"\xef\xbf\xbd tail\"");
    // lines[0] is the tail line, which is not in all, so from index 1 on lines[i] matches the i-th
    // record from the end.
    for (std::size_t i = 1; i < 10; ++i) EXPECT_EQ(lines[i], all[all.size() - i]);

    // A file holding fewer accepted lines than asked gives them all, its first line last.
    std::string few = json_line(0) + "\n" + std::string(2 * 1024 * 1024, ' ') + "\n" + json_line(1);
    // The 2 MiB line of spaces must be passed over to reach the first record, and the last record
    // counts although no newline ends it.
    write(root.path() / "few.jsonl", few);
    EXPECT_EQ(last_lines(root.path() / "few.jsonl", 10), (std::vector<std::string>{json_line(1), json_line(0)}));
}

TEST(PlanMemory, LatestOverviewsTakeTheNewestDaysFirstWithinThirtyDays) {
    TempRoot root;
    const std::string file = "session_memory_s1.jsonl";
    auto day_file = [&](int back) { return root.path() / day_folder_name(today, back) / file; };
    std::string today_text, yesterday_text;
    for (int i = 0; i < 4; ++i) today_text += json_line(100 + i) + "\n";
    for (int i = 0; i < 20; ++i) yesterday_text += json_line(i) + "\n";
    write(day_file(0), today_text);
    write(day_file(1), yesterday_text);
    // Thirty days back lies just outside the window, which includes today; the file written later
    // for 29 days back is the oldest that is read.
    write(day_file(30), json_line(999) + "\n");

    auto lines = read_latest_message_overview_on("s1", root.path().string(), file, today);
    // Today's four records come first (103 down to 100), then six of yesterday's (19 down to 14)
    // fill up the ten.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], json_line(103));
    EXPECT_EQ(lines[3], json_line(100));
    EXPECT_EQ(lines[4], json_line(19));
    EXPECT_EQ(lines[9], json_line(14));

    fs::remove(day_file(0));
    fs::remove(day_file(1));
    write(day_file(29), json_line(7) + "\n");
    EXPECT_EQ(read_latest_message_overview_on("s1", root.path().string(), file, today),
              std::vector<std::string>{json_line(7)});
}

TEST(PlanMemory, ASessionIdNamingAnotherPlaceDoesNoMemoryWork) {
    TempRoot root;
    // The file sits exactly where the id "x/y" would lead, so an empty result proves that the id
    // was refused and not that the file was missing.
    write(root.path() / day_folder_name(today, 0) / "session_memory_x" / "y.jsonl", json_line(1) + "\n");
    for (std::string id : {std::string("x/y"), std::string("x\\y"), std::string("x\0y", 3), std::string()}) {
        EXPECT_FALSE(is_usable_session_id(id));
        EXPECT_TRUE(read_latest_message_overview_on(id, root.path().string(), "session_memory_" + id + ".jsonl", today)
                        .empty());
    }
    EXPECT_TRUE(is_usable_session_id("6523f0c2a1"));
    EXPECT_EQ(session_memory_lock("s1"), session_memory_lock("s1"));
    EXPECT_NE(session_memory_lock("s1"), session_memory_lock("s2"));
}

TEST(PlanMemory, AnAtomicWriteReplacesTheFileWholeOrLeavesIt) {
    TempRoot root;
    const fs::path target = root.path() / "projects" / "-a-b" / "project_memory.md";
    ASSERT_TRUE(write_memory_file_atomic("first", "-a-b.md", target).has_value());
    ASSERT_TRUE(write_memory_file_atomic("second", "-a-b.md", target).has_value());
    EXPECT_EQ(read(target), "second");
    // A single entry in the folder shows that no temporary file was left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1);

    // A plain file stands where the target's parent folder would have to be, so the write must
    // report an error and leave that file as it was.
    write(root.path() / "plain", "x");
    auto refused = write_memory_file_atomic("third", "user_profiler.md", root.path() / "plain" / "user_profile.md");
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(read(root.path() / "plain"), "x");
}

// ---- cleanup ----

class Cleanup : public ::testing::Test {
protected:
    const fs::file_time_type now = fs::file_time_type::clock::now();
    TempRoot root;

    fs::path day_dir(const std::string& project, const std::string& name, std::chrono::hours age, std::size_t bytes) {
        const fs::path dir = root.path() / "projects" / project / name;
        write(dir / "topics.md", std::string(bytes, 't'));
        // The time is set after the file is written, because creating an entry updates the
        // folder's own modification time and would make it look new.
        fs::last_write_time(dir, now - age);
        return dir;
    }
    CleanupClock clock(std::uint64_t limit) const { return CleanupClock{today, now, limit}; }
};

TEST_F(Cleanup, UnderTheLimitOnlyMarkersAndOldTemporaryFoldersGo) {
    const fs::path old_project = day_dir("-p", "20250101", std::chrono::hours(24 * 400), 100);
    write(root.path() / "projects" / "-p" / "project_memory.md", "m");
    write(root.path() / ".cleanup" / ".20260314.cleanup", "");
    write(root.path() / ".cleanup" / "keep-20260315.cleanup", "");
    // With today at the 15th, the folder five days old goes and the one three days old stays. The
    // plain file named like an older day stays as well, since only folders are removed.
    write(root.path() / ".tmp" / "20260310" / "1_x.md", "t");
    write(root.path() / ".tmp" / "20260312" / "2_x.md", "t");
    write(root.path() / ".tmp" / "20260301", "a plain file");

    ASSERT_TRUE(memory_cleanup_in(root.path(), clock(1'000'000)).has_value());
    EXPECT_TRUE(fs::exists(root.path() / ".cleanup" / ".20260315.cleanup"));
    EXPECT_FALSE(fs::exists(root.path() / ".cleanup" / ".20260314.cleanup"));
    EXPECT_TRUE(fs::exists(root.path() / ".cleanup" / "keep-20260315.cleanup"));
    EXPECT_FALSE(fs::exists(root.path() / ".tmp" / "20260310"));
    EXPECT_TRUE(fs::exists(root.path() / ".tmp" / "20260312"));
    EXPECT_TRUE(fs::exists(root.path() / ".tmp" / "20260301"));
    EXPECT_TRUE(fs::exists(old_project));
}

TEST_F(Cleanup, OverTheLimitOldDayFoldersGoUntilTheSizeFitsAndTheDaysMarkerStopsASecondRun) {
    const fs::path ancient = day_dir("-p", "20250101", std::chrono::hours(24 * 40), 4000);
    const fs::path older = day_dir("-q", "20260301", std::chrono::hours(24 * 20), 4000);
    const fs::path recent = day_dir("-q", "20260314", std::chrono::hours(24), 4000);
    write(root.path() / "projects" / "-p" / "project_memory.md", std::string(100, 'm'));
    fs::create_directory_symlink(recent, root.path() / "projects" / "-q" / "link");

    // 12,100 bytes against a limit of 6,000: the 30-day pass takes the ancient folder, the
    // 23-day pass nothing, the 16-day pass the 20-day-old one, and the size then fits.
    ASSERT_TRUE(memory_cleanup_in(root.path(), clock(6'000)).has_value());
    EXPECT_FALSE(fs::exists(ancient));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::is_symlink(root.path() / "projects" / "-q" / "link"));
    EXPECT_TRUE(fs::exists(root.path() / "projects" / "-p" / "project_memory.md"));

    // This folder is old enough and the total is again over the limit, so only the marker left by
    // the first run can explain why it survives.
    const fs::path again = day_dir("-p", "20250102", std::chrono::hours(24 * 40), 9000);
    ASSERT_TRUE(memory_cleanup_in(root.path(), clock(6'000)).has_value());
    EXPECT_TRUE(fs::exists(again));
}

TEST_F(Cleanup, AFolderStillOverTheLimitAtTheMinimumAgeGivesUpWithoutTouchingRecentDays) {
    const fs::path recent = day_dir("-p", "20260315", std::chrono::hours(1), 9000);
    // Giving up is reported as success, and so is a root that does not exist.
    ASSERT_TRUE(memory_cleanup_in(root.path(), clock(100)).has_value());
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(memory_cleanup_in(root.path() / "missing", clock(100)).has_value());
}

TEST(PlanMemory, TheCleanupStartsAtMostOnceADayPerProcess) {
    // The claim is remembered for the whole process, so the order of these calls matters, and
    // another claim in this binary could change the first result. An earlier time is refused as
    // well, and the next claim succeeds after exactly 86,400 seconds.
    const std::uint64_t t = 1'800'000'000;
    EXPECT_TRUE(claim_memory_cleanup_start(t));
    EXPECT_FALSE(claim_memory_cleanup_start(t + 10));
    EXPECT_FALSE(claim_memory_cleanup_start(t - 10));
    EXPECT_FALSE(claim_memory_cleanup_start(t + 86'399));
    EXPECT_TRUE(claim_memory_cleanup_start(t + 86'400));
}

TEST(PlanMemory, MemoryDirSizeCountsFilesAndNotLinks) {
    TempRoot root;
    write(root.path() / "a" / "f", std::string(10, 'x'));
    write(root.path() / "b", std::string(5, 'x'));
    fs::create_symlink(root.path() / "b", root.path() / "link");
    // 10 + 5 bytes; following the link to b would give 20.
    EXPECT_EQ(memory_dir_size(root.path()), 15u);
    EXPECT_FALSE(memory_dir_size(root.path() / "none").has_value());
}

}  // namespace
}  // namespace corvo::plan::memory
