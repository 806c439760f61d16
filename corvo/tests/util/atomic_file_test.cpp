// Files replaced whole through a temporary file, owner-only.

#include "infrastructure/util/atomic_file.hpp"

#include "corvo/base/random.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvo::util {
namespace {

namespace fs = std::filesystem;

// A random suffix keeps parallel runs apart. The destructor also clears the folder when a fatal
// assertion returns early from the test.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("atomic-file-" + base::random_hex(6));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AtomicFile, WritesOwnerOnlyAndReplacesWhole) {
    Folder dir;
    auto target = dir.path / "config.json";
    ASSERT_TRUE(write_file_atomically(target, "{\n  \"a\": 1\n}"));
    EXPECT_EQ(read(target), "{\n  \"a\": 1\n}");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(write_file_atomically(target, "{}"));
    EXPECT_EQ(read(target), "{}");
    // One entry left means the temporary files of both writes are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicFile, APathWithANulCharacterIsRefused) {
    Folder dir;
    std::ofstream(dir.path / "notes") << "kept";
    for (std::string name : {"notes", "fresh"}) {
        // The explicit length 4 keeps the NUL and the three characters after it; without it the
        // literal would end at once. A C file call would read the path only up to the NUL and so
        // reach "notes" itself.
        auto refused = write_file_atomically(fs::path((dir.path / name).string() + std::string("\0.md", 4)), "lost");
        ASSERT_FALSE(refused) << name;
        EXPECT_NE(refused.error().find("NUL"), std::string::npos) << refused.error();
    }
    EXPECT_EQ(read(dir.path / "notes"), "kept");
    // Only "notes" remains, so neither "fresh" nor a temporary file was created.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicFile, AFailureLeavesTheTargetAndNoTemporaryFile) {
    Folder dir;
    // The parent folder does not exist, so the write already fails at its first step, creating the
    // temporary file.
    auto missing = dir.path / "no-such-folder" / "config.json";
    auto failed = write_file_atomically(missing, "{}");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("create temporary file"), std::string::npos) << failed.error();

    // the target is a folder: the rename fails, the folder stays, the temporary file goes
    auto folder_target = dir.path / "taken";
    // The nested folder makes the target non-empty and later shows that its content survived.
    fs::create_directories(folder_target / "inside");
    auto refused = write_file_atomically(folder_target, "{}");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("replace file"), std::string::npos) << refused.error();
    EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace corvo::util
