#pragma once
// The transport of the tracing bridge's monitoring events: producers put messages on a bounded
// queue without waiting; one owned thread, "drelm-transport", gathers the events into batches and
// posts each batch to the monitoring collector. The thread sleeps until a message arrives or a
// waiting batch is due; it is joined when the transport is destroyed.

#include <boost/json/object.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace corvo::telemetry {

struct DrelmSenderSettings {
    std::string domain;  // the collector's base: scheme and host
    std::string bid;
};

// One monitoring event of the tracing bridge: its name (for the privacy rule), its wire record
// (one item of the batch body) and where it is to be sent.
struct DrelmTracingEvent {
    std::string name;
    boost::json::object record;
    std::optional<DrelmSenderSettings> sender;
};

// The wire records of the events, in order.
std::vector<boost::json::object> convert_drelm_events(const std::vector<DrelmTracingEvent>& events);

struct DrelmClientOptions {
    std::chrono::nanoseconds flush_interval = std::chrono::seconds(5);
    std::size_t queue_capacity = 100;
    std::size_t batch_size = 5;
    std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(2);
    std::chrono::milliseconds post_timeout = std::chrono::seconds(30);  // one batch's request
};

struct EventMessage {
    std::unique_ptr<DrelmTracingEvent> event;
};
struct FlushAndReply {
    std::shared_ptr<std::promise<void>> reply;
};
struct ShutdownMessage {};
using TransportMessage = std::variant<EventMessage, FlushAndReply, ShutdownMessage>;

// Bounded, many producers, one consumer. Sends never wait; the consumer blocks on a condition
// variable until a message, its deadline or the closing of an empty queue.
class TransportQueue {
public:
    explicit TransportQueue(std::size_t capacity) : capacity_(capacity) {}

    // "queue full" or "queue closed" when the message cannot be taken.
    std::expected<void, std::string> try_send(TransportMessage message);
    // No further sends; messages already queued stay readable.
    void close();
    bool is_closed() const;

    struct Due {};     // the deadline passed with no message waiting
    struct Closed {};  // closed and empty
    using Received = std::variant<TransportMessage, Due, Closed>;
    // A waiting message is always taken first, even when the deadline has passed.
    Received receive_until(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    const std::size_t capacity_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<TransportMessage> messages_;
    bool closed_ = false;
};

// The body of the "drelm-transport" thread: runs the message loop until it ends.
void run_transport_thread(std::shared_ptr<TransportQueue> queue, std::chrono::nanoseconds flush_interval,
                          std::size_t batch_size, std::chrono::milliseconds post_timeout);

class DrelmTransport {
public:
    // Fails for a queue capacity of 0.
    static std::expected<std::shared_ptr<DrelmTransport>, std::string> create(DrelmClientOptions options = {});
    ~DrelmTransport();
    DrelmTransport(const DrelmTransport&) = delete;
    DrelmTransport& operator=(const DrelmTransport&) = delete;

    // Queues one event; when it may not leave in the current privacy mode, or the queue is full or
    // closed, the event is dropped (the last two with a line on standard output).
    void send_event(DrelmTracingEvent event);
    // Asks the thread to send what waits and stop; true when it answered within the time-out.
    // Blocks the calling thread: never call it from the transport's own thread.
    bool flush(std::chrono::nanoseconds timeout);
    bool close(std::chrono::nanoseconds timeout) { return flush(timeout); }

private:
    DrelmTransport(std::shared_ptr<TransportQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<TransportQueue> queue_;
    std::thread thread_;
};

}  // namespace corvo::telemetry
