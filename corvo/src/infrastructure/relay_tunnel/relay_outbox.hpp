#pragma once
// The queue of what the tunnel's writer sends to the relay, and the bound on what the tunnel's
// streams may have queued at once. A stream's message is charged to the tunnel's budget from the
// moment the stream hands it over until the writer takes it (or it is dropped); a stream waits
// while the budget is spent, the answers to the relay's requests and the tunnel's commands never do.

#include "corvo/base/notifier.hpp"
#include "corvo/base/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace corvo::relay {

class StreamBudget;

// Bytes charged to a budget, given back when the charge ends.
class Charge {
public:
    Charge() = default;
    Charge(std::shared_ptr<StreamBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    Charge(Charge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) {}
    Charge& operator=(Charge&& o) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge();

private:
    std::shared_ptr<StreamBudget> budget_;
    std::size_t bytes_ = 0;
};

class StreamBudget : public std::enable_shared_from_this<StreamBudget> {
public:
    explicit StreamBudget(std::size_t bound);
    // Waits while the bound is reached, then charges `bytes`; nothing once the budget is closed.
    boost::asio::awaitable<std::optional<Charge>> acquire(std::size_t bytes);
    // The charge at once when the bound has room; nothing when a caller would wait (or the budget
    // is closed).
    std::optional<Charge> try_acquire(std::size_t bytes);
    // Ends the waits; later acquires fail.
    void close();
    std::size_t used() const { return used_.load(); }

private:
    friend class Charge;
    void release(std::size_t bytes);
    std::size_t bound_;
    std::atomic<std::size_t> used_{0};
    std::atomic<bool> closed_{false};
    base::Notifier room_;
};

class Outbox {
public:
    Outbox(boost::asio::any_io_executor ex, std::size_t max_queued_bytes);
    Outbox(boost::asio::any_io_executor ex, std::shared_ptr<StreamBudget> budget);

    // False once the outbox is closed.
    boost::asio::awaitable<bool> put(std::string text);
    // A message already charged to the budget: the charge ends when the writer takes it.
    bool put_charged(std::string text, Charge charge);
    // A stream's message: first waits for room in the budget.
    boost::asio::awaitable<bool> put_stream(std::string text);
    // The next message; nothing once closed.
    boost::asio::awaitable<std::optional<std::string>> take();
    // Ends the waits: what is queued is dropped.
    void close();
    std::size_t queued_bytes() const { return queued_.load(); }

private:
    struct Entry {
        std::string text;
        Charge charge;
    };
    std::shared_ptr<StreamBudget> budget_;
    base::AsyncQueue<Entry>::Sender tx_;
    base::AsyncQueue<Entry>::Receiver rx_;
    base::AsyncQueue<Entry>::Receiver::Closer closer_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> closed_{false};
    bool owns_budget_ = false;  // closing then ends the streams that wait on it
};

}  // namespace corvo::relay
