/*
 * Checks the id generators for the form of what they return, for uniqueness when eight threads
 * draw at once, and for no overlap between a forked child and its parent. The form checks call
 * random_hex and uuid_v4 directly, while the other two tests loop over one shared table, so a
 * generator added there gets both. The child's ids come back over a pipe as lines, and the parent
 * draws its own to compare only after the child has exited.
 */
#include "corvo/base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace corvo::base;

namespace {

bool lower_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool uuid_form(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !lower_hex(std::string(1, s[i]))) return false;
    }
    // Index 14 opens the third group and holds the version digit; index 19 opens the fourth, where
    // the variant bits 10xx leave only 8, 9, a or b.
    return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

struct Generator {
    const char* name;
    std::function<std::string()> next;
};

const std::vector<Generator>& generators() {
    static const std::vector<Generator> all = {
        {"span id", [] { return random_hex(8); }},
        {"trace id", [] { return random_hex(16); }},
        {"uuid", [] { return uuid_v4(); }},
    };
    return all;
}

}  // namespace

// Lengths around the size of the per-thread reserve, drawn many times over so refills happen in
// the middle of the run.
TEST(RandomIds, KeepTheirFormAcrossRefills) {
    for (std::size_t bytes : {0u, 1u, 7u, 8u, 16u, 100u, 255u, 256u, 257u, 1000u}) {
        for (int round = 0; round < 20; ++round) {
            const std::string id = random_hex(bytes);
            // Each byte gives two digits, so 0 bytes must give an empty string, which lower_hex
            // accepts.
            ASSERT_EQ(id.size(), 2 * bytes) << bytes;
            ASSERT_TRUE(lower_hex(id)) << id;
        }
    }
    for (int round = 0; round < 200; ++round) {
        const std::string id = uuid_v4();
        ASSERT_TRUE(uuid_form(id)) << id;
    }
}

TEST(RandomIds, AreUniqueAcrossThreads) {
    for (const auto& g : generators()) {
        constexpr int threads = 8;
        constexpr int per_thread = 3000;
        // Sized before the threads start, so each worker appends to a vector of its own and needs
        // no lock.
        std::vector<std::vector<std::string>> drawn(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) drawn[t].push_back(g.next());
            });
        for (auto& w : workers) w.join();
        std::set<std::string> all;
        for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
        // The set drops duplicates, so one repeat among the 24000 ids makes it smaller.
        EXPECT_EQ(all.size(), std::size_t{threads * per_thread}) << g.name;
    }
}

// A forked child must not hand out the ids its parent is about to hand out.
TEST(RandomIds, AForkedChildDrawsFreshIds) {
    for (const auto& g : generators()) {
        (void)g.next();  // the parent's reserve is filled and partly used
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        constexpr int count = 20;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            std::string out;
            for (int i = 0; i < count; ++i) out += g.next() + "\n";
            // At most 20 lines of 37 bytes, 740 in all, go out in one write; _exit then keeps the
            // child out of the parent's exit handlers and test reporting.
            const bool written = ::write(pipe_fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(pipe_fds[1]);
        std::string from_child;
        char chunk[4096];
        // The read returns 0 only once no write end is open, hence the parent's own is closed
        // first.
        for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) from_child.append(chunk, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        std::set<std::string> ids;
        for (std::size_t at = 0, end; (end = from_child.find('\n', at)) != std::string::npos; at = end + 1)
            ids.insert(from_child.substr(at, end - at));
        ASSERT_EQ(ids.size(), std::size_t{count}) << g.name;
        // Fork copies the parent's memory, so a child still drawing from the copied reserve would
        // have sent these same ids.
        for (int i = 0; i < count; ++i) EXPECT_EQ(ids.count(g.next()), 0u) << g.name;
    }
}
