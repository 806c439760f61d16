#pragma once
// Whether a thread that has run out of work goes on looking for more before it sleeps. Looking
// pays where work comes back soon after it ran out (a job handed from one thread to another and
// back, back to back); where work comes in short bursts paced far apart, each burst ends in a look
// that finds nothing and burns its whole window. So a running share is kept of the idle spells
// that outlasted a look (or lasted `long_idle`, when that is longer): while most of them do,
// threads sleep at once when they run out of work. Spells are measured either way, so looking
// starts again once work comes back soon.

#include <atomic>
#include <chrono>

namespace corvo::base {

// A looking thread yields between looks, and stops looking once a yield let other threads run for
// longer than this: on a busy machine the CPU is theirs, and a wake costs no idle CPU anyway.
constexpr auto busy_machine = std::chrono::microseconds(30);

class IdleLooking {
public:
    using clock = std::chrono::steady_clock;

    IdleLooking(clock::duration window, clock::duration long_idle) : window_(window), long_idle_(long_idle) {}

    // How long a look goes on after the work ran out.
    clock::duration window() const { return window_; }
    bool worth_looking() const { return long_share_.load(std::memory_order_relaxed) < sleep_share; }
    // The thread that would look ran out of work at `since` (the end of its last piece of work),
    // and looked no longer or did not look at all.
    void ran_out(clock::time_point since) { ran_out_.store(since, std::memory_order_relaxed); }
    // A thread took work.
    void took_work(clock::time_point now) {
        if (ran_out_.load(std::memory_order_relaxed) == clock::time_point{}) return;
        const auto since = ran_out_.exchange(clock::time_point{}, std::memory_order_relaxed);
        if (since == clock::time_point{}) return;
        const auto idle = now - since;
        const int share = long_share_.load(std::memory_order_relaxed);
        if (idle <= window_) {
            // A look would have taken it (seen only while not looking): it counts, but for less,
            // since a burst's own hand-offs come this soon too.
            long_share_.store(share - share / 64, std::memory_order_relaxed);
            return;
        }
        const int spell = idle > long_idle_ ? whole : 0;
        long_share_.store(share + (spell - share) / 8, std::memory_order_relaxed);
    }

private:
    static constexpr int whole = 1024;
    static constexpr int sleep_share = whole / 2;

    const clock::duration window_;
    const clock::duration long_idle_;
    // When the thread that would look ran out of work (none: work came since).
    std::atomic<clock::time_point> ran_out_{};
    // The running share of long spells, of `whole`.
    std::atomic<int> long_share_{0};
};

}  // namespace corvo::base
