#include "infrastructure/relay_tunnel/relay_outbox.hpp"

#include <algorithm>

namespace corvo::relay {

namespace asio = boost::asio;

Charge& Charge::operator=(Charge&& o) noexcept {
    if (this != &o) {
        if (budget_) budget_->release(bytes_);
        budget_ = std::move(o.budget_);
        bytes_ = o.bytes_;
    }
    return *this;
}

Charge::~Charge() {
    if (budget_) budget_->release(bytes_);
}

StreamBudget::StreamBudget(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

asio::awaitable<std::optional<Charge>> StreamBudget::acquire(std::size_t bytes) {
    while (!closed_) {
        auto waiting = room_.wait();
        if (used_.load() < bound_ || closed_) break;
        co_await std::move(waiting);
    }
    if (closed_) co_return std::nullopt;
    used_ += bytes;
    co_return Charge(shared_from_this(), bytes);
}

std::optional<Charge> StreamBudget::try_acquire(std::size_t bytes) {
    if (closed_ || used_.load() >= bound_) return std::nullopt;
    used_ += bytes;
    return Charge(shared_from_this(), bytes);
}

void StreamBudget::release(std::size_t bytes) {
    used_ -= bytes;
    room_.notify_all();
}

void StreamBudget::close() {
    closed_ = true;
    room_.notify_all();
}

Outbox::Outbox(asio::any_io_executor ex, std::size_t max_queued_bytes)
    : Outbox(ex, std::make_shared<StreamBudget>(max_queued_bytes)) {
    owns_budget_ = true;
}

Outbox::Outbox(asio::any_io_executor ex, std::shared_ptr<StreamBudget> budget) : budget_(std::move(budget)) {
    auto [tx, rx] = base::AsyncQueue<Entry>::make(std::move(ex));
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    closer_ = rx_.closer();
}

asio::awaitable<bool> Outbox::put(std::string text) { co_return put_charged(std::move(text), Charge()); }

bool Outbox::put_charged(std::string text, Charge charge) {
    if (closed_) return false;
    const std::size_t size = text.size();
    queued_ += size;
    if (!tx_.try_send(Entry{std::move(text), std::move(charge)})) {
        queued_ -= size;
        return false;
    }
    return true;
}

asio::awaitable<bool> Outbox::put_stream(std::string text) {
    auto acquiring = budget_->acquire(text.size());
    auto charge = co_await std::move(acquiring);
    if (!charge || closed_) co_return false;
    co_return put_charged(std::move(text), std::move(*charge));
}

asio::awaitable<std::optional<std::string>> Outbox::take() {
    auto taking = rx_.recv();
    auto entry = co_await std::move(taking);
    if (!entry) co_return std::nullopt;
    queued_ -= entry->text.size();
    co_return std::move(entry->text);
}

void Outbox::close() {
    closed_ = true;
    closer_.close();
    if (owns_budget_) budget_->close();
}

}  // namespace corvo::relay
