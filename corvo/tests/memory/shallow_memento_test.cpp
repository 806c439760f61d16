// The project memento on disk: its folder per user and workspace, ids that would leave their
// folder, the checksum, and updates that create or replace the file whole.

#include "dal/helpers.hpp"

#include "domain/records/memory/shallow_memento.hpp"
#include "infrastructure/util/crc32.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace corvo;
using dal_test::run;
namespace fs = std::filesystem;

chat::AgentContext context_of(std::string user, std::optional<std::string> workspace) {
    chat::AgentContext c;
    c.user_info.user_id = std::move(user);
    c.workspace_id = std::move(workspace);
    return c;
}

class MementoTest : public ::testing::Test {
protected:
    dal_test::TempDir dir;
    std::shared_ptr<memory::ShallowMementoRepositoryImpl> repo = std::make_shared<memory::ShallowMementoRepositoryImpl>(
        [root = dir.file("data")]() -> std::expected<std::string, std::string> { return root; });
    memory::ShallowMementoServiceImpl service{repo};
};

TEST_F(MementoTest, UpdateCreatesTheFileAndReadsBackWithItsIdAndChecksum) {
    auto none = run(service.get_memento_with_checksum(context_of("u1", "w1")));
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->memento);
    EXPECT_EQ(none->checksum, 0u);
    auto no_workspace = run(service.get_memento(context_of("u1", std::nullopt)));
    ASSERT_TRUE(no_workspace);
    EXPECT_FALSE(*no_workspace);

    auto saved = run(service.update_memento(context_of("u1", "w1"), "# notes\n"));
    ASSERT_TRUE(saved) << saved.error();
    const fs::path file = fs::path(dir.file("data")) / "shallow_memento" / "u1" / "w1" / "PROJECT_MEMENTO.md";
    ASSERT_TRUE(fs::exists(file));
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "# notes\n");

    auto read = run(service.get_memento_with_checksum(context_of("u1", "w1")));
    ASSERT_TRUE(read && read->memento);
    EXPECT_EQ(read->memento->shallow_memento_id, saved->shallow_memento_id);
    EXPECT_EQ(read->memento->shallow_memento_id, memory::shallow_memento_id("u1", "w1"));
    EXPECT_EQ(read->checksum, util::crc32(0, std::string_view("# notes\n")));
    EXPECT_NE(memory::shallow_memento_id("u1", "w2"), saved->shallow_memento_id);

    ASSERT_TRUE(run(service.update_memento(context_of("u1", "w1"), "")));
    auto empty = run(service.get_memento_with_checksum(context_of("u1", "w1")));
    ASSERT_TRUE(empty && empty->memento);
    EXPECT_EQ(empty->memento->memento, "");
    EXPECT_EQ(empty->checksum, 0u);
    // Nothing but the memento in its folder: the temporary file was renamed, not left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(MementoTest, IdsThatWouldLeaveTheirFolderAreRefused) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"..", "w"}, {".", "w"}, {"", "w"}, {"a/b", "w"}, {"a\\b", "w"}, {std::string("a\0b", 3), "w"},
        {"u", ".."}, {"u", "../../etc"}, {"u", ""}, {"u", "x/y"}};
    for (const auto& [user, workspace] : bad) {
        auto saved = run(service.update_memento(context_of(user, workspace), "x"));
        EXPECT_FALSE(saved) << user << " " << workspace;
        auto read = run(service.get_memento(context_of(user, workspace)));
        EXPECT_FALSE(read) << user << " " << workspace;
    }
    EXPECT_FALSE(fs::exists(fs::path(dir.file("data")) / "shallow_memento"));
    for (const char* ok : {"u-1", "a.b", "...", "name with space"}) EXPECT_TRUE(memory::is_safe_path_component(ok)) << ok;
}

}  // namespace
