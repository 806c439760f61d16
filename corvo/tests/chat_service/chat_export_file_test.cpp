#include "domain/chat/chat_export_file.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvo::chat {
namespace {

namespace fs = std::filesystem;

std::expected<std::string, ChatServiceError> write(std::string path, std::string text) {
    return boost::asio::co_spawn(base::task_runtime().executor(), write_export_file(std::move(path), std::move(text)),
                                 boost::asio::use_future)
        .get();
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ExportFile : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("export-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ExportFile, MakesTheFolderAndReplacesAnOlderExportWhole) {
    const auto target = dir / "a" / "b" / "chat.md";
    auto first = write(target.string(), "# Old\n");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, target.string());
    ASSERT_TRUE(write(target.string(), "# New\n"));
    EXPECT_EQ(read(target), "# New\n");
    // Nothing but the export is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(ExportFile, AFailedWriteLeavesWhatStoodThereAndNoTemporaryFile) {
    // A folder in the target's place cannot be replaced by a file.
    const auto target = dir / "chat.md";
    fs::create_directories(target / "kept");
    auto failed = write(target.string(), std::string(1 << 20, 'x'));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().find("Failed to write export file: ") != std::string::npos)
        << failed.error().display();
    EXPECT_TRUE(fs::is_directory(target / "kept"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);

    std::ofstream(dir / "file") << "x";
    auto no_folder = write((dir / "file" / "chat.md").string(), "t");
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().display().find("Failed to create export directory: ") != std::string::npos)
        << no_folder.error().display();
}

}  // namespace
}  // namespace corvo::chat
