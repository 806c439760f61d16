#pragma once
// A read-write lock for coroutines: any number of readers or one writer. Waiting suspends the
// coroutine instead of blocking its thread, and waiters are served in arrival order, so a queued
// writer is not starved by readers that come after it. The try forms never wait: they fail while a
// writer holds the lock or while anyone is queued for it.
//
// A wait may be abandoned (for example when raced against a timer); it then leaves nothing behind,
// and a grant that came too late is handed back. Guards release the lock when destroyed.
//
// AsyncRwLock<T> keeps a value that is reachable only through the guards.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace corvo::base {

class RwLockCore {
    struct State;

public:
    // One held share of the lock (a reader's or the writer's); releases it when destroyed.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& o) noexcept : state_(std::move(o.state_)), write_(o.write_) {}
        Hold& operator=(Hold&& o) noexcept {
            if (this != &o) {
                release();
                state_ = std::move(o.state_);
                write_ = o.write_;
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }

        explicit operator bool() const { return static_cast<bool>(state_); }
        void release();

    private:
        friend class RwLockCore;
        Hold(std::shared_ptr<State> s, bool write) : state_(std::move(s)), write_(write) {}
        std::shared_ptr<State> state_;
        bool write_ = false;
    };

    RwLockCore();

    boost::asio::awaitable<Hold> read();
    boost::asio::awaitable<Hold> write();
    // An empty hold when the lock cannot be taken at once.
    Hold try_read();
    Hold try_write();

private:
    boost::asio::awaitable<Hold> acquire(bool write);
    Hold try_acquire(bool write);
    std::shared_ptr<State> state_;
};

template <class T>
class AsyncRwLock {
public:
    class ReadGuard {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class AsyncRwLock;
        ReadGuard(RwLockCore::Hold h, const T* v) : hold_(std::move(h)), value_(v) {}
        RwLockCore::Hold hold_;
        const T* value_;
    };

    class WriteGuard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class AsyncRwLock;
        WriteGuard(RwLockCore::Hold h, T* v) : hold_(std::move(h)), value_(v) {}
        RwLockCore::Hold hold_;
        T* value_;
    };

    AsyncRwLock() = default;
    explicit AsyncRwLock(T value) : value_(std::move(value)) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<ReadGuard> read() {
        auto hold = co_await core_.read();
        co_return ReadGuard(std::move(hold), &value_);
    }
    boost::asio::awaitable<WriteGuard> write() {
        auto hold = co_await core_.write();
        co_return WriteGuard(std::move(hold), &value_);
    }
    std::optional<ReadGuard> try_read() {
        auto hold = core_.try_read();
        if (!hold) return std::nullopt;
        return ReadGuard(std::move(hold), &value_);
    }
    std::optional<WriteGuard> try_write() {
        auto hold = core_.try_write();
        if (!hold) return std::nullopt;
        return WriteGuard(std::move(hold), &value_);
    }

private:
    RwLockCore core_;
    T value_{};
};

}  // namespace corvo::base
