// A path opens only as a regular file, and never waits on what it turns out to be.
#include "corvo/base/regular_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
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
