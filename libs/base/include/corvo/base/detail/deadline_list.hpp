#pragma once
// The deadlines of many waits on one timer per execution context. A deadline later than the one the
// timer is armed for changes nothing on the timer, and a withdrawn deadline is only taken off the
// list (a timer that fires with nothing due arms again for the earliest left). So a wait that ends
// before its deadline, the usual case, costs no timer change and wakes no other thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvo::base::detail {

// What a passed deadline is reported to: `expire(ticket)` with the ticket given when it was added.
struct Expiring {
    virtual void expire(std::uint64_t ticket) = 0;

protected:
    ~Expiring() = default;
};

class DeadlineList : public boost::asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    using key_type = DeadlineList;
    static inline boost::asio::execution_context::id id;

    explicit DeadlineList(boost::asio::execution_context& ctx) : service(ctx) {}

    // The list of the executor's context; its timer is made on first use, on that context.
    static DeadlineList& of(const boost::asio::any_io_executor& ex) {
        auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
        auto& svc = boost::asio::use_service<DeadlineList>(ctx);
        std::lock_guard lock(svc.m_);
        if (!svc.timer_ && !svc.shut_) {
            // Untracked: a waiting timer never keeps the context's run() from returning.
            svc.strand_.emplace(boost::asio::make_strand(
                boost::asio::any_io_executor(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.untracked))));
            svc.timer_.emplace(*svc.strand_);
        }
        return svc;
    }

    // Returns the key for `remove`, or 0 once the context is shutting down.
    std::uint64_t add(Clock::time_point at, std::weak_ptr<Expiring> target, std::uint64_t ticket) {
        std::optional<boost::asio::strand<boost::asio::any_io_executor>> arm;
        std::uint64_t key = 0;
        {
            std::lock_guard lock(m_);
            if (shut_) return 0;
            key = ++next_key_;
            waits_.emplace(at, Entry{key, std::move(target), ticket});
            if (!armed_ || at < *armed_) {
                armed_ = at;
                arm = strand_;
            }
        }
        if (arm) boost::asio::post(*arm, [this] { arm_timer(); });
        return key;
    }

    void remove(Clock::time_point at, std::uint64_t key) {
        std::lock_guard lock(m_);
        auto [b, e] = waits_.equal_range(at);
        for (auto it = b; it != e; ++it)
            if (it->second.key == key) {
                waits_.erase(it);
                return;
            }
    }

private:
    struct Entry {
        std::uint64_t key;
        std::weak_ptr<Expiring> target;
        std::uint64_t ticket;
    };

    // The timer and the strand go here, while every service of the context is still there: the
    // context destroys its services in the reverse order of their making, and theirs were made
    // after this list.
    void shutdown() override {
        std::lock_guard lock(m_);
        shut_ = true;
        waits_.clear();
        armed_.reset();
        timer_.reset();
        strand_.reset();
    }

    // On the strand.
    void arm_timer() {
        std::optional<Clock::time_point> at;
        {
            std::lock_guard lock(m_);
            at = armed_;
        }
        if (!at || !timer_) return;
        timer_->expires_at(*at);  // a wait armed for a later time ends as aborted
        timer_->async_wait([this](boost::system::error_code ec) {
            if (!ec) fire();
        });
    }

    // On the strand.
    void fire() {
        std::vector<Entry> due;
        {
            std::lock_guard lock(m_);
            const auto now = Clock::now();
            while (!waits_.empty() && waits_.begin()->first <= now) {
                due.push_back(std::move(waits_.begin()->second));
                waits_.erase(waits_.begin());
            }
            if (waits_.empty()) armed_.reset();
            else armed_ = waits_.begin()->first;
        }
        for (auto& e : due)
            if (auto target = e.target.lock()) target->expire(e.ticket);
        arm_timer();
    }

    std::mutex m_;
    std::multimap<Clock::time_point, Entry> waits_;
    std::optional<Clock::time_point> armed_;  // what the timer waits for, when it waits
    std::uint64_t next_key_ = 0;
    bool shut_ = false;
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
    std::optional<boost::asio::steady_timer> timer_;
};

// One wait's deadline, withdrawn when destroyed.
class DeadlineEntry {
public:
    DeadlineEntry(const boost::asio::any_io_executor& ex, DeadlineList::Clock::time_point at,
                  std::weak_ptr<Expiring> target, std::uint64_t ticket)
        : at_(at), list_(DeadlineList::of(ex)), key_(list_.add(at, std::move(target), ticket)) {}
    DeadlineEntry(const DeadlineEntry&) = delete;
    DeadlineEntry& operator=(const DeadlineEntry&) = delete;
    ~DeadlineEntry() {
        if (key_) list_.remove(at_, key_);
    }

private:
    DeadlineList::Clock::time_point at_;
    DeadlineList& list_;
    std::uint64_t key_;
};

}  // namespace corvo::base::detail
