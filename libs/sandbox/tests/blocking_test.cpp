/*
 * Checks that run_blocking moves a job off the calling thread, resumes the coroutine on it, and
 * turns exceptions into error results. jobs() awaits four jobs in turn and stores each outcome in
 * Seen, which the test inspects once the coroutine has finished.
 */
#include "corvo/sandbox/blocking.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace corvo::sandbox {
namespace {

namespace asio = boost::asio;
using test::run;

// value and thrown start as successes, so a failure seen in thrown can only come from the job.
struct Seen {
    SandboxResult<int> value = 0;
    SandboxResult<int> thrown = 0;
    SandboxResult<void> odd_throw;
    SandboxResult<void> kept;
    bool job_off_caller = false;
    bool resumed_on_caller = false;
};

asio::awaitable<Seen> jobs(std::thread::id caller) {
    Seen seen;
    auto value = [caller, &seen] {
        seen.job_off_caller = std::this_thread::get_id() != caller;
        return 41 + 1;
    };
    seen.value = *co_await run_blocking(std::move(value));
    seen.resumed_on_caller = std::this_thread::get_id() == caller;

    auto failing = []() -> int { throw std::runtime_error("disk on fire"); };
    seen.thrown = *co_await run_blocking(std::move(failing));
    // An int carries no what() text, hence the fixed message expected below.
    auto odd = [] { throw 7; };
    seen.odd_throw = *co_await run_blocking(std::move(odd));
    // An error the job returns itself must arrive unchanged, not wrapped a second time.
    auto own = []() -> SandboxResult<void> { return std::unexpected(SandboxError::system("own error")); };
    seen.kept = *co_await run_blocking(std::move(own));
    co_return seen;
}

TEST(SandboxBlocking, AThrowingJobBecomesASystemErrorAndTheCallerGoesOn) {
    auto seen = run(jobs(std::this_thread::get_id()));
    EXPECT_EQ(seen.value, 42);
    EXPECT_TRUE(seen.job_off_caller);
    EXPECT_TRUE(seen.resumed_on_caller);
    ASSERT_FALSE(seen.thrown);
    EXPECT_EQ(seen.thrown.error().display(), "System error: disk on fire");
    ASSERT_FALSE(seen.odd_throw);
    EXPECT_EQ(seen.odd_throw.error().message, "unknown exception");
    ASSERT_FALSE(seen.kept);
    EXPECT_EQ(seen.kept.error().message, "own error");
}

}  // namespace
}  // namespace corvo::sandbox
