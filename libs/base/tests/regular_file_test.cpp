// A path opens only as a regular file, and never waits on what it turns out to be.
#include "corvo/base/regular_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using corvo::base::open_regular_file;

TEST(RegularFile, OnlyARegularFileOpensAndNothingWaits) {
    char pattern[] = "/tmp/regular-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    std::ofstream(dir / "text") << "twelve bytes";
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        std::string path;
        int flags;
        std::optional<int> error;  // nothing: it opens
        std::string text;
    } cases[] = {
        {(dir / "text").string(), O_RDONLY, std::nullopt, ""},
        {(dir / "new").string(), O_WRONLY | O_CREAT | O_TRUNC, std::nullopt, ""},
        {(dir / "missing").string(), O_RDONLY, ENOENT, "No such file or directory"},
        {(dir / "folder").string(), O_RDONLY, EISDIR, "Is a directory"},
        // no writer comes, and no reader: neither open waits
        {(dir / "fifo").string(), O_RDONLY, 0, "not a regular file"},
        {(dir / "fifo").string(), O_WRONLY, ENXIO, "No such device or address"},
        {"/dev/null", O_RDONLY, 0, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = open_regular_file(c.path, c.flags);
        if (!c.error) {
            ASSERT_TRUE(opened) << opened.error().text();
            EXPECT_GE(opened->fd(), 0);
            EXPECT_EQ(opened->size(), c.path.ends_with("text") ? 12u : 0u);
            EXPECT_EQ(opened->close(), 0);
            EXPECT_EQ(opened->fd(), -1);
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().error, *c.error);
        EXPECT_EQ(opened.error().text(), c.text);
    }
    // the descriptor is closed with the value
    int fd = -1;
    {
        auto opened = open_regular_file((dir / "text").string(), O_RDONLY);
        ASSERT_TRUE(opened);
        fd = opened->fd();
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    fs::remove_all(dir);
}

// A whole file within the bound; past it, also where the file gives no size of its own (/proc), the
// read stops one byte past the bound; what is no regular file is refused at once.
TEST(RegularFile, AWholeFileIsReadWithinItsBound) {
    char pattern[] = "/tmp/regular-read-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    std::ofstream(dir / "text") << "twelve bytes";
    std::ofstream(dir / "empty");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");

    struct Case {
        std::string path;
        std::uint64_t max_bytes;
        std::optional<std::string> bytes;  // nothing: refused with `text`
        std::string text;
    } cases[] = {
        {(dir / "text").string(), 100, "twelve bytes", ""},
        {(dir / "text").string(), 12, "twelve bytes", ""},
        {(dir / "empty").string(), 0, "", ""},
        {(dir / "text").string(), 11, std::nullopt, "File too large"},
        {"/proc/self/pagemap", 1 << 20, std::nullopt, "File too large"},
        {(dir / "fifo").string(), 100, std::nullopt, "not a regular file"},
        {(dir / "zero").string(), 100, std::nullopt, "not a regular file"},
        {(dir / "missing").string(), 100, std::nullopt, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.max_bytes));
        auto read = corvo::base::read_regular_file(c.path, c.max_bytes);
        if (c.bytes) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, *c.bytes);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), c.text);
    }
    fs::remove_all(dir);
}
