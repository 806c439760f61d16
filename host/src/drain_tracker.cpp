/*
 * Tracks which responses and stream ends are outstanding by matching sent messages against
 * received ones. A sent request adds its id, a response removes it and may open a stream, and the
 * stream's end marker closes that. The sets share one mutex, and on_received wakes wait_drained
 * whenever it changes them.
 */
#include "drain_tracker.hpp"

#include <boost/json/serialize.hpp>

#include <string_view>

namespace corvo::host {
namespace json = boost::json;

namespace {

constexpr std::string_view stream_method_prefix = "rpc.stream.";

// A string id is used without JSON quotes so that it equals the text after the prefix in a method
// name; the number 7 becomes "7" and matches rpc.stream.7.
std::string stream_key(const json::value& id) {
    if (const auto* text = id.if_string()) return std::string(*text);
    return json::serialize(id);
}

}  // namespace

void DrainTracker::on_sent(const MessageOutline& message) {
    // The library answers a message with a method name and an id; without a method name it takes
    // the message for a response to one of its own calls.
    const auto& method = message.method;
    const auto& id = message.id;
    if (!message.is_object || !method || !method->is_string() || !id) return;
    bool echoed = id->is_string() || id->is_int64() || id->is_uint64() || id->is_null();
    std::lock_guard lock(mutex_);
    requests_.insert(echoed ? json::serialize(*id) : std::string("null"));
}

std::size_t DrainTracker::owed() const {
    std::lock_guard lock(mutex_);
    return requests_.size() + streams_.size();
}

void DrainTracker::on_received(const MessageOutline& message) {
    if (!message.is_object) return;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        if (const auto& method = message.method) {
            const auto* name = method->if_string();
            if (!name || !name->starts_with(stream_method_prefix)) return;
            const auto& done = message.done;
            if (!done || !done->is_bool() || !done->as_bool()) return;
            std::string stream(name->subview().substr(stream_method_prefix.size()));
            // The end can arrive before the response that opens the stream; it is remembered so
            // that the response does not open a stream that would never close.
            if (streams_.erase(stream) == 0) ended_early_.insert(stream);
            changed = true;
        } else if (const auto& id = message.id) {
            if (!message.has_result && !message.has_error) return;
            if (auto owed = requests_.find(json::serialize(*id)); owed != requests_.end()) {
                // Erasing by iterator removes one copy; erasing by key would settle every request
                // with a repeated id.
                requests_.erase(owed);
                changed = true;
            }
            const auto& stream = message.stream_id;
            if (stream && !stream->is_null()) {
                auto key = stream_key(*stream);
                if (ended_early_.erase(key) == 0) streams_.insert(std::move(key));
                changed = true;
            }
        }
    }
    if (changed) changed_.notify_all();
}

bool DrainTracker::wait_drained(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns at once if nothing is owed, and on time-out gives the condition's value at that
    // moment.
    return changed_.wait_for(lock, timeout, [this] { return drained(); });
}

std::vector<std::string> DrainTracker::pending_ids() const {
    std::lock_guard lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

std::vector<std::string> DrainTracker::pending_streams() const {
    std::lock_guard lock(mutex_);
    return {streams_.begin(), streams_.end()};
}

}  // namespace corvo::host
