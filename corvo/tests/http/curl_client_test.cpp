// A client whose readers run on a context of their own, which its owner ends once the client and
// its exchanges are gone: the driver's thread must be done with that context by then.

#include "mock_backend.hpp"

#include "infrastructure/http/curl_client.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace corvo::http;
using namespace corvo::http_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// What threads other than the reader's do with the reader's executor once the reader is gone.
struct Watch {
    std::thread::id owner = std::this_thread::get_id();
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
    void note() noexcept {
        if (gone.load() && std::this_thread::get_id() != owner) late.fetch_add(1);
    }
};

// The reader's executor, noting each copy, drop and use made elsewhere once the reader is gone. A
// hand-off from another thread lingers after it has queued its function, so that a wake still on
// its way outlasts the reader it woke.
class Watched {
public:
    Watched(asio::any_io_executor inner, std::shared_ptr<Watch> watch) : inner_(std::move(inner)), watch_(std::move(watch)) {}
    Watched(const Watched& o) noexcept : inner_(o.inner_), watch_(o.watch_) { watch_->note(); }
    Watched(Watched&& o) noexcept = default;
    Watched& operator=(const Watched& o) noexcept {
        inner_ = o.inner_;
        watch_ = o.watch_;
        watch_->note();
        return *this;
    }
    Watched& operator=(Watched&& o) noexcept = default;
    ~Watched() {
        if (watch_) watch_->note();
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(inner_, asio::execution::context);
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    Watched require(asio::execution::blocking_t::never_t p) const { return Watched(asio::require(inner_, p), watch_); }
    template <class Property>
        requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value
    Watched prefer(const Property& p) const {
        return Watched(asio::prefer(inner_, p), watch_);
    }

    template <class F>
    void execute(F f) const {
        watch_->note();
        inner_.execute(std::move(f));
        if (std::this_thread::get_id() != watch_->owner) std::this_thread::sleep_for(3ms);
    }

    bool operator==(const Watched& o) const noexcept { return inner_ == o.inner_ && watch_ == o.watch_; }
    bool operator!=(const Watched& o) const noexcept { return !(*this == o); }

private:
    asio::any_io_executor inner_;
    std::shared_ptr<Watch> watch_;
};

// The head and the whole body of one GET.
asio::awaitable<std::string> fetch(CurlClient& client, std::string url) {
    auto exchange = client.start(CurlRequest{"GET", std::move(url), {}, std::nullopt});
    auto head = co_await exchange->head();
    if (!head) co_return "no head: " + head.error().text;
    std::string body;
    for (;;) {
        auto bytes = co_await exchange->read();
        if (!bytes) co_return "broken body: " + bytes.error().text;
        if (bytes->empty()) co_return body;
        body += *bytes;
    }
}

// Everything the driver was doing when this is called has ended.
void settle_driver() {
    std::promise<void> settled;
    asio::post(corvo::base::task_runtime().dedicated("corvo-curl"), [&settled] { settled.set_value(); });
    settled.get_future().wait();
}

}  // namespace

TEST(CurlClient, TheDriverIsDoneWithAReadersContextOnceItsClientIsGone) {
    MockBackend server;
    server.answer(200, R"({"ok":true})");
    for (int i = 0; i < 30; ++i) {
        auto watch = std::make_shared<Watch>();
        // The context outlives the check, so that a late touch fails the test rather than the process.
        asio::io_context io{1};
        {
            CurlClient client(io.get_executor(), std::nullopt);
            std::optional<std::string> body;
            asio::co_spawn(Watched(io.get_executor(), watch), fetch(client, server.url() + "/x"),
                           [&body](std::exception_ptr ep, std::string b) { body = ep ? "exception" : std::move(b); });
            while (!body && io.run_one() > 0) {
            }
            ASSERT_EQ(body, R"({"ok":true})") << "request " << i;
        }
        watch->gone = true;
        settle_driver();
        ASSERT_EQ(watch->late.load(), 0) << "request " << i;
    }
}
