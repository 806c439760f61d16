/*
 * Turns a raw model event stream into a stream of processed events, pulled one at a time through
 * next(). Each round checks for cancellation, hands out a queued event if there is one, and
 * otherwise reads a raw item and lets the processor turn it into a batch for the queue.
 * Cancellation ends the stream without an error, while a timeout, a raw error, a processing error
 * or an end before a Finish event yields one error and then the end.
 */
#include "domain/agent_v3/llm_provider/aggregate_stream.hpp"

#include "domain/agent_v3/llm_provider/error_conversion.hpp"

#include "corvo/base/deadline.hpp"

namespace corvo::agent_v3::llm_provider {

using framework::llm::LLMStreamItem;

namespace {

constexpr std::int32_t no_done_event_code = 992;
constexpr std::string_view no_done_event_message = "model not respond with done event";

}  // namespace

// token is copied into token_ before watch_ takes it by move, and timed_reads_ reads the member
// raw_, not the emptied parameter. Members are initialised in declaration order, so the class has
// to declare token_ and raw_ ahead of those two.
AggregateStream::AggregateStream(std::unique_ptr<EventProcessor> processor, adapter::LLMEventStream raw,
                                 std::optional<std::chrono::seconds> timeout,
                                 std::optional<base::CancellationToken> token)
    : processor_(std::move(processor)), raw_(std::move(raw)), timeout_(timeout), token_(token),
      timed_reads_(raw_ && raw_->times_reads()), watch_(timed_reads_ ? std::nullopt : std::move(token)) {
    // A raw stream that times its own reads is told of the token directly; watch_ was given none
    // in that case.
    if (timed_reads_ && token_) raw_->stop_on(*token_);
    arm();
}

// Called at construction and after each good raw item, so the timeout limits the gap between
// items, not the whole reply. Time spent processing an item, or before the caller asks again,
// counts against the following read.
void AggregateStream::arm() {
    if (!timeout_) return;
    const auto now = std::chrono::steady_clock::now();
    // An instant past the clock's range waits 60 seconds instead.
    if (*timeout_ > std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now))
        deadline_ = now + std::chrono::seconds(60);
    else
        deadline_ = now + *timeout_;
}

// Drops undelivered events too. raw_ and processor_ are gone after this, so next() has to test
// finished_ before it touches them.
void AggregateStream::finish() {
    finished_ = true;
    queue_.clear();
    processor_.reset();
    raw_.reset();
}

boost::asio::awaitable<std::optional<LLMStreamItem>> AggregateStream::next() {
    while (true) {
        // Tested before the queue, so cancellation discards events that were already processed.
        if (token_ && token_->is_cancelled()) {
            finish();
            co_return std::nullopt;
        }
        if (!queue_.empty()) {
            LLMStreamEvent event = std::move(queue_.front());
            queue_.pop_front();
            co_return LLMStreamItem(std::move(event));
        }
        if (finished_) co_return std::nullopt;

        std::optional<adapter::LLMStreamItem> item;
        // Without a timeout or token there is nothing to cut the read short, so even a stream that
        // times its own reads is then read plainly below.
        if (timed_reads_ && (timeout_ || token_)) {
            const base::SteadyTime until = timeout_ ? deadline_ : base::SteadyTime::max();
            auto reading = raw_->next_before(until);
            adapter::TimedStreamItem read = co_await std::move(reading);
            if (read.timed_out) {
                finish();
                co_return LLMStreamItem(std::unexpected(framework::core::LLMError::stream_timeout()));
            }
            // A raw stream stopped by the token ends without the reply's end: not a cut-off reply.
            if (!read.item && token_ && token_->is_cancelled()) {
                finish();
                co_return std::nullopt;
            }
            item = std::move(read.item);
        } else if (timeout_ || token_) {
            const base::SteadyTime until = timeout_ ? deadline_ : base::SteadyTime::max();
            auto reading = raw_->next();
            auto waited = co_await watch_.before(until, std::move(reading));
            if (!waited) {
                const bool timed_out = waited.error() == base::WaitEnd::timed_out;
                finish();
                if (!timed_out) co_return std::nullopt;
                co_return LLMStreamItem(std::unexpected(framework::core::LLMError::stream_timeout()));
            }
            item = std::move(*waited);
        } else {
            auto reading = raw_->next();
            item = co_await std::move(reading);
        }
        if (!item) {
            finish();
            if (whole_) co_return std::nullopt;
            // A reply that stops before its end was cut off: what came of it is not the answer.
            co_return LLMStreamItem(std::unexpected(framework::core::LLMError(framework::core::llm_error::LLMRawChatError{
                no_done_event_code, std::string(no_done_event_message), std::nullopt})));
        }
        if (!*item) {
            framework::core::LLMError error = to_llm_error(item->error());
            finish();
            co_return LLMStreamItem(std::unexpected(std::move(error)));
        }
        arm();

        // Processing that cannot wait is not raced against the token: a token fired meanwhile ends
        // the stream at the next round all the same.
        std::expected<EventBatch, LLMError> outcome;
        if (auto batch = processor_->output_at_once(**item)) {
            outcome = std::move(*batch);
        } else if (token_ && processor_->may_wait(**item)) {
            auto processing = processor_->process(std::move(**item));
            auto waited = co_await base::unless_cancelled(std::move(processing), *token_);
            if (!waited) continue;  // the next round ends the stream
            outcome = std::move(*waited);
        } else {
            auto processing = processor_->process(std::move(**item));
            outcome = co_await std::move(processing);
        }
        if (!outcome) {
            framework::core::LLMError error = std::move(outcome.error());
            finish();
            co_return LLMStreamItem(std::unexpected(std::move(error)));
        }
        for (auto& event : *outcome) {
            // From here on the raw stream's end is a normal end. Reading still goes on until then,
            // so events after Finish are delivered as well, and an empty batch simply leads to
            // another read.
            if (std::get_if<framework::llm::llm_stream_event::Finish>(&event)) whole_ = true;
            queue_.push_back(std::move(event));
        }
    }
}

}  // namespace corvo::agent_v3::llm_provider
