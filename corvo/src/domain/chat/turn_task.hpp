#pragma once
// The handle of work a turn started in the background (the workspace snapshot, the code knowledge
// graph retrieval): any number of tasks can wait for its end; the one who runs the work reports
// the end through its `TurnTaskCompleter`, which reports a join error when it is dropped unfinished.

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvo::chat {

// The work's result in its debug form, or the text of a join error.
using TurnTaskResult = std::expected<std::string, std::string>;

class TurnTask {
public:
    // Waits until the work has ended; never fails.
    boost::asio::awaitable<TurnTaskResult> wait() const;
    bool done() const;
    // What the work handed over beside its result (the code knowledge graph's items); read once
    // the work has ended.
    std::optional<boost::json::value> value() const;

private:
    friend class TurnTaskCompleter;
    void complete(TurnTaskResult result, std::optional<boost::json::value> value = std::nullopt);

    mutable std::mutex m_;
    std::optional<TurnTaskResult> result_;
    std::optional<boost::json::value> value_;
    base::CancellationToken ended_;  // a latch: cancelled once the result is in
};

using TurnTaskHandle = std::shared_ptr<TurnTask>;

class TurnTaskCompleter {
public:
    TurnTaskCompleter() : task_(std::make_shared<TurnTask>()) {}
    TurnTaskCompleter(TurnTaskCompleter&&) noexcept = default;
    TurnTaskCompleter& operator=(TurnTaskCompleter&&) = delete;
    TurnTaskCompleter(const TurnTaskCompleter&) = delete;
    ~TurnTaskCompleter();

    TurnTaskHandle handle() const { return task_; }
    void finish(TurnTaskResult result);
    void finish(TurnTaskResult result, boost::json::value value);

private:
    TurnTaskHandle task_;
};

}  // namespace corvo::chat
