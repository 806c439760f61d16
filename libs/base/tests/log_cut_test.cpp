// Long lines are cut in the one logging path, whatever the caller hands it.
#include "corvo/base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace corvo::base;

std::mutex seen_mutex;
std::vector<std::string> seen;

void observe(spdlog::level::level_enum, std::string_view text) {
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(text);
}

class LogCut : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("CORVO_LOG_VALUE_MAX_BYTES");
        reload_log_level();
        set_log_observer(observe);
    }
    void TearDown() override {
        set_log_observer(nullptr);
        ::unsetenv("CORVO_LOG_VALUE_MAX_BYTES");
        reload_log_level();
    }
    // The lines written since the last call.
    static std::vector<std::string> lines() {
        std::lock_guard lock(seen_mutex);
        auto out = std::move(seen);
        seen.clear();
        return out;
    }
};

TEST_F(LogCut, LongLinesAreCutWithTheirWholeSize) {
    const std::string big(20000, 'a');
    const std::string exact(8192 - 6, 'b');
    // a two-byte character across the limit is not split
    const std::string utf8 = std::string(8191 - 5, 'c') + "\xC3\xA9" + "tail";
    std::string_view view = big;
    CORVO_LOG_ERROR("a {} z", big);
    CORVO_LOG_ERROR("view {}", view);
    CORVO_LOG_ERROR("exact {}", exact);
    CORVO_LOG_ERROR("utf8 {}", utf8);
    CORVO_LOG_ERROR("numbers {} {} and {}", 42, 2.5, std::string("short"));
    CORVO_LOG_ERROR(big);  // a line without values, as it is
    auto got = lines();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "a " + std::string(8190, 'a') + "...(20004 bytes)");
    EXPECT_EQ(got[1], "view " + std::string(8187, 'a') + "...(20005 bytes)");
    EXPECT_EQ(got[2], "exact " + exact);
    EXPECT_EQ(got[3], "utf8 " + std::string(8186, 'c') + "...(8197 bytes)");
    EXPECT_EQ(got[4], "numbers 42 2.5 and short");
    EXPECT_EQ(got[5], std::string(8192, 'a') + "...(20000 bytes)");
}

TEST_F(LogCut, TheLimitIsASetting) {
    const std::string text(100, 'x');
    struct Case {
        const char* setting;
        std::string line;
    };
    const Case cases[] = {
        {"12", "v " + std::string(10, 'x') + "...(102 bytes)"},
        {"102", "v " + text},
        // not a positive number: the default
        {"0", "v " + text},
        {"ten", "v " + text},
    };
    for (const auto& c : cases) {
        ::setenv("CORVO_LOG_VALUE_MAX_BYTES", c.setting, 1);
        reload_log_level();
        CORVO_LOG_ERROR("v {}", text);
        auto got = lines();
        ASSERT_EQ(got.size(), 1u) << c.setting;
        EXPECT_EQ(got[0], c.line) << c.setting;
    }
}

}  // namespace
