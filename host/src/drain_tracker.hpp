#pragma once

#include "message_outline.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvo::host {

// Keeps count of what the IDE connection still owes: a response for every request sent with an
// "id" (counted per id, so a repeated id is owed twice; an id the library cannot echo is answered
// as null), and an end marker ("rpc.stream.S" with meta.done true) for every stream S that a response
// opened with {"streamId": S}.
class DrainTracker {
public:
    // A message the host sent to the library.
    void on_sent(const boost::json::value& message) { on_sent(outline_of(message)); }
    void on_sent(const MessageOutline& message);
    // A message the library wrote to the connection, whole or in outline.
    void on_received(const boost::json::value& message) { on_received(outline_of(message)); }
    void on_received(const MessageOutline& message);

    // Waits until nothing is owed or the time-out passes; true when nothing is owed.
    bool wait_drained(std::chrono::milliseconds timeout);
    // How many responses and stream ends are owed.
    std::size_t owed() const;
    // What is still owed, for a note: request ids as compact JSON, then stream ids.
    std::vector<std::string> pending_ids() const;
    std::vector<std::string> pending_streams() const;

private:
    bool drained() const { return requests_.empty() && streams_.empty(); }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::multiset<std::string> requests_;
    std::set<std::string> streams_;
    std::set<std::string> ended_early_;  // end markers seen before the response that opened them
};

}  // namespace corvo::host
