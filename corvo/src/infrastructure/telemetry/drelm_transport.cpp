#include "infrastructure/telemetry/drelm_transport.hpp"

#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/telemetry/drelm_sender.hpp"
#include "infrastructure/telemetry/privacy.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

namespace corvo::telemetry {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Batch = std::deque<std::unique_ptr<DrelmTracingEvent>>;

// The thread's own single-threaded runtime and HTTP client; a batch's request runs on it.
struct TransportRuntime {
    asio::io_context io{1};
    http::CurlClient client{io.get_executor(), http::proxy_url_from_env(), std::nullopt};
    std::chrono::milliseconds post_timeout;

    void flush_queue(Batch& batch) {
        CORVO_LOG_INFO("Flushing queue with {} events", batch.size());
        std::vector<DrelmTracingEvent> events;
        while (!batch.empty()) {
            events.push_back(std::move(*batch.front()));
            batch.pop_front();
        }
        if (events.empty()) return;
        DrelmEndpoint endpoint;
        if (events.front().sender) endpoint = {events.front().sender->domain, events.front().sender->bid};
        auto items = convert_drelm_events(events);
        std::optional<std::expected<void, DrelmPostFailure>> outcome;
        asio::co_spawn(io, post_drelm_batch(client, std::move(endpoint), std::move(items), post_timeout),
                       [&outcome](std::exception_ptr ep, std::expected<void, DrelmPostFailure> r) {
                           if (ep) r = std::unexpected(DrelmPostFailure{DrelmPostFailure::Kind::send, "internal error"});
                           outcome = std::move(r);
                       });
        while (!outcome && io.run_one() > 0) {
        }
        if (io.stopped()) io.restart();
        if (!outcome || *outcome) return;
        if (outcome->error().kind == DrelmPostFailure::Kind::build)
            CORVO_LOG_ERROR("[DrelmEvent] Failed to build drelm request: {}", outcome->error().text);
        else
            CORVO_LOG_ERROR("[DrelmEvent] Failed to send drelm event: {}", outcome->error().text);
    }
};

// Ticks of the flush timer fall on a grid from the loop's start; a tick finds nothing to do while
// the batch is empty, so the wait is armed only while events wait.
struct FlushTimer {
    Clock::duration period;
    Clock::time_point next;

    // The first tick not before now.
    void catch_up(Clock::time_point now) {
        if (next >= now || period <= Clock::duration::zero()) return;
        auto behind = now - next;
        next += ((behind + period - Clock::duration(1)) / period) * period;
    }
    void reset(Clock::time_point now) { next = now + period; }
};

void transport_loop(TransportQueue& queue, TransportRuntime& runtime, Clock::duration flush_interval,
                    std::size_t batch_size) {
    Batch batch;
    FlushTimer timer{flush_interval, Clock::now()};
    for (;;) {
        std::optional<Clock::time_point> deadline;
        if (!batch.empty()) deadline = timer.next;
        auto received = queue.receive_until(deadline);
        if (std::holds_alternative<TransportQueue::Due>(received)) {
            timer.catch_up(Clock::now());
            if (timer.next <= Clock::now()) timer.next += timer.period;
            if (!batch.empty()) runtime.flush_queue(batch);
            continue;
        }
        if (std::holds_alternative<TransportQueue::Closed>(received)) {
            if (batch.empty()) return;
            runtime.flush_queue(batch);
            continue;
        }
        auto& message = std::get<TransportMessage>(received);
        if (auto* e = std::get_if<EventMessage>(&message)) {
            if (batch.empty()) timer.catch_up(Clock::now());
            batch.push_back(std::move(e->event));
            if (batch.size() >= batch_size) {
                timer.reset(Clock::now());
                runtime.flush_queue(batch);
            }
        } else if (auto* f = std::get_if<FlushAndReply>(&message)) {
            CORVO_LOG_INFO("[drelm-transport] Flushing and reply queue with {} events", batch.size());
            if (!batch.empty()) runtime.flush_queue(batch);
            // Closed before the answer, so a caller that saw the flush finish cannot queue more.
            queue.close();
            try {
                f->reply->set_value();
            } catch (const std::future_error&) {
            }
            return;
        } else {
            queue.close();
            if (batch.empty()) return;
            runtime.flush_queue(batch);
        }
    }
}

}  // namespace

