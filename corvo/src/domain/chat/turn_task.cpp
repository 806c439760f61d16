/*
 * Holds the single result of a background job under a mutex and wakes its waiters by cancelling a
 * token once the result is stored. A completer that dies before it reported stores an error
 * instead, so waiters still wake.
 */
#include "domain/chat/turn_task.hpp"

namespace corvo::chat {

boost::asio::awaitable<TurnTaskResult> TurnTask::wait() const {
    co_await ended_.cancelled();
    std::lock_guard lock(m_);
    co_return *result_;
}

bool TurnTask::done() const {
    std::lock_guard lock(m_);
    return result_.has_value();
}

std::optional<boost::json::value> TurnTask::value() const {
    std::lock_guard lock(m_);
    return value_;
}

void TurnTask::complete(TurnTaskResult result, std::optional<boost::json::value> value) {
    {
        std::lock_guard lock(m_);
        // The first result stays. The completer's destructor calls this again after a normal
        // finish, and without the check its text would replace the real result.
        if (result_) return;
        result_ = std::move(result);
        value_ = std::move(value);
    }
    // Comes after result_ is set, because wait() dereferences result_ unchecked once the token
    // fires.
    ended_.cancel();
}

TurnTaskCompleter::~TurnTaskCompleter() {
    // task_ is null in a completer that was moved from.
    if (task_) task_->complete(std::unexpected(std::string("task was cancelled")));
}

void TurnTaskCompleter::finish(TurnTaskResult result) {
    if (task_) task_->complete(std::move(result));
}

void TurnTaskCompleter::finish(TurnTaskResult result, boost::json::value value) {
    if (task_) task_->complete(std::move(result), std::move(value));
}

}  // namespace corvo::chat
