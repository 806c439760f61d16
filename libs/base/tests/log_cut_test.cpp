// Long lines are cut in the one logging path, whatever the caller hands it.
#include "corvo/base/log.hpp"
#include "corvo/base/log_batch.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <chrono>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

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

// A URL's password never reaches a sink (the log, the telemetry observer): the proxy or gateway
// URL a user configures may carry one.
TEST_F(LogCut, URLPasswordsAreMaskedInEveryLine) {
    struct Case {
        std::string in;
        std::optional<std::string> masked;
    };
    const Case cases[] = {
        {"request url: \"http://user:s3cret@127.0.0.1:8080/v1/chat\"", "request url: \"http://user:***@127.0.0.1:8080/v1/chat\""},
        {"proxy https://u:p%40ss@proxy.corp and socks5://a:b@h:1080", "proxy https://u:***@proxy.corp and socks5://a:***@h:1080"},
        {"base_url: Some(\"https://k:v@x.test?q=1\")", "base_url: Some(\"https://k:***@x.test?q=1\")"},
        {"at the end http://u:pw@h", "at the end http://u:***@h"},
        // no password, or no user part: as they are
        {"http://user@host/x and https://host:443/path@v1 and mailto:a:b@c", std::nullopt},
        {"http://:@host/ and http://u:@host/ and text :// alone", std::nullopt},
        {"no url here", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_url_passwords(c.in), c.masked) << c.in;
        CORVO_LOG_ERROR("{}", c.in);
        auto got = lines();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.masked.value_or(c.in));
    }
    // masked, then cut at the limit
    ::setenv("CORVO_LOG_VALUE_MAX_BYTES", "20", 1);
    reload_log_level();
    CORVO_LOG_ERROR("http://u:password@host/{}", std::string(100, 'p'));
    EXPECT_EQ(lines(), std::vector<std::string>{"http://u:***@host/pp...(118 bytes)"});
}

}  // namespace

// Threads that log at once each write whole lines to standard error, in the logger's pattern.
TEST(LogLines, ConcurrentLinesReachStandardErrorWhole) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    std::string captured;
    std::thread reader([&] {
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
            if (n <= 0) return;
            captured.append(chunk, static_cast<std::size_t>(n));
        }
    });
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[1]);
    constexpr int threads = 8, lines_each = 400;
    const std::string long_value(6000, 'l');  // over what the system writes unsplit
    {
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t, &long_value] {
                for (int i = 0; i < lines_each; ++i) {
                    if (i % 50 == 0) CORVO_LOG_ERROR("[LogLines] long {} {} {} end", t, i, long_value);
                    else CORVO_LOG_ERROR("[LogLines] writer {} line {} end", t, i);
                }
            });
        for (auto& w : writers) w.join();
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    reader.join();
    ::close(pipe_fds[0]);

    std::set<std::string> seen_lines;
    std::size_t start = 0;
    while (start < captured.size()) {
        auto end = captured.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        std::string line = captured.substr(start, end - start);
        start = end + 1;
        auto tag = line.find(" error [LogLines] ");
        if (tag == std::string::npos) continue;  // another test's line
        // 2026-12-31T15:42:46.338831Z
        ASSERT_EQ(tag, 27u) << line;
        EXPECT_EQ(line[10], 'T');
        EXPECT_EQ(line[26], 'Z');
        ASSERT_TRUE(line.ends_with(" end")) << line.substr(0, 200);
        seen_lines.insert(line.substr(tag));
    }
    EXPECT_EQ(seen_lines.size(), static_cast<std::size_t>(threads * lines_each));
    EXPECT_TRUE(seen_lines.contains(" error [LogLines] writer 3 line 7 end"));
    EXPECT_TRUE(seen_lines.contains(" error [LogLines] long 5 100 " + long_value + " end"));
}

// The logger's formatter writes the bytes of its pattern, whatever the time and the level, also
// when the time goes on to the next second or back.
TEST(LogLines, TheLineFormatterWritesWhatThePatternWrites) {
    using namespace std::chrono;
    spdlog::pattern_formatter pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
    auto formatter = make_line_formatter();
    const sys_time<microseconds> times[] = {
        sys_days{year{2026} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{999999},
        sys_days{year{2027} / 1 / 1},
        sys_days{year{2027} / 1 / 1} + microseconds{1},
        sys_days{year{2028} / 2 / 29} + hours{7} + minutes{5} + seconds{3} + microseconds{40},
        sys_days{year{2026} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{5},
        sys_days{year{1970} / 1 / 1},
    };
    const spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
                                                spdlog::level::warn,  spdlog::level::err,   spdlog::level::critical};
    for (const auto& t : times)
        for (auto level : levels) {
            spdlog::details::log_msg msg(spdlog::source_loc{}, "corvo", level, "[Tag] text {} \xC3\xA9");
            msg.time = time_point_cast<spdlog::log_clock::duration>(t);
            spdlog::memory_buf_t expected, got;
            pattern.format(msg, expected);
            formatter->format(msg, got);
            EXPECT_EQ(std::string(got.data(), got.size()), std::string(expected.data(), expected.size()));
        }
}

// Lines logged while a batch lives wait for its end and then reach standard error whole and in
// their order, also when they are more than one write takes unsplit and one of them is long.
TEST(LogLines, ABatchsLinesGoOutAtItsEndWholeAndInOrder) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    auto waiting = [&] {
        pollfd p{pipe_fds[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    bool early = false;
    const std::string long_value(6000, 'l');
    {
        LogBatch batch;
        for (int i = 0; i < 3; ++i) CORVO_LOG_ERROR("[LogBatch] short {} end", i);
        early = waiting();
        for (int i = 3; i < 200; ++i) {
            if (i == 100) CORVO_LOG_ERROR("[LogBatch] long {} {} end", i, long_value);
            else CORVO_LOG_ERROR("[LogBatch] line {} of a batch longer than one write end", i);
        }
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipe_fds[1]);
    std::string captured;
    char chunk[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) captured.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);

    EXPECT_FALSE(early);
    std::vector<std::string> got;
    for (std::size_t start = 0, end; (end = captured.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = captured.substr(start, end - start);
        if (auto tag = line.find(" error [LogBatch] "); tag != std::string::npos) got.push_back(line.substr(tag + 18));
    }
    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        const std::string expected = i < 3      ? "short " + std::to_string(i) + " end"
                                     : i == 100 ? "long 100 " + long_value + " end"
                                                : "line " + std::to_string(i) + " of a batch longer than one write end";
        EXPECT_EQ(got[static_cast<std::size_t>(i)], expected) << i;
    }
}