std::vector<boost::json::object> convert_drelm_events(const std::vector<DrelmTracingEvent>& events) {
    std::vector<boost::json::object> out;
    out.reserve(events.size());
    for (const auto& e : events) out.push_back(e.record);
    return out;
}

std::expected<void, std::string> TransportQueue::try_send(TransportMessage message) {
    {
        std::lock_guard lock(m_);
        if (closed_) return std::unexpected(std::string("queue closed"));
        if (messages_.size() >= capacity_) return std::unexpected(std::string("queue full"));
        messages_.push_back(std::move(message));
    }
    cv_.notify_one();
    return {};
}

void TransportQueue::close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool TransportQueue::is_closed() const {
    std::lock_guard lock(m_);
    return closed_;
}

TransportQueue::Received TransportQueue::receive_until(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(m_);
    auto ready = [&] { return !messages_.empty() || closed_; };
    if (deadline) {
        if (!cv_.wait_until(lock, *deadline, ready)) return Due{};
    } else {
        cv_.wait(lock, ready);
    }
    if (messages_.empty()) return Closed{};
    Received out(std::in_place_index<0>, std::move(messages_.front()));
    messages_.pop_front();
    return out;
}

void run_transport_thread(std::shared_ptr<TransportQueue> queue, std::chrono::nanoseconds flush_interval,
                          std::size_t batch_size, std::chrono::milliseconds post_timeout) {
    ::pthread_setname_np(::pthread_self(), "drelm-transport");
    std::unique_ptr<TransportRuntime> runtime;
    try {
        runtime = std::make_unique<TransportRuntime>();
        runtime->post_timeout = post_timeout;
    } catch (const std::exception& e) {
        base::print_stdout(std::string("[drelm-transport] Failed to create runtime: ") + e.what());
        queue->close();
        return;
    }
    transport_loop(*queue, *runtime, std::chrono::duration_cast<Clock::duration>(flush_interval), batch_size);
    queue->close();
}

std::expected<std::shared_ptr<DrelmTransport>, std::string> DrelmTransport::create(DrelmClientOptions options) {
    if (options.queue_capacity == 0) return std::unexpected(std::string("the transport queue needs room for a message"));
    auto queue = std::make_shared<TransportQueue>(options.queue_capacity);
    std::shared_ptr<DrelmTransport> t(new DrelmTransport(queue));
    t->thread_ = std::thread(run_transport_thread, queue, options.flush_interval, std::max<std::size_t>(1, options.batch_size),
                             options.post_timeout);
    return t;
}

DrelmTransport::~DrelmTransport() {
    // When Shutdown finds no room, closing the queue still ends the loop once it has drained.
    if (!queue_->try_send(ShutdownMessage{})) queue_->close();
    if (thread_.joinable()) thread_.join();
}

void DrelmTransport::send_event(DrelmTracingEvent event) {
    if (!telemetry_event_allowed(event.name)) return;
    auto sent = queue_->try_send(EventMessage{std::make_unique<DrelmTracingEvent>(std::move(event))});
    if (!sent) base::print_stdout("[drelm-transport] Failed to send event: " + sent.error());
}

bool DrelmTransport::flush(std::chrono::nanoseconds timeout) {
    auto reply = std::make_shared<std::promise<void>>();
    auto answered = reply->get_future();
    auto sent = queue_->try_send(FlushAndReply{reply});
    if (!sent) {
        base::print_stdout("[drelm-transport] Failed to send flush task: " + sent.error());
        return false;
    }
    return answered.wait_for(timeout) == std::future_status::ready;
}

}  // namespace corvo::telemetry
