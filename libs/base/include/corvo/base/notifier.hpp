#pragma once
// A notifier without payload: notify_all wakes every wait asked for before it (wait() called, even
// if not yet awaited); later waits do not see it. A wait can be abandoned (for example when raced
// against a timer), and then leaves nothing behind.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace corvo::base {

class Notifier {
public:
    Notifier();
    boost::asio::awaitable<void> wait();
    void notify_all();
    std::size_t waiters() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvo::base
